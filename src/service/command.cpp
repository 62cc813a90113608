// The command thread: command messages of the UI application mapped onto
// the engine, result cells, completion flags, and repeat re-sends.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "engine/pbk.h"
#include "platform/tkse.h"
#include "service/service.h"

namespace {

// State that msg_cb reads on an engine thread; written by the command
// thread under svc_lock. The lock is never held while calling the engine.
std::mutex svc_lock;
int gst_loop_flg;         // repeat playback
int g_area[4];            // x, y, width, height of the last display-area command
int g_rot, g_auto;        // its rotation and auto-fit flag
// Path as last sent (a playlist stays the playlist); NUL-terminated unless
// it fills all 256 bytes, as the path field of a message.
char fname[PLAYLIST_PATH_MAX];
const void *cmd_buf;      // the command buffer, never a result cell
const void *send_buf;     // msg_cb's buffer while it builds and sends

// Command thread only.
int gst_movie_totaltime;  // cached total play time in seconds, 0 = unknown

// Serialises msg_cb calls from the engine's threads; sends_closed (under
// it) stops re-sends once the service is ending.
std::mutex send_lock;
bool sends_closed;

// Held while a command is carried out; stopping (under it) ends the command
// thread before its next command.
std::mutex cmd_lock;
bool stopping;

bool is_stopping() {
    std::lock_guard<std::mutex> g(cmd_lock);
    return stopping;
}

bool overlaps(uintptr_t a, const void *buf) {
    auto b = reinterpret_cast<uintptr_t>(buf);
    return buf && a + 4 > b && a < b + PBK_CMD_MSG_SIZE;
}

// Writes an answer through a result-cell address from a message: only into
// an aligned cell lying wholly inside one live shared-memory block, and not
// inside the service's own message buffers. Other addresses are ignored.
void put_cell(int32_t word, int32_t value) {
    const uintptr_t a = uint32_t(word);
    if (a % 4 != 0 || !tkse_smem_valid(a, 4)) return;
    std::lock_guard<std::mutex> g(svc_lock);
    if (overlaps(a, cmd_buf) || overlaps(a, send_buf)) return;
    memcpy(reinterpret_cast<void *>(a), &value, sizeof value);
}

void set_repeat(int on) {
    std::lock_guard<std::mutex> g(svc_lock);
    gst_loop_flg = on;
}

// Codes 1 and 18. A path field with no NUL holds a path of 256 characters:
// too long for the playlist resolution, and refused by the engine, so the
// file setting is left incomplete; fname keeps all 256, so that a repeat
// re-sends that same path. The cached total belongs to the file set
// before, whatever the engine answers now.
void set_video_file(const char (&field)[PLAYLIST_PATH_MAX]) {
    const size_t len = strnlen(field, sizeof field);
    char path[PLAYLIST_PATH_MAX + 1] = {};
    memcpy(path, field, len);
    if (len < sizeof field) {
        char resolved[PLAYLIST_PATH_MAX];
        get_playlist_data(path, resolved);
        PBK_SetVideoFile(resolved);
    } else {
        PBK_SetVideoFile(path);
    }
    gst_movie_totaltime = 0;
    std::lock_guard<std::mutex> g(svc_lock);
    memcpy(fname, path, sizeof fname);
}

void set_display_area(const int32_t *a) {
    {
        std::lock_guard<std::mutex> g(svc_lock);
        memcpy(g_area, a, sizeof g_area);
        g_rot = a[4];
        g_auto = a[5];
    }
    PBK_SetDisplayArea(a[0], a[1], a[2], a[3], a[4], a[5]);
}

int clamp_total(long long t) {
    if (t < 0) t = 0;
    if (gst_movie_totaltime != 0 && t > gst_movie_totaltime) t = gst_movie_totaltime;
    return t > INT_MAX ? INT_MAX : int(t);
}

// Codes 21 and 22: pause, then play from the current time moved by delta.
// Without a current time the player stays paused.
void skip(int delta) {
    PBK_Pause();
    int cur = 0;
    if (PBK_GetCurrentPlayTime(&cur) != PBK_OK) return;
    long long t = (long long)cur + delta;
    PBK_PlayAt(delta > 0 ? clamp_total(t) : int(t < 0 ? 0 : t));
}

void carry_out(const PBK_CMD_MSG *m) {
    const int32_t *a = m->cmd_args;
    switch (uint32_t(m->cmd_code)) {
    case pbk_c_SetVideoFile:
        set_video_file(m->cmd_path);
        break;
    case pbk_c_Play:
        if (a[0] == 1) set_repeat(1);
        PBK_Play();
        break;
    case pbk_c_PlayAt:
        PBK_PlayAt(a[0]);
        break;
    case pbk_c_Stop:
        PBK_Stop();
        break;
    case pbk_c_Pause:
    case pbk_c_Pause2:
        PBK_Pause();
        break;
    case pbk_c_FastRewind:
        PBK_FastRewind(a[0]);
        break;
    case pbk_c_FastFoward:
        PBK_FastFoward(a[0]);
        break;
    case pbk_c_Terminate:
    case pbk_c_Terminate2:
        set_repeat(0);
        PBK_Terminate();
        break;
    case pbk_c_SetDisplayArea:
        set_display_area(a);
        break;
    case pbk_c_GetResizedArea: {
        PBK_RECT r;
        if (PBK_GetResizedArea(&r) == PBK_OK) {
            put_cell(a[0], r.x);
            put_cell(a[1], r.y);
            put_cell(a[2], r.width);
            put_cell(a[3], r.height);
        }
        break;
    }
    case pbk_c_GetCurrentPlayTime:
    case pbk_c_GetTotalPlayTime: {
        int s = 0;
        int r = uint32_t(m->cmd_code) == pbk_c_GetCurrentPlayTime ? PBK_GetCurrentPlayTime(&s)
                                                                   : PBK_GetTotalPlayTime(&s);
        if (r == PBK_OK) put_cell(a[0], s);
        break;
    }
    case pbk_c_GetPlayerStatus: {
        uint8_t st = 0;
        int inc = 0;
        PBK_GetPlayerStatus(&st, &inc);
        put_cell(a[0], st);
        put_cell(a[1], inc & 0xff);
        break;
    }
    case pbk_c_IsSettingIncomplete:
        PBK_IsSettingIncomplete(a[0], a[1] & 0xff);
        break;
    case pbk_c_SetupAndPlay: {
        uint8_t st = 0;
        int inc = 0;
        PBK_GetPlayerStatus(&st, &inc);
        if (inc == 0 && st == PBK_STATUS_PAUSED) {
            PBK_Play();
        } else if (inc == 0 && st == PBK_STATUS_PLAYING) {
            // already playing
        } else {
            set_video_file(m->cmd_path);
            set_display_area(a);
            PBK_Play();
        }
        break;
    }
    case pbk_c_StopAndTerminate:
        PBK_Stop();
        PBK_Terminate();
        break;
    case pbk_c_PlayFromTop:
        PBK_Pause();
        PBK_PlayAt(0);
        break;
    case pbk_c_SkipForward:
        skip(10);
        break;
    case pbk_c_SkipBackward:
        skip(-10);
        break;
    case pbk_c_GetPlayTimes: {
        if (gst_movie_totaltime == 0) {
            int total = 0;
            if (PBK_GetTotalPlayTime(&total) == PBK_OK) gst_movie_totaltime = total;
        }
        int cur = 0;
        int r = PBK_GetCurrentPlayTime(&cur);
        put_cell(a[0], gst_movie_totaltime);
        if (r == PBK_OK) put_cell(a[1], cur);
        break;
    }
    case pbk_c_SetRepeat:
        if (a[0] == 0 || a[0] == 1) set_repeat(a[0]);
        break;
    case pbk_c_SeekTo:
        PBK_Pause();
        PBK_PlayAt(clamp_total(a[0]));
        break;
    case pbk_c_SetFrameBuffer:
        PBK_SetFrameBuffer(a[0]);
        break;
    case pbk_c_SetIPU:
        PBK_SetIPU(a[0]);
        break;
    default:  // 0, 15, 16 and unknown codes do nothing
        break;
    }
}

void init_message(PBK_CMD_MSG *m) {
    memset(m, 0, sizeof *m);
    m->msg_type = MS_TYPE1;
    m->msg_size = PBK_CMD_BODY_SIZE;
}

}  // namespace

