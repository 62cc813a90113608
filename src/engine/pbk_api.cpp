// The PBK_ requests, the state machine with its settings check, media-file
// acceptance, autostop and the event handlers.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapt/adapt.h"
#include "pbk_player.h"
#include "platform/device.h"
#include "platform/ipudev.h"
#include "platform/tkse.h"

// All zero at process start but the dirty mask; the mutex works before init.
PBK_PLAYER g_pbk_player = {0, 0, 0, nullptr, 3, 0, {}, {}, 0, 0, 0, {}, 0, {},
                           PTHREAD_MUTEX_INITIALIZER, 0};
// Filled by _PBK_Init. The loop goes back to null when its thread can't be started.
PBK_GLIB_OBJ g_pbk_glib_obj = {nullptr, nullptr};

// Goes from 0 to 1 when an init starts and back to 0 on each failure path, so a failed init can be
// tried again. After a success it stays 1, also across PBK_Terminate.
static gint pbk_init_guard = 0;
// Kept apart from the guard because GStreamer may be up although a later init step failed; the
// retry then skips that step.
static bool pbk_gst_initialized = false;

namespace {

// Holds the engine mutex for a request's whole run (the state wait and the
// rate switch give it back and take it again inside).
struct EngineLock {
    EngineLock() { pthread_mutex_lock(&g_pbk_player.mutex); }
    ~EngineLock() { pthread_mutex_unlock(&g_pbk_player.mutex); }
    // A copy would unlock the same mutex a second time.
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;
};

struct StateEntry {
    int8_t next;  // -1 refused
    int8_t check; // settings check first
};

// R refuses a request, S(n) allows it and leads to status n, and C(n) does the same once
// pbk_check_settings has passed, which may rebuild the pipeline.
constexpr StateEntry R{-1, 0};
constexpr StateEntry S(int next) { return {static_cast<int8_t>(next), 0}; }
constexpr StateEntry C(int next) { return {static_cast<int8_t>(next), 1}; }

// Rows: status 0..4; columns: requests 0..11 (7 is no request).
constexpr StateEntry kStateTable[5][PBK_REQ_COUNT] = {
    // INIT  FILE  PLAY  AT    STOP  PAUSE FAST  (7)  AREA  RESIZ CUR   TOTAL
    {S(1), R, R, R, R, R, R, R, R, R, R, R},                          // NOT_INITIALIZED
    {R, S(1), C(2), C(2), S(1), R, R, R, S(1), C(1), R, C(1)},        // STOPPED
    {R, R, R, R, S(1), C(3), C(4), R, R, C(2), C(2), C(2)},           // PLAYING
    {R, R, C(2), C(2), S(1), C(3), C(4), R, R, C(3), C(3), C(3)},     // PAUSED
    {R, R, C(2), R, S(1), C(3), C(4), R, R, C(4), C(4), C(4)},        // FAST_PLAYING
};

// A changed setting also counts as incomplete until pbk_set_qplay_complete is called for it. For
// setting 1, bit value 2 is set in the dirty mask and cleared in the complete mask.
void pbk_set_qplay_dirty(PBK_PLAYER *p, int setting) {
    p->dirty_mask |= 1u << setting;
    p->complete_mask &= ~(1u << setting);
}

// Leaves the dirty bit set on purpose: it is what makes the next checked request rebuild the
// pipeline with the new value.
void pbk_set_qplay_complete(PBK_PLAYER *p, int setting) { p->complete_mask |= 1u << setting; }

// 1 with *next set when the request is allowed (after the settings check).
int pbk_get_next_qplay_status(PBK_PLAYER *p, int req, uint8_t *next) {
    int check = 0;
    int n = pbk_state_lookup(p->status, req, &check);
    if (n < 0) return 0;
    // The check may build a pipeline and give the mutex back while it waits. A failed build looks
    // like a refusal to the caller, which then reports PBK_ERR_STATUS.
    if (check && !pbk_check_settings(p)) return 0;
    *next = static_cast<uint8_t>(n);
    return 1;
}

int pbk_change_qplay_video_file(PBK_PLAYER *p, const char *path) {
    pbk_set_qplay_dirty(p, PBK_SETTING_FILE_PATH);
    if (!path) return 0;
    const char *dot = strrchr(path, '.');
    if (!dot) return 0;
    if (strcmp(dot, ".mp4") == 0) {
        p->media_kind = PBK_MEDIA_VIDEO;
    } else if (strcmp(dot, ".m4a") == 0) {
        p->media_kind = PBK_MEDIA_AUDIO;
    } else {
        p->media_kind = PBK_MEDIA_NONE;
        return 0;
    }
    size_t len = strnlen(path, PBK_PATH_MAX);
    if (len >= PBK_PATH_MAX) return 0;
    memcpy(p->file_path, path, len + 1);

    // Never blocks (a FIFO would hold the caller until someone writes to
    // it); only a regular file can be played.
    int fd = open(p->file_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    off_t end = regular ? lseek(fd, 0, SEEK_END) : -1;
    close(fd);
    if (end < 0) return 0;

    if (p->media_kind == PBK_MEDIA_VIDEO) {
        p->video_width = 0;
        p->video_height = 0;
        p->resized_area = p->display_setting.rect;
    }
    p->duration = 0;
    pbk_set_qplay_complete(p, PBK_SETTING_FILE_PATH);
    return 1;
}

// The event handlers only record an event and switch the pipeline; the player status catches up
// here, at the next request. After an error both settings become incomplete and must be given
// again. After end of stream they stay valid, so the same file can be played once more.
void pbk_autostop(PBK_PLAYER *p) {
    if (p->pending_event == PBK_PENDING_ERROR) {
        pbk_set_playback_rate(p, 0);
        pbk_set_qplay_dirty(p, PBK_SETTING_FILE_PATH);
        pbk_set_qplay_dirty(p, PBK_SETTING_DISPLAY_AREA);
        p->status = PBK_STATUS_STOPPED;
    } else if (p->pending_event == PBK_PENDING_EOS) {
        pbk_set_playback_rate(p, 0);
        pbk_request_stop(p);
        p->status = PBK_STATUS_STOPPED;
    }
    p->pending_event = PBK_PENDING_NONE;
}

// Compared as given: negating the rate would overflow at INT_MIN.
bool pbk_fast_rate_ok(int rate, bool forward) {
    if (forward) return rate == 2 || rate == 4 || rate == 8;
    return rate == -2 || rate == -4 || rate == -8;
}

// Starts GStreamer (once per process) and the main-loop thread, then sets
// the player's defaults; a failure undoes what it made.
int pbk_init_engine(PBK_PLAYER *p, PBK_ASYNC_EVENT_CALLBACK cb) {
    if (!pbk_gst_initialized) {
        GError *err = nullptr;
        gboolean ok = pbk_adapt_gst_init(&err);
        g_clear_error(&err);
        if (!ok) return PBK_ERR_FAILED;
        pbk_gst_initialized = true;
    }
    // The engine mutex is static and usable from process start, so there is
    // nothing to create or undo for it here.
    g_pbk_glib_obj.loop = g_main_loop_new(nullptr, FALSE);
    if (!g_pbk_glib_obj.loop) return PBK_ERR_FAILED;
    GError *err = nullptr;
    g_pbk_glib_obj.thread =
        pbk_g_thread_create_full("pbk-main-loop", pbk_g_main_loop_func_entry, &g_pbk_glib_obj, 0,
                                 TRUE, FALSE, G_THREAD_PRIORITY_NORMAL, &err);
    if (!g_pbk_glib_obj.thread) {
        g_clear_error(&err);
        g_main_loop_quit(g_pbk_glib_obj.loop);
        g_main_loop_unref(g_pbk_glib_obj.loop);
        g_pbk_glib_obj.loop = nullptr;
        return PBK_ERR_FAILED;
    }
    memset(&p->gst_obj, 0, sizeof p->gst_obj);
    memset(p->file_path, 0, sizeof p->file_path);
    pbk_set_qplay_dirty(p, PBK_SETTING_FILE_PATH);
    pbk_set_qplay_complete(p, PBK_SETTING_DISPLAY_AREA);
    p->display_setting = PBK_DISPLAY_SETTING{{0, 0, 1280, 800}, 0, 0};
    p->pending_event = PBK_PENDING_NONE;
    p->play_rate = 0;
    p->event_callback = cb;
    p->media_kind = PBK_MEDIA_NONE;
    return PBK_OK;
}

// Unmutes, lets the sink draw and plays (from `seconds`, -1 where it is).
int pbk_play_from(PBK_PLAYER *p, int seconds) {
    pbk_gst_notify_audio_mute(&p->gst_obj, 0);
    pbk_gst_notify_set_display_mode(&p->gst_obj, 1);
    return pbk_request_play(p, seconds) ? PBK_OK : PBK_ERR_FAILED;
}

// The window fits the 1280 x 800 display area (sums without overflow).
bool pbk_display_setting_ok(const PBK_DISPLAY_SETTING &ds) {
    const PBK_RECT &r = ds.rect;
    int64_t right = static_cast<int64_t>(r.x) + r.width;
    int64_t bottom = static_cast<int64_t>(r.y) + r.height;
    const int rot = ds.rotation_deg;
    return r.width >= 64 && r.width <= 1280 && r.height >= 8 && r.height <= 800 && r.x >= 0 &&
           r.x <= 1280 && r.y >= 0 && r.y <= 800 && right >= 0 && right >= r.x && right <= 1280 &&
           bottom >= 0 && bottom >= r.y && bottom <= 800 &&
           (ds.auto_fit == 0 || ds.auto_fit == 1) &&
           (rot == 0 || rot == 90 || rot == 180 || rot == 270);
}

// How a request runs: the state-machine request it asks for and the flags
// below.
struct RequestRules {
    int req;
    unsigned flags;
};

constexpr unsigned kNoAutostop = 0;
constexpr unsigned kAutostop = 1;         // consume a pending event first
constexpr unsigned kStopAfterFailure = 2;  // a result other than PBK_OK is followed by PBK_Stop
constexpr unsigned kPlayType = kAutostop | kStopAfterFailure;

// One request's run: the engine mutex for the whole of it, the autostop, the
// state machine's answer (refused: PBK_ERR_STATUS, `work` not run), then
// `work`, whose PBK_OK stores the next status. The stop after a failure runs
// once the mutex is given back; the caller receives the first result.
template <typename Work>
int pbk_run_request(RequestRules rules, Work &&work) {
    PBK_PLAYER *p = &g_pbk_player;
    int r = PBK_ERR_STATUS;
    {
        EngineLock lock;
        if (rules.flags & kAutostop) pbk_autostop(p);
        uint8_t next;
        if (pbk_get_next_qplay_status(p, rules.req, &next)) {
            r = work(p);
            if (r == PBK_OK) p->status = next;
        }
    }
    if ((rules.flags & kStopAfterFailure) && r != PBK_OK) PBK_Stop();
    return r;
}

// The rate is checked before the autostop, and a bad one stops the player.
int pbk_fast_play(int rate, bool forward) {
    if (!pbk_fast_rate_ok(rate, forward)) {
        PBK_Stop();
        return PBK_ERR_PARAM;
    }
    return pbk_run_request({PBK_REQ_FAST_PLAY, kPlayType}, [rate](PBK_PLAYER *p) {
        if (p->status == PBK_STATUS_FAST_PLAYING && p->play_rate == rate) return PBK_OK;
        pbk_gst_notify_audio_mute(&p->gst_obj, 1);
        if (!pbk_set_playback_rate(p, rate) || !pbk_request_play(p, -1)) return PBK_ERR_FAILED;
        return PBK_OK;
    });
}

// True when `bus` is the bus of the current pipeline. A message still being
// dispatched when its pipeline was released (a failed build, a rebuild)
// belongs to no pipeline of the player any more.
bool pbk_is_current_bus(PBK_PLAYER *p, GstBus *bus) {
    if (!p->gst_obj.pipeline) return false;
    GstBus *cur = gst_element_get_bus(p->gst_obj.pipeline);
    // gst_element_get_bus returns a reference of its own. It can be dropped before the comparison
    // because only the pointer value is used, and the pipeline still holds its bus.
    if (cur) gst_object_unref(cur);
    return cur == bus;
}

// Event recording shared by the two handlers: records `kind` when it ranks
// above the pending one and sets the pipeline to `state` without waiting.
// `from` is the bus a message came on (null from the trick-play thread).
void pbk_record_event(PBK_PLAYER *p, uint8_t kind, GstState state, int event, GstBus *from) {
    bool recorded = false;
    GstElement *sink = nullptr;
    pthread_mutex_lock(&p->mutex);
    if (from && !pbk_is_current_bus(p, from)) {
        pthread_mutex_unlock(&p->mutex);
        return;
    }
    // The test is strict, so a repeat of an event that is still pending is not recorded and does
    // not reach the callback again until a request has cleared it.
    if (p->pending_event < kind) {
        p->pending_event = kind;
        if (p->gst_obj.pipeline) gst_element_set_state(p->gst_obj.pipeline, state);
        recorded = true;
    }
    // Keep the sink alive for the switch below, which runs unlocked.
    if (p->gst_obj.video_sink) sink = GST_ELEMENT(gst_object_ref(p->gst_obj.video_sink));
    pthread_mutex_unlock(&p->mutex);
    // The callback runs after the unlock, because a PBK_ request made from it would otherwise
    // block on the mutex this thread holds.
    if (recorded) pbk_notify_async_event(p, event);
    if (sink) {
        pbk_set_display_mode_on(sink, 0);
        gst_object_unref(sink);
    }
}

}  // namespace

int pbk_state_lookup(uint8_t status, int req, int *check) {
    // Out-of-range values are answered like a refusal, before they can index the table, and *check
    // is then left as the caller set it. In range, PAUSED (3) with the pause request (5) gives 3
    // with check 1.
    if (status > PBK_STATUS_FAST_PLAYING || req < 0 || req >= PBK_REQ_COUNT) return -1;
    const StateEntry &e = kStateTable[status][req];
    if (check) *check = e.check;
    return e.next;
}

int pbk_check_settings(PBK_PLAYER *p) {
    bool complete = (p->complete_mask & 3u) == 3u;
    if (p->dirty_mask == 0) return complete ? 1 : 0;
    if (!complete) return 0;
    if (!pbk_clean_gst_obj(p, &p->gst_obj)) return 0;
    if (!pbk_make_gst_obj(p, &p->gst_obj)) {
        // A file that can never preroll is not built again: it stays
        // refused, as no file, until another file is accepted.
        if (g_atomic_int_get(&p->preroll_impossible))
            pbk_set_qplay_dirty(p, PBK_SETTING_FILE_PATH);
        return 0;
    }
    p->dirty_mask = 0;
    return 1;
}

void pbk_notify_async_event(PBK_PLAYER *p, int event) {
    PBK_ASYNC_EVENT_CALLBACK cb = p->event_callback;
    if (cb) cb(event);
}

// End of stream goes to READY, which keeps the pipeline usable for a replay; an error takes it
// down to NULL.
void pbk_event_eos(PBK_PLAYER *p) {
    pbk_record_event(p, PBK_PENDING_EOS, GST_STATE_READY, PBK_EVENT_EOS, nullptr);
}

void pbk_event_error(PBK_PLAYER *p) {
    pbk_record_event(p, PBK_PENDING_ERROR, GST_STATE_NULL, PBK_EVENT_ERROR, nullptr);
}

// Runs on the main-loop thread as the bus watch added in pbk_make_gst_obj, and passes its bus on
// so that messages of a released pipeline are dropped.
gboolean bus_call(GstBus *bus, GstMessage *msg, gpointer data) {
    PBK_PLAYER *p = static_cast<PBK_PLAYER *>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_EOS:
        pbk_record_event(p, PBK_PENDING_EOS, GST_STATE_READY, PBK_EVENT_EOS, bus);
        break;
    case GST_MESSAGE_ERROR:
        pbk_record_event(p, PBK_PENDING_ERROR, GST_STATE_NULL, PBK_EVENT_ERROR, bus);
        break;
    default:
        break;
    }
    // Returning FALSE would remove the watch after the first message.
    return TRUE;
}

