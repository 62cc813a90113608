// The pipeline through the PBK_ interface with real generated media and
// stand-ins for the system's own elements.
#include <string>

#include "engine_fixture.h"
#include "platform/device.h"

namespace {

using enginetest::g_events;
using enginetest::PipelineTest;

// The lookup hands out a new reference, which is dropped at once; after that the pointer is only
// compared with null and not used. The pipeline must have been built.
bool has_element(const char *name) {
    GstElement *e = gst_bin_get_by_name(GST_BIN(g_pbk_player.gst_obj.pipeline), name);
    if (e) gst_object_unref(e);
    return e != nullptr;
}

// A null element counts as not linked, so a queue that the current build did not make can be
// passed in. The pad comes with its own reference, released before returning.
bool sink_pad_linked(GstElement *e) {
    if (!e) return false;
    GstPad *pad = gst_element_get_static_pad(e, "sink");
    bool linked = gst_pad_is_linked(pad);
    gst_object_unref(pad);
    return linked;
}

// Reads the property from the live volume element, so it needs a built pipeline.
bool muted() {
    gboolean on = FALSE;
    g_object_get(g_pbk_player.gst_obj.volume, "mute", &on, nullptr);
    return on;
}

// No play is requested here: asking for the total time is enough to trigger the build. The preroll
// that supplies the duration is over when the call returns, and the pipeline rests in READY with
// its dirty bits cleared and the sound muted.
TEST_F(PipelineTest, AudioBuildPrerollsAndMeasures) {
    set_file("whole_8s.m4a");
    int total = -1;
    ASSERT_EQ(PBK_GetTotalPlayTime(&total), PBK_OK);
    EXPECT_EQ(total, 8);
    // A reference into the global player, not a copy, so it shows the fields as they are after
    // each later request.
    const PBK_GST_OBJ &o = g_pbk_player.gst_obj;
    ASSERT_NE(o.pipeline, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(o.pipeline), "qplayer");
    EXPECT_NE(o.bus_watch_id, 0u);
    EXPECT_EQ(pipeline_state(), GST_STATE_READY);
    EXPECT_EQ(g_pbk_player.dirty_mask, 0u);
    for (const char *n : {"file-source", "qt-demuxer", "audio_queue", "aac-decoder", "audioconvert",
                          "audio-volume", "audio-output"})
        EXPECT_TRUE(has_element(n)) << n;
    for (const char *n : {"video_queue", "vpu-decoder", "video-output"})
        EXPECT_FALSE(has_element(n)) << n;
    EXPECT_EQ(o.video_queue, nullptr);
    gchar *loc = nullptr;
    g_object_get(o.file_source, "location", &loc, nullptr);
    EXPECT_EQ(std::string(loc), ts::media("whole_8s.m4a"));
    g_free(loc);
    EXPECT_TRUE(muted());

    // A second checked request does not build again.
    GstElement *first = o.pipeline;
    // Both requests need a built pipeline. A second build would put another element in the
    // pipeline field, so comparing it with the pointer saved above shows that the first one was
    // kept.
    ASSERT_EQ(PBK_GetTotalPlayTime(&total), PBK_OK);
    PBK_RECT r{};
    ASSERT_EQ(PBK_GetResizedArea(&r), PBK_OK);
    EXPECT_EQ(g_pbk_player.gst_obj.pipeline, first);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    EXPECT_EQ(PBK_GetCurrentPlayTime(&total), PBK_ERR_STATUS);
}

// Follows one video file from the build through play, stop, play-at and pause, checking that the
// window is fitted at the build while the display is switched on only by playing and off by
// stopping.
TEST_F(PipelineTest, VideoBuildLinksBothBranches) {
    set_file("v720_main.mp4");
    int total = -1;
    ASSERT_EQ(PBK_GetTotalPlayTime(&total), PBK_OK);
    EXPECT_EQ(total, 20);
    const PBK_GST_OBJ &o = g_pbk_player.gst_obj;
    for (const char *n : {"video_queue", "vpu-decoder", "video-output"}) EXPECT_TRUE(has_element(n));
    gint leaky = -1;
    g_object_get(o.video_queue, "leaky", &leaky, nullptr);
    // On a GStreamer queue 2 means leaky downstream: when the queue is full it drops old buffers
    // instead of blocking the demuxer, which also feeds the audio branch.
    EXPECT_EQ(leaky, 2);
    EXPECT_EQ(g_pbk_player.video_width, 1280);
    EXPECT_EQ(g_pbk_player.video_height, 720);
    EXPECT_EQ(g_rect, &g_pbk_player.display_setting);
    EXPECT_EQ(standin::isink_prop("rotation"), 0);
    EXPECT_EQ(standin::isink_prop("disp-width"), g_pbk_player.resized_area.width);
    EXPECT_EQ(standin::isink_prop("disp_mode"), -1);  // untouched until play
    // Fitted into the default area of 0, 0, 1280, 800.
    PBK_RECT r{};
    // The 1280 x 720 picture already has the width of the area. Of the 800 rows 80 stay free, half
    // of them above the picture, so y is 40.
    ASSERT_EQ(PBK_GetResizedArea(&r), PBK_OK);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 40);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 720);

    ASSERT_EQ(PBK_Play(), PBK_OK);
    // The links are checked while playing because the build leaves the pipeline in READY, and the
    // demuxer announces its pads again when it is started from there.
    EXPECT_TRUE(sink_pad_linked(o.video_queue));
    EXPECT_TRUE(sink_pad_linked(o.audio_queue));
    EXPECT_EQ(standin::isink_prop("disp_mode"), 1);
    ASSERT_EQ(PBK_Stop(), PBK_OK);
    EXPECT_EQ(standin::isink_prop("disp_mode"), 0);
    // Play-at from stopped switches the display on again; pause leaves it.
    ASSERT_EQ(PBK_PlayAt(2), PBK_OK);
    EXPECT_EQ(standin::isink_prop("disp_mode"), 1);
    ASSERT_EQ(PBK_Pause(), PBK_OK);
    EXPECT_EQ(standin::isink_prop("disp_mode"), 1);
    ASSERT_EQ(PBK_Stop(), PBK_OK);
    EXPECT_EQ(standin::isink_prop("disp_mode"), 0);
}