extern "C" int PBK_Init(void) { return _PBK_Init(msg_cb); }

extern "C" void msg_cb(int event) {
    auto *m = static_cast<PBK_CMD_MSG *>(Smalloc(sizeof(PBK_CMD_MSG)));
    if (!m) return;
    if (event == PBK_EVENT_EOS) {
        std::lock_guard<std::mutex> sending(send_lock);
        if (sends_closed) {
            Sfree(m);
            return;
        }
        int loop, area[4], rot, autofit;
        char path[PLAYLIST_PATH_MAX];
        {
            std::lock_guard<std::mutex> g(svc_lock);
            loop = gst_loop_flg;
            memcpy(area, g_area, sizeof area);
            rot = g_rot;
            autofit = g_auto;
            memcpy(path, fname, sizeof path);
            if (loop) send_buf = m;
        }
        if (loop) {
            init_message(m);
            bool ok = true;
            if (area[2] != 0 && area[3] != 0) {
                m->cmd_code = pbk_c_SetDisplayArea;
                memcpy(m->cmd_args, area, sizeof area);
                m->cmd_args[4] = rot;
                m->cmd_args[5] = autofit;
                if (tkse_snd_msg(PBK_REPEAT_PID, m, 0) < 0) {
                    printf("gst resent \"pbk_c_SetDisplayArea\" command failed.\n");
                    ok = false;
                }
            }
            if (ok) {
                m->cmd_code = pbk_c_SetVideoFile;
                memcpy(m->cmd_path, path, sizeof m->cmd_path);
                if (tkse_snd_msg(PBK_REPEAT_PID, m, 0) < 0) {
                    printf("gst resent \"pbk_c_SetVideoFile\" command failed.\n");
                    ok = false;
                }
            }
            if (ok) {
                m->cmd_code = pbk_c_Play;
                m->cmd_args[0] = 0;
                if (tkse_snd_msg(PBK_REPEAT_PID, m, 0) < 0)
                    printf("gst resent \"pbk_c_Play\" command failed.\n");
            }
            std::lock_guard<std::mutex> g(svc_lock);
            send_buf = nullptr;
        }
    }
    Sfree(m);
}