int _PBK_Init(PBK_ASYNC_EVENT_CALLBACK cb) {
    if (!g_atomic_int_compare_and_exchange(&pbk_init_guard, 0, 1)) return PBK_ERR_STATUS;
    int r = pbk_run_request({PBK_REQ_INIT, kNoAutostop},
                            [cb](PBK_PLAYER *p) { return pbk_init_engine(p, cb); });
    if (r != PBK_OK) g_atomic_int_set(&pbk_init_guard, 0);
    return r;
}

// The main loop, its thread and the init guard stay as they are, so _PBK_Init is still refused
// afterwards.
int PBK_Terminate(void) {
    PBK_PLAYER *p = &g_pbk_player;
    {
        EngineLock lock;
        // Trick play has to end before the pipeline it works on is released.
        pbk_set_playback_rate(p, 0);
        // A player released while playing, paused or fast playing would keep
        // a status whose stop can no longer succeed: leave it stopped.
        if (pbk_clean_gst_obj(p, &p->gst_obj) && p->status > PBK_STATUS_STOPPED)
            p->status = PBK_STATUS_STOPPED;
        // The video area is cleared even when no pipeline existed or its release failed; a device
        // that won't open is passed over.
        int fd = dev_open("/dev/soc_ipu", O_RDWR);
        if (fd >= 0) {
            dev_ioctl(fd, IPU_CLEAR_VIDEO_AREA, 0);
            dev_close(fd);
        }
    }
    return PBK_OK;
}