// Command 18 sets the file first and the area second: the fit at the pad's
// arrival uses the area in force then.
TEST_F(PipelineTest, AreaSetAfterTheFileIsFittedAtTheBuild) {
    set_file("v720_main.mp4");
    ASSERT_EQ(PBK_SetDisplayArea(100, 50, 640, 480, 0, 0), PBK_OK);
    PBK_RECT r{};
    ASSERT_EQ(PBK_GetResizedArea(&r), PBK_OK);  // builds
    // The width limits the scale: 1280 x 720 is halved to 640 x 360. The 120 free rows are split,
    // so y is 50 + 60 = 110, while x goes down from 100 to 96, a multiple of 8.
    EXPECT_EQ(r.x, 96);
    EXPECT_EQ(r.y, 110);
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 360);
    EXPECT_EQ(standin::isink_prop("axis-left"), 96);
    EXPECT_EQ(standin::isink_prop("axis-top"), 110);
    EXPECT_EQ(standin::isink_prop("disp-width"), 640);
    EXPECT_EQ(standin::isink_prop("disp-height"), 360);
    EXPECT_EQ(standin::isink_prop("rotation"), 0);
    // The control device is told the area as requested, whereas the sink above got the fitted one:
    // 100, 50, 640, 480 against 96, 110, 640, 360.
    int32_t sent[4] = {};
    ASSERT_EQ(ipu_ctl_state(sent, nullptr), 0);
    EXPECT_EQ(sent[0], 100);
    EXPECT_EQ(sent[1], 50);
    EXPECT_EQ(sent[2], 640);
    EXPECT_EQ(sent[3], 480);
    ASSERT_EQ(g_rect, &g_pbk_player.display_setting);
    EXPECT_EQ(g_rect->rect.width, 640);

    // Each rotation and its code on the sink; a quarter turn exchanges the
    // picture's sides before the fit (1280 x 720 into 1280 x 800).
    struct Turn {
        int degrees, code;
        PBK_RECT fitted;
    } turns[] = {{90, 4, {408, 0, 448, 800}},
                 {180, 3, {0, 40, 1280, 720}},
                 {270, 7, {408, 0, 448, 800}},
                 {0, 0, {0, 40, 1280, 720}}};
    for (const Turn &t : turns) {
        SCOPED_TRACE(t.degrees);
        ASSERT_EQ(PBK_SetDisplayArea(0, 0, 1280, 800, t.degrees, 0), PBK_OK);
        ASSERT_EQ(PBK_GetResizedArea(&r), PBK_OK);
        EXPECT_EQ(r.x, t.fitted.x);
        EXPECT_EQ(r.y, t.fitted.y);
        EXPECT_EQ(r.width, t.fitted.width);
        EXPECT_EQ(r.height, t.fitted.height);
        EXPECT_EQ(standin::isink_prop("rotation"), t.code);
        EXPECT_EQ(standin::isink_prop("disp-width"), t.fitted.width);
    }
    // Any other rotation sets nothing on the sink.
    const PBK_RECT other = {8, 8, 64, 64};
    // Calls the notification directly with a rectangle that differs from the last turn's in left
    // edge and width. Had it been applied, the values read back would be 8 and 64 instead of 0 and
    // 1280.
    EXPECT_EQ(pbk_gst_notify_display_area(&g_pbk_player.gst_obj, &other, 45), 0);
    EXPECT_EQ(standin::isink_prop("rotation"), 0);
    EXPECT_EQ(standin::isink_prop("axis-left"), 0);
    EXPECT_EQ(standin::isink_prop("disp-width"), 1280);
}

