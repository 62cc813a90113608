// The request interface without a pipeline: state table, settings check,
// media-file acceptance, display-area bounds, events and autostop.
#include <gtest/gtest.h>
#include <limits.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/pbk.h"
#include "pbk_player.h"
#include "platform/device.h"
#include "testsupport.h"

namespace {

// The callback signature takes a plain int and no context pointer, so reported events are
// collected in this global. Every Engine test starts with it empty because SetUp clears it.
std::vector<int> g_events;
void record_event(int e) { g_events.push_back(e); }

// SetUp does not initialise the engine. Each test calls _PBK_Init itself, or init() for the
// recording callback, so a test can also look at the time before init or pass another callback or
// null. Several tests then write fields of g_pbk_player directly to reach statuses that would
// otherwise need a running pipeline.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { g_events.clear(); }
    // A failed ASSERT leaves only this helper, not the test that called it; the same holds for
    // status().
    void init() { ASSERT_EQ(_PBK_Init(record_event), PBK_OK); }
    // Both outputs start with values that no test expects, 0xff and -1, so a call that returned
    // PBK_OK without writing them would show up in the comparisons that follow.
    static void status(int *st, int *mask) {
        uint8_t s = 0xff;
        *mask = -1;
        ASSERT_EQ(PBK_GetPlayerStatus(&s, mask), PBK_OK);
        *st = s;
    }
    // Members are built in this order and destroyed in reverse, so the root exists before dir is
    // made and until dir is gone.
    ts::TempRoot root;
    ts::TempDir dir;
};

// The state table as written in the design, one row per status: for each
// request 0..11 the next status, "-" refused, "*" settings check first.
const char *const kExpected[5] = {
    "1  -  -  -  -  -  -  -  -  -  -  -",
    "-  1  2* 2* 1  -  -  -  1  1* -  1*",
    "-  -  -  -  1  3* 4* -  -  2* 2* 2*",
    "-  -  2* 2* 1  3* 4* -  -  3* 3* 3*",
    "-  -  2* -  1  3* 4* -  -  4* 4* 4*",
};

// Each row is read cell by cell with >>, which skips the runs of blanks, so the column alignment
// of the table has no meaning but the number of cells has: one for each request below
// PBK_REQ_COUNT.
TEST(StateTable, EveryStatusAndRequest) {
    for (int st = 0; st < 5; st++) {
        std::istringstream row(kExpected[st]);
        for (int req = 0; req < PBK_REQ_COUNT; req++) {
            std::string cell;
            row >> cell;
            // Starts at -1 so that an allowed request whose lookup never writes the flag fails the
            // comparison below. For a refused request the flag is not looked at.
            int check = -1;
            int next = pbk_state_lookup(static_cast<uint8_t>(st), req, &check);
            SCOPED_TRACE("status " + std::to_string(st) + " request " + std::to_string(req));
            if (cell == "-") {
                EXPECT_EQ(next, -1);
            } else {
                // The digit is the next status and a second character stands for the settings
                // check. Status 1 with request 2 has the cell "2*", so next is 2 and check is 1;
                // status 0 with request 0 has "1", so next is 1 and check is 0.
                EXPECT_EQ(next, cell[0] - '0');
                EXPECT_EQ(check, cell.size() > 1 ? 1 : 0);
            }
        }
    }
    // The first status and the first request past the table, then a negative request: each is
    // refused like a "-" cell, and a null check pointer is allowed.
    EXPECT_EQ(pbk_state_lookup(5, PBK_REQ_STOP, nullptr), -1);
    EXPECT_EQ(pbk_state_lookup(1, 12, nullptr), -1);
    EXPECT_EQ(pbk_state_lookup(1, -1, nullptr), -1);
}