int PBK_SetVideoFile(const char *path) {
    return pbk_run_request({PBK_REQ_SET_VIDEO_FILE, kAutostop}, [path](PBK_PLAYER *p) {
        return pbk_change_qplay_video_file(p, path) ? PBK_OK : PBK_ERR_PARAM;
    });
}

int PBK_Stop(void) {
    return pbk_run_request({PBK_REQ_STOP, kNoAutostop}, [](PBK_PLAYER *p) {
        if (p->status == PBK_STATUS_STOPPED) {
            p->pending_event = PBK_PENDING_NONE;
            return PBK_OK;
        }
        pbk_set_playback_rate(p, 0);
        int r = PBK_OK;
        if (!pbk_request_stop(p)) {
            r = PBK_ERR_FAILED;
        } else {
            pbk_gst_notify_set_display_mode(&p->gst_obj, 0);
        }
        if (p->pending_event == PBK_PENDING_ERROR) {
            pbk_set_qplay_dirty(p, PBK_SETTING_FILE_PATH);
            pbk_set_qplay_dirty(p, PBK_SETTING_DISPLAY_AREA);
        }
        p->pending_event = PBK_PENDING_NONE;
        return r;
    });
}

int PBK_Play(void) {
    return pbk_run_request({PBK_REQ_PLAY, kPlayType}, [](PBK_PLAYER *p) {
        if (p->status == PBK_STATUS_FAST_PLAYING && !pbk_set_playback_rate(p, 1))
            return PBK_ERR_FAILED;
        return pbk_play_from(p, -1);
    });
}