// The file name decides here: an ".m4a" gets no video branch even if the file holds a video track,
// and the unlinked track must not disturb the sound.
TEST_F(PipelineTest, AudioFileWithVideoTrackLeavesVideoUnlinked) {
    set_file("video_track.m4a");
    ASSERT_EQ(PBK_Play(), PBK_OK);
    const PBK_GST_OBJ &o = g_pbk_player.gst_obj;
    EXPECT_TRUE(sink_pad_linked(o.audio_queue));
    // The video pad was seen (picture size, published window) but stays unlinked.
    EXPECT_EQ(g_pbk_player.video_width, 320);
    EXPECT_EQ(g_rect, &g_pbk_player.display_setting);
    GstIterator *it = gst_element_iterate_src_pads(o.demuxer);
    GValue v = G_VALUE_INIT;
    int pads = 0, linked = 0;
    // The value owns a reference to the pad it holds, so it is reset before the next round and
    // unset at the end. The loop ends at the first result other than OK.
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        GstPad *pad = GST_PAD(g_value_get_object(&v));
        pads++;
        if (gst_pad_is_linked(pad)) linked++;
        g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    EXPECT_EQ(pads, 2);
    EXPECT_EQ(linked, 1);
    // Still -1, as for a property that was not set: without a video branch the fit does not reach
    // the sink.
    EXPECT_EQ(standin::isink_prop("rotation"), -1);
    // An error from the unlinked stream would arrive on the bus some time after the start. The
    // pause gives it that time, and the check below then waits only 10 ms more.
    sleep_ms(500);
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);  // no error from the unlinked stream
    EXPECT_TRUE(g_events.wait(1, 10).empty());
}

// IPU_SET_VIDEO_AREA requests in the IPU control device's log.
size_t area_requests() {
    // The log keeps growing, so callers compare two counts instead of expecting a fixed number.
    // Without a log path the count is 0.
    char path[512];
    if (!dev_log_path("soc_ipu", path, sizeof path)) return 0;
    std::string log = ts::read_file(path);
    size_t n = 0;
    // Stepping one past each match keeps find from returning the same one again.
    for (size_t at = 0; (at = log.find("0x490007", at)) != std::string::npos; at++) n++;
    return n;
}

// The demuxer pad linked to the video queue ("" when none is).
std::string linked_video_pad() {
    // Only meaningful while the stream is running, since the demuxer's pads come and go with it.
    // The name is copied into the string before the peer's reference is dropped.
    GstElement *q = g_pbk_player.gst_obj.video_queue;
    if (!q) return "";
    GstPad *sink = gst_element_get_static_pad(q, "sink");
    GstPad *peer = gst_pad_get_peer(sink);
    std::string name = peer ? GST_PAD_NAME(peer) : "";
    if (peer) gst_object_unref(peer);
    gst_object_unref(sink);
    return name;
}