extern "C" void *GST_Msg_Main(void *) {
    int er = PBK_Init();
    if (er != 0) {
        printf("Error PBK_Init() %d\n", er);
        return nullptr;
    }
    auto *m = static_cast<PBK_CMD_MSG *>(Smalloc(sizeof(PBK_CMD_MSG)));
    {
        std::lock_guard<std::mutex> g(svc_lock);
        memset(g_area, 0, sizeof g_area);
        g_rot = g_auto = 0;
        cmd_buf = m;
    }
    if (!m) {
        // Also when a stop signal came during start-up: the platform is gone then.
        if (!is_stopping()) printf("gst-msg: error! can not allocate the command buffer.\n");
        return nullptr;
    }
    for (;;) {
        memset(m, 0, sizeof *m);
        er = tkse_rcv_msg(PBK_CMD_TYPE_MASK, m, sizeof *m, TKSE_WAIT);
        // A message too long for the buffer is a message of the wrong size:
        // the platform leaves its header, with the real size, in the buffer.
        if ((er < 0 && er != TKSE_E_LIMIT) || m->msg_type != MS_TYPE1) {
            // Ending on a signal wakes the receive with a failure: no error then.
            if (!is_stopping())
                printf("gst-msg: error! system error. type != MS_TYPE1. er=%x\n", unsigned(er));
            break;
        }
        if (m->msg_size != PBK_CMD_BODY_SIZE) {
            printf("gst-msg: error! don't know message.\n");
            tkse_clr_msg(PBK_CMD_TYPE_MASK, 0x7fffffff);
            continue;
        }
        std::lock_guard<std::mutex> c(cmd_lock);
        if (stopping) break;
        carry_out(m);
        if (m->flag_id != 0) tkse_set_flg(m->flag_id, m->flag_pattern);
    }
    {
        std::lock_guard<std::mutex> g(svc_lock);
        cmd_buf = nullptr;
    }
    // A stop leaves the platform, whose detach reclaims the buffer (and may
    // have done so already): then nothing is freed here.
    if (!is_stopping()) Sfree(m);
    return nullptr;
}

extern "C" void GST_Msg_Stop(void) {
    // A command waiting for a state change (a preroll that never completes)
    // ends now, not at the wait's time limit.
    PBK_AbortStateWaits();
    {
        // Waits for a command being carried out; no other one starts.
        std::lock_guard<std::mutex> c(cmd_lock);
        stopping = true;
    }
    PBK_Stop();
    PBK_Terminate();
    std::lock_guard<std::mutex> sending(send_lock);
    sends_closed = true;
}