// The arguments are ones that other tests see accepted, or harmless, so the refusals come from the
// status. Mask 3 has both bits set: file path and display area are incomplete.
TEST_F(Engine, RequestsBeforeInit) {
    int st, mask;
    status(&st, &mask);
    EXPECT_EQ(st, PBK_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(mask, 3);
    int secs = 7;
    PBK_RECT r{};
    EXPECT_EQ(PBK_SetVideoFile("/x.mp4"), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_PlayAt(0), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_Pause(), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_Stop(), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_FastFoward(2), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_FastRewind(-2), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_SetDisplayArea(0, 0, 1280, 800, 0, 0), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_GetResizedArea(&r), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_GetCurrentPlayTime(&secs), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_GetTotalPlayTime(&secs), PBK_ERR_STATUS);
    // Refused time queries leave the caller's variable as it was.
    EXPECT_EQ(secs, 7);
    // Terminate is the exception: it succeeds with nothing initialised, and the status stays not
    // initialised.
    EXPECT_EQ(PBK_Terminate(), PBK_OK);
    status(&st, &mask);
    EXPECT_EQ(st, PBK_STATUS_NOT_INITIALIZED);
}

TEST_F(Engine, InitOnceThenStoppedWithoutFile) {
    init();
    // A second init is refused and does no harm: the status read next is still stopped.
    EXPECT_EQ(_PBK_Init(record_event), PBK_ERR_STATUS);
    int st, mask;
    status(&st, &mask);
    EXPECT_EQ(st, PBK_STATUS_STOPPED);
    // Only the file bit is left. Init already counts the display area as complete, which is why
    // later tests can set just a file and get mask 0.
    EXPECT_EQ(mask, 1);
    // Both settings count as changed from the start, although one of them is not yet complete; the
    // two masks are independent.
    EXPECT_EQ(g_pbk_player.dirty_mask, 3u);
    // No file yet: settings incomplete, play refused and the player stays stopped.
    EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);
    int secs = 5;
    EXPECT_EQ(PBK_GetTotalPlayTime(&secs), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_GetCurrentPlayTime(&secs), PBK_ERR_STATUS);
    EXPECT_EQ(secs, 5);
    status(&st, &mask);
    EXPECT_EQ(st, PBK_STATUS_STOPPED);
    // Stopped: pause and fast play are not allowed.
    EXPECT_EQ(PBK_Pause(), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_FastFoward(2), PBK_ERR_STATUS);
    // Stop is accepted when already stopped, unlike pause and fast play.
    EXPECT_EQ(PBK_Stop(), PBK_OK);
}

// Calls the check directly and sets its two inputs by hand. In both masks bit 1 is the file path
// and bit 2 the display area. The steps build on each other: the changed but incomplete case still
// has the complete_mask of 2 left by the step before it.
TEST_F(Engine, SettingsCheckCases) {
    init();
    PBK_PLAYER *p = &g_pbk_player;
    // Nothing changed: passes only when both settings are complete.
    p->dirty_mask = 0;
    p->complete_mask = 3;
    EXPECT_EQ(pbk_check_settings(p), 1);
    p->complete_mask = 2;
    EXPECT_EQ(pbk_check_settings(p), 0);
    // Changed but incomplete: refused, nothing rebuilt.
    p->dirty_mask = 1;
    EXPECT_EQ(pbk_check_settings(p), 0);
    EXPECT_EQ(p->dirty_mask, 1u);
    EXPECT_EQ(p->gst_obj.pipeline, nullptr);
    // Changed and complete: a build that fails refuses and keeps the mark.
    p->complete_mask = 3;
    // The file is never created, so the build must fail. Path and media kind are written straight
    // into the player because PBK_SetVideoFile would refuse a missing file.
    snprintf(p->file_path, sizeof p->file_path, "%s/missing.m4a", dir.path.c_str());
    p->media_kind = PBK_MEDIA_AUDIO;
    EXPECT_EQ(pbk_check_settings(p), 0);
    EXPECT_EQ(p->dirty_mask, 1u);
    EXPECT_EQ(p->gst_obj.pipeline, nullptr);
}