// Of two video tracks (numbered 1280 x 720 and red 640 x 360) the one linked
// to the video branch alone sizes and fits the window, once: the first, or
// the second when the decoder takes only the narrower one. In an ".m4a",
// which has no video branch, the first of each build.
TEST_F(PipelineTest, OnlyTheLinkedVideoTrackIsFitted) {
    struct Case {
        const char *file;
        int max_width;  // of the decoder; 0 for any
        const char *pad;
        int width, height;
        PBK_RECT fitted;
        int window_sets;
    } cases[] = {
        {"two_video_num_first.mp4", 0, "video_0", 1280, 720, {0, 40, 1280, 720}, 1},
        {"two_video_red_first.mp4", 0, "video_0", 640, 360, {320, 220, 640, 360}, 1},
        {"two_video_num_first.mp4", 640, "video_1", 640, 360, {320, 220, 640, 360}, 1},
        {"two_video.m4a", 0, "", 1280, 720, {0, 40, 1280, 720}, 0},
        {"video_track.m4a", 0, "", 320, 240, {480, 280, 320, 240}, 0},  // the next build too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " up to " + std::to_string(c.max_width));
        // Has to precede the build, because the decoder's limit decides which track can be linked.
        // It is set in every round, so a 0 also lifts the 640 of an earlier case.
        standin::max_video_width(c.max_width);
        // Both counters run on across the cases, so their values before this build are kept and
        // only the differences are checked.
        const int sets = standin::isink_prop_sets("disp-width");
        const size_t requests = area_requests();
        set_file(c.file);
        PBK_RECT r{};
        ASSERT_EQ(PBK_GetResizedArea(&r), PBK_OK);  // builds
        // These pictures are not enlarged. 640 x 360 is centred in 1280 x 800 at (1280 - 640) / 2
        // = 320 and (800 - 360) / 2 = 220.
        EXPECT_EQ(r.x, c.fitted.x);
        EXPECT_EQ(r.y, c.fitted.y);
        EXPECT_EQ(r.width, c.fitted.width);
        EXPECT_EQ(r.height, c.fitted.height);
        EXPECT_EQ(g_pbk_player.video_width, c.width);
        EXPECT_EQ(g_pbk_player.video_height, c.height);
        EXPECT_EQ(standin::isink_prop_sets("disp-width") - sets, c.window_sets);
        // In the ".m4a" cases the sink still holds the width from an earlier case, so its value
        // says nothing about this build.
        if (c.window_sets) {
            EXPECT_EQ(standin::isink_prop("disp-width"), c.fitted.width);
        }
        // One request per build even with two video tracks, and also when no video branch exists:
        // the area is still fitted and sent, only the sink is left out.
        EXPECT_EQ(area_requests() - requests, 1u);
        // Playing announces the pads again, which gives the other track a second chance to be
        // fitted. The stored width must therefore still match afterwards.
        ASSERT_EQ(PBK_Play(), PBK_OK);
        EXPECT_EQ(linked_video_pad(), c.pad);
        EXPECT_EQ(g_pbk_player.resized_area.width, c.fitted.width);
        ASSERT_EQ(PBK_Stop(), PBK_OK);
    }
}