int PBK_PlayAt(int seconds) {
    return pbk_run_request({PBK_REQ_PLAY_AT, kPlayType}, [seconds](PBK_PLAYER *p) {
        if (seconds < 0 || static_cast<int64_t>(seconds) * PBK_NS_PER_SEC >= p->duration)
            return PBK_ERR_PARAM;
        return pbk_play_from(p, seconds);
    });
}

int PBK_Pause(void) {
    return pbk_run_request({PBK_REQ_PAUSE, kPlayType}, [](PBK_PLAYER *p) {
        if (p->status == PBK_STATUS_PAUSED) return PBK_OK;
        pbk_gst_notify_audio_mute(&p->gst_obj, 1);
        if (p->status == PBK_STATUS_FAST_PLAYING && !pbk_set_playback_rate(p, 1))
            return PBK_ERR_FAILED;
        return pbk_request_pause(p) ? PBK_OK : PBK_ERR_FAILED;
    });
}

int PBK_FastFoward(int rate) { return pbk_fast_play(rate, true); }

int PBK_FastRewind(int rate) { return pbk_fast_play(rate, false); }

int PBK_SetDisplayArea(int x, int y, int width, int height, int rotation, int auto_fit) {
    const PBK_DISPLAY_SETTING ds{{x, y, width, height}, rotation, auto_fit};
    return pbk_run_request({PBK_REQ_SET_DISPLAY_AREA, kAutostop}, [&ds](PBK_PLAYER *p) {
        if (!pbk_display_setting_ok(ds)) return PBK_ERR_PARAM;
        pbk_set_qplay_dirty(p, PBK_SETTING_DISPLAY_AREA);
        p->display_setting = ds;
        pbk_set_qplay_complete(p, PBK_SETTING_DISPLAY_AREA);
        return PBK_OK;
    });
}