TEST_F(Engine, MediaFileAcceptance) {
    init();
    const std::string d = dir.path + "/";
    for (const char *n : {"a.mp4", "a.m4a", "A.MP4", "b.M4a", "a.mp4.bak", "noext", "x.m4a.mp4"})
        ts::write_file(d + n, "data");
    ts::write_file(d + "empty.m4a", "");
    // Paths of exactly 255 and 256 characters.
    std::string p255 = d + std::string(255 - d.size() - 4, 'n') + ".m4a";
    // The run of n fills what the directory and the four characters of ".m4a" leave: with a
    // directory of 40 characters that is 212. Both files are really written, so the longer one can
    // only be refused for its length.
    std::string p256 = d + std::string(256 - d.size() - 4, 'n') + ".m4a";
    ASSERT_EQ(p255.size(), 255u);
    ASSERT_EQ(p256.size(), 256u);
    ts::write_file(p255, "data");
    ts::write_file(p256, "data");

    // A kind of -1 means that media_kind is not compared. The other refused rows show that the
    // kind follows the extension even when the file is then turned down: missing.mp4 still leaves
    // video, and the path of 256 characters still leaves audio. In x.m4a.mp4 the last extension
    // decides.
    struct Case {
        std::string path;
        int result;
        int kind;
    } cases[] = {
        {d + "a.mp4", PBK_OK, PBK_MEDIA_VIDEO},
        {d + "a.m4a", PBK_OK, PBK_MEDIA_AUDIO},
        {d + "A.MP4", PBK_ERR_PARAM, PBK_MEDIA_NONE},
        {d + "b.M4a", PBK_ERR_PARAM, PBK_MEDIA_NONE},
        {d + "a.mp4.bak", PBK_ERR_PARAM, PBK_MEDIA_NONE},
        {d + "x.m4a.mp4", PBK_OK, PBK_MEDIA_VIDEO},
        {d + "noext", PBK_ERR_PARAM, -1},
        {d + "missing.mp4", PBK_ERR_PARAM, PBK_MEDIA_VIDEO},
        {d + "empty.m4a", PBK_OK, PBK_MEDIA_AUDIO},
        {p255, PBK_OK, PBK_MEDIA_AUDIO},
        {p256, PBK_ERR_PARAM, PBK_MEDIA_AUDIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A good file first, so that a rejection must undo it.
        ASSERT_EQ(PBK_SetVideoFile((d + "a.m4a").c_str()), PBK_OK);
        int st, mask;
        status(&st, &mask);
        // With nothing incomplete before the call, a file bit seen afterwards must come from the
        // case itself.
        ASSERT_EQ(mask, 0);
        EXPECT_EQ(PBK_SetVideoFile(c.path.c_str()), c.result);
        status(&st, &mask);
        EXPECT_EQ(st, PBK_STATUS_STOPPED);
        // A refused file does not fall back to the good one set before: the file path becomes
        // incomplete. The display area must not be touched either way.
        EXPECT_EQ(PBK_IsSettingIncomplete(mask, PBK_SETTING_FILE_PATH) != 0, c.result != PBK_OK);
        EXPECT_EQ(PBK_IsSettingIncomplete(mask, PBK_SETTING_DISPLAY_AREA), 0);
        if (c.kind >= 0) {
            EXPECT_EQ(g_pbk_player.media_kind, c.kind);
        }
        if (c.result == PBK_OK) {
            EXPECT_EQ(std::string(g_pbk_player.file_path), c.path);
        }
    }
    // A null path is a parameter error like any other bad path.
    EXPECT_EQ(PBK_SetVideoFile(nullptr), PBK_ERR_PARAM);
}

TEST_F(Engine, AcceptedVideoFileResetsFit) {
    init();
    ts::write_file(dir.path + "/v.mp4", "data");
    ASSERT_EQ(PBK_SetDisplayArea(100, 50, 640, 480, 90, 1), PBK_OK);
    // Width and duration are filled in as if an earlier file had been played. Accepting a new file
    // must clear both, and the resized area must be the whole configured rectangle, even with
    // rotation 90 and auto fit on.
    g_pbk_player.video_width = 1920;
    g_pbk_player.duration = 5;
    ASSERT_EQ(PBK_SetVideoFile((dir.path + "/v.mp4").c_str()), PBK_OK);
    EXPECT_EQ(g_pbk_player.video_width, 0);
    EXPECT_EQ(g_pbk_player.duration, 0);
    PBK_RECT r = g_pbk_player.resized_area;
    EXPECT_EQ(r.x, 100);
    EXPECT_EQ(r.y, 50);
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
}

TEST_F(Engine, DisplayAreaBounds) {
    init();
    // The rows sit on both sides of each limit: width 64 to 1280, height 8 to 800, and the area
    // must end inside 1280 x 800. So x 1216 with width 64 ends at 1280 and passes, while 1217 ends
    // at 1281 and is refused. The INT_MAX rows matter because adding the size to such a position
    // would overflow an int, so a check on the plain sum could let them through.
    struct Case {
        int x, y, w, h, rot, fit, result;
    } cases[] = {
        {1216, 0, 64, 8, 0, 0, PBK_OK},
        {0, 0, 1280, 800, 270, 1, PBK_OK},
        {0, 792, 64, 8, 180, 0, PBK_OK},
        {1217, 0, 64, 8, 0, 0, PBK_ERR_PARAM},
        {0, 0, 63, 8, 0, 0, PBK_ERR_PARAM},
        {0, 0, 1281, 8, 0, 0, PBK_ERR_PARAM},
        {0, 0, 64, 7, 0, 0, PBK_ERR_PARAM},
        {0, 0, 64, 801, 0, 0, PBK_ERR_PARAM},
        {0, 793, 64, 8, 0, 0, PBK_ERR_PARAM},
        {-1, 0, 64, 8, 0, 0, PBK_ERR_PARAM},
        {0, -1, 64, 8, 0, 0, PBK_ERR_PARAM},
        {INT_MAX, 0, 64, 8, 0, 0, PBK_ERR_PARAM},
        {0, INT_MAX, 64, 8, 0, 0, PBK_ERR_PARAM},
        {0, 0, 64, 8, 45, 0, PBK_ERR_PARAM},
        {0, 0, 64, 8, -90, 0, PBK_ERR_PARAM},
        {0, 0, 64, 8, 0, 2, PBK_ERR_PARAM},
        {0, 0, 64, 8, 0, -1, PBK_ERR_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h << " rot "
                                        << c.rot << " fit " << c.fit);
        ASSERT_EQ(PBK_SetDisplayArea(10, 20, 640, 360, 90, 1), PBK_OK);
        // Cleared after the known good setting, so that the mark seen below can only come from the
        // call under test: 2, the display area bit alone, when accepted, and 0 when refused.
        g_pbk_player.dirty_mask = 0;
        EXPECT_EQ(PBK_SetDisplayArea(c.x, c.y, c.w, c.h, c.rot, c.fit), c.result);
        const PBK_DISPLAY_SETTING &ds = g_pbk_player.display_setting;
        if (c.result == PBK_OK) {
            EXPECT_EQ(ds.rect.x, c.x);
            EXPECT_EQ(ds.rect.height, c.h);
            EXPECT_EQ(ds.rotation_deg, c.rot);
            EXPECT_EQ(ds.auto_fit, c.fit);
            EXPECT_EQ(g_pbk_player.dirty_mask, 2u);
        } else {
            // Nothing changed, not even the changed mark.
            EXPECT_EQ(ds.rect.x, 10);
            EXPECT_EQ(ds.rect.y, 20);
            EXPECT_EQ(ds.rect.width, 640);
            EXPECT_EQ(ds.rotation_deg, 90);
            EXPECT_EQ(g_pbk_player.dirty_mask, 0u);
        }
        int st, mask;
        status(&st, &mask);
        // Holds for refused areas too, since the earlier valid area stays in force. A refused file
        // behaves differently and makes its setting incomplete.
        EXPECT_EQ(PBK_IsSettingIncomplete(mask, PBK_SETTING_DISPLAY_AREA), 0);
    }
}

// The result is the masked bit itself, not 0 or 1: mask 3 gives 2 for the display area. Callers
// should compare with zero.
TEST(SettingIncomplete, MaskBits) {
    EXPECT_EQ(PBK_IsSettingIncomplete(3, PBK_SETTING_DISPLAY_AREA), 2);
    EXPECT_EQ(PBK_IsSettingIncomplete(3, PBK_SETTING_FILE_PATH), 1);
    EXPECT_EQ(PBK_IsSettingIncomplete(1, PBK_SETTING_DISPLAY_AREA), 0);
    EXPECT_EQ(PBK_IsSettingIncomplete(0, PBK_SETTING_FILE_PATH), 0);
}

TEST_F(Engine, EventReplacementAndStatusWhilePending) {
    init();
    PBK_PLAYER *p = &g_pbk_player;
    int st, mask;
    // Set by hand, so the events find a playing engine without a pipeline behind it.
    p->status = PBK_STATUS_PLAYING;

    // End of stream, then an error that replaces it; further events are not reported.
    pbk_event_eos(p);
    status(&st, &mask);
    EXPECT_EQ(st, PBK_STATUS_STOPPED);
    // A pending event changes only what is reported. The stored status stays playing until a
    // request consumes the event.
    EXPECT_EQ(p->status, PBK_STATUS_PLAYING);
    pbk_event_eos(p);
    pbk_event_error(p);
    pbk_event_eos(p);
    pbk_event_error(p);
    // Five events were raised but two are reported: the first end of stream and the first error.
    // An error replaces a pending end of stream, while a repeat, or an end of stream after an
    // error, is dropped.
    EXPECT_EQ(g_events, (std::vector<int>{PBK_EVENT_EOS, PBK_EVENT_ERROR}));
    EXPECT_EQ(p->pending_event, PBK_PENDING_ERROR);

    // A pending error reports mask 0 (as before) until consumed; then both are incomplete.
    ts::write_file(dir.path + "/a.m4a", "data");
    p->complete_mask = 3;
    status(&st, &mask);
    EXPECT_EQ(mask, 0);
    // The request first consumes the error, which makes both settings incomplete, and then stores
    // its file. That leaves mask 2: only the display area has to be set again.
    EXPECT_EQ(PBK_SetVideoFile((dir.path + "/a.m4a").c_str()), PBK_OK);
    status(&st, &mask);
    EXPECT_EQ(st, PBK_STATUS_STOPPED);
    EXPECT_EQ(mask, 2);
    EXPECT_EQ(p->pending_event, PBK_PENDING_NONE);

    // An error first: a later end of stream is not reported.
    g_events.clear();
    pbk_event_error(p);
    pbk_event_eos(p);
    EXPECT_EQ(g_events, std::vector<int>{PBK_EVENT_ERROR});
}

// The callback runs outside the engine mutex, so it may call the engine.
std::vector<int> g_lock_results;
void locking_event(int) {
    // Trylock returns 0 when the mutex is free and an error code at once when it is held, so the
    // test reports a failure instead of hanging. A lock that was gained must be given back, or the
    // next engine call would block.
    int r = pthread_mutex_trylock(&g_pbk_player.mutex);
    if (r == 0) pthread_mutex_unlock(&g_pbk_player.mutex);
    g_lock_results.push_back(r);
}

TEST_F(Engine, CallbackRunsWithoutTheEngineMutex) {
    ASSERT_EQ(_PBK_Init(locking_event), PBK_OK);
    pbk_event_eos(&g_pbk_player);
    // Raised while the end of stream is still pending; being an error it replaces it and is
    // reported, which gives the second result.
    pbk_event_error(&g_pbk_player);
    EXPECT_EQ(g_lock_results, (std::vector<int>{0, 0}));
}

TEST_F(Engine, EndOfStreamConsumedKeepsSettings) {
    init();
    PBK_PLAYER *p = &g_pbk_player;
    ts::write_file(dir.path + "/a.m4a", "data");
    ASSERT_EQ(PBK_SetVideoFile((dir.path + "/a.m4a").c_str()), PBK_OK);
    // Autostop consumes the end of stream: stopped, settings complete. The
    // fast requests consume it after their rate check, so they are refused
    // in the stopped status.
    struct Case {
        // The requests are plain function pointers; lambdas without captures convert to them, so
        // calls with arguments fit the same table.
        const char *what;
        int (*request)();
        int result;
    } cases[] = {{"area", [] { return PBK_SetDisplayArea(0, 0, 640, 480, 0, 0); }, PBK_OK},
                 {"fast", [] { return PBK_FastFoward(2); }, PBK_ERR_STATUS}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        p->status = PBK_STATUS_PAUSED;
        p->dirty_mask = 0;
        pbk_event_eos(p);
        int st, mask;
        status(&st, &mask);
        EXPECT_EQ(st, PBK_STATUS_STOPPED);
        // Unlike a consumed error, a consumed end of stream leaves both settings complete, so the
        // mask is 0 here and again after the request.
        EXPECT_EQ(mask, 0);
        EXPECT_EQ(c.request(), c.result);
        EXPECT_EQ(p->status, PBK_STATUS_STOPPED);
        EXPECT_EQ(p->pending_event, PBK_PENDING_NONE);
        status(&st, &mask);
        EXPECT_EQ(mask, 0);
    }
}

TEST_F(Engine, NullCallbackAndStopClearsPending) {
    ASSERT_EQ(_PBK_Init(nullptr), PBK_OK);
    PBK_PLAYER *p = &g_pbk_player;
    // The null callback must be checked before the call, and the event must still become pending
    // so that Stop has something to clear.
    pbk_event_error(p);  // no callback: nothing reported, recorded all the same
    EXPECT_EQ(p->pending_event, PBK_PENDING_ERROR);
    EXPECT_EQ(PBK_Stop(), PBK_OK);
    EXPECT_EQ(p->pending_event, PBK_PENDING_NONE);
}

// Without a pipeline every state wait fails: a failed request keeps the
// status it found, and so does the stop that follows it.
TEST_F(Engine, FailedRequestsKeepTheStatus) {
    init();
    PBK_PLAYER *p = &g_pbk_player;
    // Complete and unchanged settings pass the check without a build, so the requests get as far
    // as the missing pipeline. The duration of 10 s puts the play-at target of 1 s inside the
    // file.
    p->complete_mask = 3;
    p->dirty_mask = 0;
    p->duration = 10 * PBK_NS_PER_SEC;
    struct Case {
        const char *what;
        uint8_t from;
        int (*call)();
    } cases[] = {
        {"play from paused", PBK_STATUS_PAUSED, PBK_Play},
        {"play from fast", PBK_STATUS_FAST_PLAYING, PBK_Play},
        {"play-at from paused", PBK_STATUS_PAUSED, [] { return PBK_PlayAt(1); }},
        {"pause from playing", PBK_STATUS_PLAYING, PBK_Pause},
        {"forward from paused", PBK_STATUS_PAUSED, [] { return PBK_FastFoward(2); }},
        {"stop from playing", PBK_STATUS_PLAYING, PBK_Stop},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case, since every row needs its own starting status.
        p->status = c.from;
        EXPECT_EQ(c.call(), PBK_ERR_FAILED);
        EXPECT_EQ(p->status, c.from);
    }
}

// The defaults are compared before the setters run, so they hold only if nothing earlier in the
// process has called PBK_SetFrameBuffer or PBK_SetIPU.
TEST(SharedGlobals, DefaultsAndSetters) {
    EXPECT_EQ(g_fb_num, 1);
    EXPECT_EQ(g_ipu_num, 0);
    EXPECT_EQ(g_rect, nullptr);
    PBK_SetFrameBuffer(3);
    PBK_SetIPU(1);
    EXPECT_EQ(g_fb_num, 3);
    EXPECT_EQ(g_ipu_num, 1);
}

}  // namespace

namespace {

TEST_F(Engine, TerminateEndsDisplayAndLeavesPlayerStopped) {
    init();
    g_pbk_player.status = PBK_STATUS_PAUSED;  // terminated while paused
    EXPECT_EQ(PBK_Terminate(), PBK_OK);
    int st, mask;
    status(&st, &mask);
    EXPECT_EQ(st, PBK_STATUS_STOPPED);
    // The same mask as right after init: the file has to be set again, the display area does not.
    // Terminating an initialised player ends in stopped, not in not initialised.
    EXPECT_EQ(mask, 1);
    EXPECT_EQ(PBK_Stop(), PBK_OK);
    char path[512];
    dev_log_path("soc_ipu", path, sizeof path);
    // The whole log is compared, so the display must be ended by exactly this one entry; a second
    // write or a missing one fails.
    EXPECT_EQ(ts::read_file(path), "0x490008 0\n");
}

}  // namespace