// Walks one player through its whole life, checking the reported status, the real pipeline state
// and the mute together, since a request has to change all three in step.
TEST_F(PipelineTest, PlayPausePlayAtStopReplayTerminate) {
    set_file("tone440_10s.m4a");
    ASSERT_EQ(PBK_Play(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);
    EXPECT_EQ(pipeline_state(), GST_STATE_PLAYING);
    EXPECT_FALSE(muted());
    sleep_ms(1200);
    EXPECT_EQ(position_s(), 1);

    ASSERT_EQ(PBK_Pause(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_PAUSED);
    EXPECT_EQ(pipeline_state(), GST_STATE_PAUSED);
    EXPECT_TRUE(muted());
    ASSERT_EQ(PBK_Pause(), PBK_OK);  // already paused
    int before = position_s();
    sleep_ms(600);
    EXPECT_EQ(position_s(), before);

    ASSERT_EQ(PBK_PlayAt(6), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);
    EXPECT_FALSE(muted());
    // The position moves on between the seek and the query, so one second more than asked for is
    // accepted.
    int at = position_s();
    EXPECT_GE(at, 6);
    EXPECT_LE(at, 7);

    GstElement *pipeline = g_pbk_player.gst_obj.pipeline;
    ASSERT_EQ(PBK_Stop(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    EXPECT_EQ(pipeline_state(), GST_STATE_READY);
    EXPECT_EQ(PBK_Stop(), PBK_OK);

    // Play again from the start on the same pipeline (pads announced afresh).
    ASSERT_EQ(PBK_Play(), PBK_OK);
    EXPECT_EQ(g_pbk_player.gst_obj.pipeline, pipeline);
    EXPECT_LE(position_s(), 1);
    ASSERT_EQ(PBK_Stop(), PBK_OK);
    ASSERT_EQ(PBK_PlayAt(0), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);

    EXPECT_EQ(PBK_Terminate(), PBK_OK);
    // Terminate releases the pipeline and its bus watch but marks nothing as changed, so the play
    // that follows has no reason to build.
    EXPECT_EQ(g_pbk_player.gst_obj.pipeline, nullptr);
    EXPECT_EQ(g_pbk_player.gst_obj.bus_watch_id, 0u);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    // No pipeline and nothing changed: play fails, the player stays stopped.
    EXPECT_EQ(PBK_Play(), PBK_ERR_FAILED);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    // A new file builds again.
    set_file("tone880_5s.m4a");
    ASSERT_EQ(PBK_Play(), PBK_OK);
    EXPECT_NE(g_pbk_player.gst_obj.pipeline, nullptr);
}

// Times cross the interface in whole seconds, truncated.
TEST_F(PipelineTest, TimesAreTruncatedToWholeSeconds) {
    // 6.9 s would become 7 if it were rounded.
    set_file("tone440_6900ms.m4a");
    int total = -1;
    ASSERT_EQ(PBK_GetTotalPlayTime(&total), PBK_OK);
    EXPECT_EQ(total, 6);
    ASSERT_EQ(PBK_Play(), PBK_OK);
    // One nanosecond short of two seconds, the largest value that must still be reported as 1.
    standin::fake_position(1999999999);
    EXPECT_EQ(position_s(), 1);
    standin::fake_position(-1);
}

TEST_F(PipelineTest, RefusalsAndBadArgumentsStopThePlayer) {
    set_file("whole_8s.m4a");
    // Each entry is a request that the player's state or the argument makes invalid. The lambdas
    // capture nothing, so they convert to plain function pointers.
    struct Case {
        const char *what;
        bool from_paused;
        int (*call)();
        int result;
    } cases[] = {
        {"play while playing", false, [] { return PBK_Play(); }, PBK_ERR_STATUS},
        {"play-at while playing", false, [] { return PBK_PlayAt(1); }, PBK_ERR_STATUS},
        {"play-at the whole duration", true, [] { return PBK_PlayAt(8); }, PBK_ERR_PARAM},
        {"play-at -1", true, [] { return PBK_PlayAt(-1); }, PBK_ERR_PARAM},
        {"fast forward at 3", false, [] { return PBK_FastFoward(3); }, PBK_ERR_PARAM},
        {"fast rewind at +2", false, [] { return PBK_FastRewind(2); }, PBK_ERR_PARAM},
    };
    // Every case ends with the player stopped in READY, which is what lets the next round begin
    // with a play on the same file.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(PBK_Play(), PBK_OK);
        if (c.from_paused) {
            ASSERT_EQ(PBK_Pause(), PBK_OK);
        }
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(status(), PBK_STATUS_STOPPED);
        EXPECT_EQ(pipeline_state(), GST_STATE_READY);
    }
    // The file lasts 8 s, so start times 0 to 7 are valid; 8 was refused in the table.
    ASSERT_EQ(PBK_PlayAt(7), PBK_OK);  // the last whole second is allowed
    // Set requests are refused while playing, whatever their arguments.
    EXPECT_EQ(PBK_SetDisplayArea(0, 0, 1, 1, 45, 7), PBK_ERR_STATUS);
    EXPECT_EQ(PBK_SetVideoFile(ts::media("tone880_5s.m4a").c_str()), PBK_ERR_STATUS);
    // A refused setting leaves the playback running, unlike the refused playback requests in the
    // table, which stop it.
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);
}

TEST_F(PipelineTest, EndOfStreamOnceThenAutostopReplays) {
    set_file("tone880_5s.m4a");
    GstElement *pipeline = nullptr;
    // Starting at 4 s of a 5 s file brings the end after about one second, well inside the wait
    // below.
    ASSERT_EQ(PBK_PlayAt(4), PBK_OK);
    pipeline = g_pbk_player.gst_obj.pipeline;
    auto ev = g_events.wait(1, 5000);
    ASSERT_EQ(ev, std::vector<int>{PBK_EVENT_EOS});
    sleep_ms(300);
    // Asks for two events with a short wait and still gets one: the end is reported only once.
    EXPECT_EQ(g_events.wait(2, 10).size(), 1u);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    EXPECT_EQ(mask(), 0);
    // The stored status lags behind the reported one. status() already answers stopped because of
    // the pending event, while this field changes when a request consumes that event.
    EXPECT_EQ(g_pbk_player.status, PBK_STATUS_PLAYING);  // until consumed
    EXPECT_EQ(pipeline_state(), GST_STATE_READY);
    // The next play consumes the event and plays the file again, no rebuild.
    ASSERT_EQ(PBK_Play(), PBK_OK);
    EXPECT_EQ(g_pbk_player.gst_obj.pipeline, pipeline);
    EXPECT_EQ(g_pbk_player.pending_event, PBK_PENDING_NONE);
    EXPECT_LE(position_s(), 1);
}

TEST_F(PipelineTest, ErrorWhilePlayingMakesSettingsIncomplete) {
    // The error is consumed by the autostop of a request, or by a stop.
    struct Case {
        const char *what;
        int (*consume)();
        int result;
    } cases[] = {{"play", [] { return PBK_Play(); }, PBK_ERR_STATUS},
                 {"stop", [] { return PBK_Stop(); }, PBK_OK}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Events from the earlier round stay in the list, so this round waits for one more than
        // there are now.
        const size_t before = g_events.wait(0, 0).size();
        set_file("v720_main.mp4");
        ASSERT_EQ(PBK_SetDisplayArea(0, 0, 1280, 800, 0, 0), PBK_OK);
        ASSERT_EQ(PBK_Play(), PBK_OK);
        ASSERT_TRUE(standin::post_error());
        std::vector<int> ev = g_events.wait(before + 1, 5000);
        ASSERT_EQ(ev.size(), before + 1);
        EXPECT_EQ(ev.back(), PBK_EVENT_ERROR);
        // An error takes the pipeline down to NULL, where the end of the stream leaves it in
        // READY.
        EXPECT_EQ(pipeline_state(), GST_STATE_NULL);
        EXPECT_EQ(status(), PBK_STATUS_STOPPED);
        // The settings still count as complete while the error is only pending. Consuming it sets
        // both bits, which is the 3 below, and play is then refused until file and area have been
        // given again.
        EXPECT_EQ(mask(), 0);
        EXPECT_TRUE(ts::wait_until([] { return standin::isink_prop("disp_mode") == 0; }, 5000));
        // Consumed: both settings must be set again.
        EXPECT_EQ(c.consume(), c.result);
        EXPECT_EQ(mask(), 3);
        EXPECT_EQ(status(), PBK_STATUS_STOPPED);
        EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);
    }
    // The error has marked both settings as missing, so a new file alone is not enough; play
    // succeeds only once the area is set as well.
    set_file("tone880_5s.m4a");
    EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);
    ASSERT_EQ(PBK_SetDisplayArea(0, 0, 1280, 800, 0, 0), PBK_OK);
    ASSERT_EQ(PBK_Play(), PBK_OK);
    // One error for each case makes two; a third event would mean that one was reported twice.
    EXPECT_EQ(g_events.wait(3, 10).size(), 2u);
}