int PBK_GetResizedArea(PBK_RECT *area) {
    return pbk_run_request({PBK_REQ_GET_RESIZED_AREA, kAutostop}, [area](PBK_PLAYER *p) {
        if (!area) return PBK_ERR_PARAM;
        *area = p->resized_area;
        return PBK_OK;
    });
}

int PBK_GetCurrentPlayTime(int *seconds) {
    return pbk_run_request({PBK_REQ_GET_CURRENT_PLAY_TIME, kAutostop}, [seconds](PBK_PLAYER *p) {
        if (!seconds) return PBK_ERR_PARAM;
        int64_t pos = 0;
        bool got = false;
        for (int i = 0; i < 11 && !got; i++) {
            got = pbk_get_current_playtime(p, &pos) != 0;
            if (!got) tkse_dly_tsk(50);
        }
        if (!got) return PBK_ERR_FAILED;
        *seconds = static_cast<int>(pos / PBK_NS_PER_SEC);
        return PBK_OK;
    });
}

int PBK_GetTotalPlayTime(int *seconds) {
    return pbk_run_request({PBK_REQ_GET_TOTAL_PLAY_TIME, kAutostop}, [seconds](PBK_PLAYER *p) {
        if (!seconds) return PBK_ERR_PARAM;
        *seconds = static_cast<int>(p->duration / PBK_NS_PER_SEC);
        return PBK_OK;
    });
}

int PBK_GetPlayerStatus(uint8_t *status, int *incomplete) {
    PBK_PLAYER *p = &g_pbk_player;
    EngineLock lock;
    if (incomplete) *incomplete = static_cast<int>(3u & ~p->complete_mask);
    // A pending event already shows as STOPPED, although p->status changes only at a later
    // request. Either pointer may be null.
    if (status) *status = p->pending_event != PBK_PENDING_NONE ? PBK_STATUS_STOPPED : p->status;
    return PBK_OK;
}

int PBK_IsSettingIncomplete(int incomplete, int setting) {
    // Beyond bit 30 the shift would leave the range of a positive int. The result is the bit
    // itself, so setting 1 gives 2 and not 1.
    if (setting < 0 || setting > 30) return 0;
    return incomplete & (1 << setting);
}

// Takes no engine mutex: the atomic store keeps the value whole but gives no order relative to
// other data.
void PBK_SetFrameBuffer(int index) { __atomic_store_n(&g_fb_num, index, __ATOMIC_RELAXED); }

void PBK_SetIPU(int index) { __atomic_store_n(&g_ipu_num, index, __ATOMIC_RELAXED); }