TEST_F(PipelineTest, BrokenFilesFailTheBuild) {
    for (const char *name : {"truncated_index_end.mp4", "not_mp4.mp4", "empty.m4a", "empty.mp4"}) {
        SCOPED_TRACE(name);
        set_file(name);
        EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);
        EXPECT_EQ(status(), PBK_STATUS_STOPPED);
        EXPECT_EQ(g_pbk_player.gst_obj.pipeline, nullptr);
        EXPECT_EQ(g_pbk_player.gst_obj.bus_watch_id, 0u);
        int total = -1;
        // A failed build leaves no duration behind, so asking for it fails in the same way as
        // play.
        EXPECT_EQ(PBK_GetTotalPlayTime(&total), PBK_ERR_STATUS);
    }
    // The errors of the released pipelines reach no one, and the next file
    // plays with the display area as it was.
    sleep_ms(300);
    EXPECT_TRUE(g_events.wait(1, 10).empty());
    set_file("tone880_5s.m4a");
    ASSERT_EQ(PBK_Play(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);
}

class MissingFactory : public PipelineTest {
protected:
    void SetUp() override { start(standin::VPUDEC | standin::ISINK); }
};

TEST_F(MissingFactory, BuildFailsBeforeAnythingIsAdded) {
    // Taken before the failing build, so that an element made and then left behind would show up
    // in the comparison below.
    int live = standin::live_instances();
    set_file("v720_main.mp4");
    int total = -1;
    EXPECT_EQ(PBK_GetTotalPlayTime(&total), PBK_ERR_STATUS);
    const PBK_GST_OBJ &o = g_pbk_player.gst_obj;
    const GstElement *const all[] = {o.pipeline,    o.file_source,     o.demuxer,    o.video_queue,
                                     o.video_decoder, o.video_sink,    o.audio_queue,
                                     o.audio_decoder, o.audio_converter, o.audio_sink, o.volume};
    for (const GstElement *e : all) EXPECT_EQ(e, nullptr);
    EXPECT_EQ(o.bus_watch_id, 0u);
    EXPECT_EQ(standin::live_instances(), live);  // the video elements were never made
    // Bit 0 stays set after the failure, so once the factories are registered the same request
    // builds without the file being set again.
    EXPECT_EQ(g_pbk_player.dirty_mask & 1u, 1u);  // the next request tries again
    EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);
    standin::register_elements(standin::ALL);
    EXPECT_EQ(PBK_GetTotalPlayTime(&total), PBK_OK);
    EXPECT_EQ(total, 20);
}

// GObject calls this when a watched object is disposed of. A weak reference does not keep the
// object alive, and the counter behind data must outlive every watched object.
void weak_notify(gpointer data, GObject *) { ++*static_cast<int *>(data); }

TEST_F(PipelineTest, RebuildCyclesFinalizeEveryElement) {
    int finalized = 0, watched = 0;
    const char *files[] = {"tone880_5s.m4a", "v720_main.mp4"};
    // Alternating an audio and a video file changes the file in every cycle, so each one replaces
    // the pipeline, with and without the video branch in turn.
    for (int cycle = 0; cycle < 50; cycle++) {
        SCOPED_TRACE(cycle);
        set_file(files[cycle % 2]);
        ASSERT_EQ(PBK_Play(), PBK_OK);
        ASSERT_EQ(PBK_Stop(), PBK_OK);
        ASSERT_EQ(PBK_Play(), PBK_OK);  // reuse without rebuild
        ASSERT_EQ(PBK_Stop(), PBK_OK);
        // The current pipeline and its children are watched but still alive, all earlier ones must
        // be gone. The audio pipeline has 7 children: after the first cycle 8 are watched and 8 -
        // 7 - 1 = 0 finalized. The video one has 10, so after the second cycle 19 are watched and
        // 8 finalized.
        GstElement *p = g_pbk_player.gst_obj.pipeline;
        g_object_weak_ref(G_OBJECT(p), weak_notify, &finalized);
        watched++;
        GstIterator *it = gst_bin_iterate_recurse(GST_BIN(p));
        GValue v = G_VALUE_INIT;
        while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
            g_object_weak_ref(G_OBJECT(g_value_get_object(&v)), weak_notify, &finalized);
            watched++;
            // Drops the reference the value holds; one kept here would keep the element alive and
            // hold the count back.
            g_value_reset(&v);
        }
        g_value_unset(&v);
        gst_iterator_free(it);
        // Every earlier pipeline is gone by now.
        EXPECT_EQ(finalized, watched - static_cast<int>(GST_BIN(p)->numchildren) - 1);
    }
    // The last pipeline has no successor to replace it, so only the terminate releases it and
    // brings the two counts together.
    PBK_Terminate();
    EXPECT_EQ(finalized, watched);
    EXPECT_EQ(standin::live_instances(), 0);
}

}  // namespace
