// ksndsink in plain pipelines and through its audio-sink operations, on the
// virtual sound card.
#include <gst/audio/audio.h>
#include <gst/audio/gstaudiosink.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ksnd_test.h"
#include "testsupport.h"
#include "vcard.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Tests call use() first, then build a pipeline or an element. TearDown runs before the members
// are destroyed, so the pipeline has let go of the card while its directory still exists.
struct Sink : ::testing::Test {
    ts::TempDir dir;
    vc::Card card;
    GstElement *pipeline = nullptr;

    void SetUp() override { ASSERT_TRUE(ksnd_test_register()); }
    void TearDown() override {
        if (pipeline) {
            // An element must be back in the NULL state before its last reference goes, also when
            // a failed assertion has left the test early with the stream running.
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
    void use(const vc::Options &o) {
        card = vc::make_card(dir.path, o);
        card.use();
    }
    // A 440 Hz tone of the given length, 48 kHz stereo S16LE, into ksndsink.
    void tone_pipeline(double seconds, const std::string &sink_props = "") {
        // One buffer is 480 frames, 10 ms at 48 kHz, so a second takes 100 buffers: 1.0 gives 100
        // buffers and 48000 frames.
        std::string desc = "audiotestsrc freq=440 volume=0.5 samplesperbuffer=480 num-buffers=" +
                           std::to_string(int(seconds * 100)) +
                           " ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! ksndsink name=sink " +
                           sink_props;
        GError *err = nullptr;
        pipeline = gst_parse_launch(desc.c_str(), &err);
        ASSERT_NE(pipeline, nullptr) << (err ? err->message : "");
    }
    // Waits for end of stream or an error; returns the message type, 0 on time-out.
    GstMessageType run(double timeout_s, GError **error = nullptr, gchar **debug = nullptr) {
        GstBus *bus = gst_element_get_bus(pipeline);
        // Other messages that arrive before the awaited one are discarded, so nothing else can be
        // read from this bus later. The wait also ends at an error, which keeps a broken stream
        // from using up the whole time-out.
        GstMessage *m = gst_bus_timed_pop_filtered(
            bus, GstClockTime(timeout_s * GST_SECOND),
            GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        if (!m) return GstMessageType(0);
        GstMessageType t = GST_MESSAGE_TYPE(m);
        // The caller owns the error and debug text it asked for and frees them; they stay valid
        // after the message is released.
        if (t == GST_MESSAGE_ERROR && error) gst_message_parse_error(m, error, debug);
        gst_message_unref(m);
        return t;
    }
    // The returned pointer is borrowed and good only while the pipeline lives; callers must not
    // unref it.
    GstElement *sink() {
        GstElement *s = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        gst_object_unref(s);  // the pipeline holds it
        return s;
    }
};

std::string caps_string(GstCaps *c) {
    gchar *s = gst_caps_to_string(c);
    std::string r(s);
    g_free(s);
    return r;
}

TEST_F(Sink, PlaysA440HzToneInRealTime) {
    use({});
    tone_pipeline(1.0);
    auto t0 = Clock::now();
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(run(10), GST_MESSAGE_EOS);
    // A sink that swallowed the data without waiting for the card would end almost at once. The
    // bound is a little under the tone's second because the last part may be timed slightly early.
    EXPECT_GT(since(t0), 0.9);
    // The device has to be closed before the capture is read, so that the card is no longer
    // writing it.
    gst_element_set_state(pipeline, GST_STATE_NULL);

    vc::Capture cap = vc::read_capture(card);
    EXPECT_EQ(cap.format, "S16_LE");
    EXPECT_EQ(cap.rate, 48000u);
    EXPECT_EQ(cap.channels, 2u);
    EXPECT_TRUE(cap.uniform);
    EXPECT_NEAR(vc::sound_seconds(cap), 1.0, 0.05);
    double first, last;
    vc::sound_span(cap, &first, &last);
    // Measures only between the first and last sound, so silence around the tone does not disturb
    // the frequency.
    EXPECT_NEAR(vc::dominant_hz(cap, first, last), 440, 3);
}

// Follows the caps through closed, open, closed and open again. They must switch between the fixed
// template and the probed result each time, with no stale answer from an earlier state.
TEST_F(Sink, OpenDeviceAnswersProbedCaps) {
    use({.formats = "S16_LE", .rate_min = 8000, .rate_max = 48000, .channels_min = 1,
         .channels_max = 2});
    GstElement *el = gst_element_factory_make("ksndsink", nullptr);
    ASSERT_NE(el, nullptr);
    // A new element carries a floating reference. No bin takes it here, so the test claims it and
    // drops it at the end.
    gst_object_ref_sink(el);
    GstPad *pad = gst_element_get_static_pad(el, "sink");
    GstCaps *closed = gst_pad_query_caps(pad, nullptr);
    // The template has one structure for each of its five sample formats.
    EXPECT_EQ(gst_caps_get_size(closed), 5u) << caps_string(closed);

    // Going to READY opens the device but negotiates nothing, which is enough for a caps query to
    // reach the card.
    ASSERT_EQ(gst_element_set_state(el, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstCaps *want = gst_caps_from_string(
        "audio/x-raw, format=S16LE, layout=interleaved, rate=[8000,48000], channels=[1,2]");
    GstCaps *got = gst_pad_query_caps(pad, nullptr);
    EXPECT_TRUE(gst_caps_is_strictly_equal(got, want)) << caps_string(got);
    // Asked twice because the first query must not use up or alter the result that later ones get.
    GstCaps *again = gst_pad_query_caps(pad, nullptr);
    EXPECT_TRUE(gst_caps_is_strictly_equal(again, want));
    GstCaps *filter = gst_caps_from_string("audio/x-raw, channels=6");
    // The filter is applied to the probed caps: six channels lie outside [1,2], so nothing is
    // left, although the closed template may allow them.
    GstCaps *none = gst_pad_query_caps(pad, filter);
    EXPECT_TRUE(gst_caps_is_empty(none)) << caps_string(none);

    // Closed again: the template, and a fresh probe after the next open.
    ASSERT_EQ(gst_element_set_state(el, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    GstCaps *after = gst_pad_query_caps(pad, nullptr);
    EXPECT_TRUE(gst_caps_is_equal(after, closed));
    ASSERT_EQ(gst_element_set_state(el, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstCaps *reopened = gst_pad_query_caps(pad, nullptr);
    EXPECT_TRUE(gst_caps_is_strictly_equal(reopened, want));
    gst_element_set_state(el, GST_STATE_NULL);

    for (GstCaps *c : {closed, want, got, again, filter, none, after, reopened}) gst_caps_unref(c);
    gst_object_unref(pad);
    gst_object_unref(el);
}

// Drives the sink's own operations, as the ring buffer does.
struct SinkOps : Sink {
    GstElement *el = nullptr;
    GstBus *bus = nullptr;
    GstAudioSinkClass *ops = nullptr;
    void make(const char *device = nullptr) {
        el = gst_element_factory_make("ksndsink", nullptr);
        ASSERT_NE(el, nullptr);
        gst_object_ref_sink(el);
        if (device) g_object_set(el, "device", device, NULL);
        bus = gst_bus_new();
        gst_element_set_bus(el, bus);
        ops = GST_AUDIO_SINK_GET_CLASS(el);
    }
    void TearDown() override {
        if (el) {
            gst_element_set_bus(el, nullptr);
            gst_object_unref(el);
        }
        if (bus) gst_object_unref(bus);
        Sink::TearDown();
    }
    GstAudioRingBufferSpec spec(const char *caps_str) {
        GstAudioRingBufferSpec s{};
        s.buffer_time = 200000;
        s.latency_time = 10000;
        GstCaps *caps = gst_caps_from_string(caps_str);
        EXPECT_TRUE(gst_audio_ring_buffer_parse_caps(&s, caps));
        gst_caps_unref(caps);
        gst_caps_replace(&s.caps, nullptr);  // the sink reads the parsed fields only
        return s;
    }
    // A sink on the default card, opened and prepared for the caps.
    GstAudioSink *prepared(const char *caps_str, GstAudioRingBufferSpec *s) {
        use({});
        make();
        GstAudioSink *as = GST_AUDIO_SINK(el);
        EXPECT_TRUE(ops->open(as));
        *s = spec(caps_str);
        EXPECT_TRUE(ops->prepare(as, s));
        return as;
    }
    // The handle of the one stream open in this process, 0 when none is.
    static snddrv_pcm_t open_handle() {
        for (snddrv_pcm_t i = 1; i <= 64; i++) {
            int32_t d = 0;
            if (snddrv_pcm_get_delay(i, &d) == 0) return i;
        }
        return 0;
    }
    // Debug texts of the error or warning messages posted so far.
    std::vector<std::string> posted(GstMessageType type) {
        std::vector<std::string> r;
        while (GstMessage *m = gst_bus_pop_filtered(bus, type)) {
            GError *e = nullptr;
            gchar *dbg = nullptr;
            if (type == GST_MESSAGE_ERROR)
                gst_message_parse_error(m, &e, &dbg);
            else
                gst_message_parse_warning(m, &e, &dbg);
            std::string text = dbg ? dbg : "";
            r.push_back(text.substr(text.rfind(":\n") == std::string::npos ? 0 : text.rfind(":\n") + 2));
            g_clear_error(&e);
            g_free(dbg);
            gst_message_unref(m);
        }
        return r;
    }
};

TEST_F(SinkOps, PrepareGrantsTheDefaultTimesAndWritesWholeFrames) {
    GstAudioRingBufferSpec s;
    GstAudioSink *as =
        prepared("audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=2", &s);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(s.segsize, 1764);
    EXPECT_EQ(s.segtotal, 20);
    // Playback starts once the ring is full; a wait returns for a period.
    snddrv_pcm_sw_params_t sw{};
    ASSERT_EQ(snddrv_pcm_get_sw_params(open_handle(), &sw), 0);
    EXPECT_EQ(sw.start_threshold, 8820u);
    EXPECT_EQ(sw.avail_min, 441u);
    std::vector<int16_t> pcm(441 * 2 * 30 + 3, 1000);
    // 1766 bytes: one segment and half a frame, all reported consumed.
    EXPECT_EQ(ops->write(as, pcm.data(), 1766), 1766);
    EXPECT_EQ(ops->delay(as), 441u);
    ops->reset(as);
    EXPECT_EQ(ops->delay(as), 0u);
    // The reset made the stream ready again: the next segment is taken.
    EXPECT_EQ(ops->write(as, pcm.data(), 1764), 1764);
    EXPECT_EQ(ops->delay(as), 441u);
    EXPECT_TRUE(ops->unprepare(as));
    EXPECT_TRUE(ops->close(as));
    EXPECT_TRUE(posted(GST_MESSAGE_ERROR).empty());
}

// A write of more than the ring holds goes out in pieces as the card takes
// them: every frame reaches the card once and in order.
TEST_F(SinkOps, LongWriteGoesOutInPieces) {
    GstAudioRingBufferSpec s;
    GstAudioSink *as =
        prepared("audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=2", &s);
    ASSERT_FALSE(HasFailure());
    const size_t frames = 8820 * 2;  // twice the ring
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t((i * 7) % 20000 - 10000);
    auto t0 = Clock::now();
    EXPECT_EQ(ops->write(as, pcm.data(), guint(pcm.size() * 2)), gint(pcm.size() * 2));
    EXPECT_GT(since(t0), 0.15);  // the card played the first ring meanwhile
    // The rest of the ring plays out; each delay query moves the card on.
    EXPECT_TRUE(ts::wait_until(
        [&] {
            ops->delay(as);
            struct stat st;
            return stat(card.capture.c_str(), &st) == 0 && size_t(st.st_size) >= pcm.size() * 2;
        },
        5000));
    ops->close(as);
    vc::Capture cap = vc::read_capture(card);
    EXPECT_EQ(cap.s16, pcm);
}

// "device" starts as "default" and returns to it when set to null; the two
// names are never known.
TEST_F(SinkOps, DeviceProperties) {
    make();
    auto expect = [&](const char *want) {
        gchar *dev = nullptr, *name = nullptr, *card_name = nullptr;
        g_object_get(el, "device", &dev, "device-name", &name, "card-name", &card_name, NULL);
        EXPECT_STREQ(dev, want);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(card_name, nullptr);
        g_free(dev);
    };
    expect("default");
    g_object_set(el, "device", "hw:9", NULL);
    expect("hw:9");
    g_object_set(el, "device", nullptr, NULL);
    expect("default");
}

// The negotiated sample format reaches the card as the format of its
// width, depth, sign and byte order; one the card lacks fails prepare.
TEST_F(SinkOps, PrepareConfiguresTheNegotiatedFormat) {
    const struct {
        const char *caps, *card;  // caps format, the card's format ("" none)
    } cases[] = {{"S16LE", "S16_LE"},   {"S8", "S8"},         {"U8", "U8"},
                 {"S24_32LE", "S24_LE"}, {"S24LE", "S24_3LE"}, {"S32LE", "S32_LE"},
                 {"S16BE", ""},         {"U16LE", ""}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.caps);
        const std::string sub = dir.path + "/" + std::to_string(n++);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        card = vc::make_card(sub);
        card.use();
        make();
        GstAudioSink *as = GST_AUDIO_SINK(el);
        ASSERT_TRUE(ops->open(as));
        GstAudioRingBufferSpec sp = spec(
            (std::string("audio/x-raw, layout=interleaved, rate=48000, channels=2, format=") +
             c.caps).c_str());
        const bool plays = *c.card != '\0';
        EXPECT_EQ(ops->prepare(as, &sp), plays);
        std::vector<std::string> errors = posted(GST_MESSAGE_ERROR);
        if (plays) {
            EXPECT_TRUE(errors.empty());
            EXPECT_TRUE(ops->unprepare(as));
        } else {
            EXPECT_EQ(errors, (std::vector<std::string>{"Sample format not available for playback",
                                                        "Setting of hwparams failed"}));
        }
        ops->close(as);
        if (plays) {
            EXPECT_EQ(vc::read_capture(card).format, c.card);
        }
        gst_element_set_bus(el, nullptr);
        gst_object_unref(el);
        gst_object_unref(bus);
        el = nullptr;
        bus = nullptr;
    }
}

// A channel count the card cannot play names the mode in its message.
TEST_F(SinkOps, ChannelCountTheDeviceCannotPlayFailsPrepare) {
    use({.channels_min = 4, .channels_max = 4});
    make();
    GstAudioSink *as = GST_AUDIO_SINK(el);
    ASSERT_TRUE(ops->open(as));
    const struct {
        const char *channels, *text;
    } cases[] = {{"1", "Could not open device for playback in mono mode."},
                 {"2", "Could not open device for playback in stereo mode."},
                 {"6, channel-mask=(bitmask)0x3f", "Could not open device for playback in 6-channel mode."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channels);
        GstAudioRingBufferSpec sp = spec(
            (std::string("audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=") +
             c.channels).c_str());
        EXPECT_FALSE(ops->prepare(as, &sp));
        GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        ASSERT_NE(m, nullptr);
        GError *e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        EXPECT_STREQ(e->message, c.text);
        g_error_free(e);
        gst_message_unref(m);
        EXPECT_EQ(posted(GST_MESSAGE_ERROR), std::vector<std::string>{"Setting of hwparams failed"});
    }
    ops->close(as);
}

TEST_F(SinkOps, RateTheDeviceCannotPlayFailsPrepare) {
    use({.rate_min = 44100, .rate_max = 44100, .channels_max = 2});
    make();
    GstAudioSink *as = GST_AUDIO_SINK(el);
    ASSERT_TRUE(ops->open(as));
    GstAudioRingBufferSpec s =
        spec("audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=2");
    EXPECT_FALSE(ops->prepare(as, &s));
    EXPECT_EQ(posted(GST_MESSAGE_ERROR),
              (std::vector<std::string>{"Rate doesn't match (requested 48000Hz, get 44100Hz)",
                                        "Setting of hwparams failed"}));
    ops->close(as);
}

TEST_F(SinkOps, WriteOnABrokenStreamDropsTheBufferAtOnce) {
    GstAudioRingBufferSpec s;
    GstAudioSink *as =
        prepared("audio/x-raw, format=S16LE, layout=interleaved, rate=48000, channels=2", &s);
    ASSERT_FALSE(HasFailure());
    // The stream (the only one open here) goes away under the sink: its
    // failures are neither an underrun nor "again".
    const snddrv_pcm_t h = open_handle();
    ASSERT_NE(h, 0u);
    ASSERT_EQ(snddrv_pcm_close(h), 0);
    std::vector<int16_t> pcm(480 * 2, 1000);
    auto t0 = Clock::now();
    EXPECT_EQ(ops->write(as, pcm.data(), guint(pcm.size() * 2)), gint(pcm.size() * 2));
    EXPECT_LT(since(t0), 0.5);  // no retries up to the give-up bound
    EXPECT_EQ(ops->delay(as), 0u);
    ops->reset(as);  // only logged
    ops->close(as);
    EXPECT_TRUE(posted(GST_MESSAGE_ERROR).empty());
}

// Six channels: the device's order (front pair, rear pair, centre, LFE)
// differs from the framework's, so the ring buffer reorders.
TEST_F(Sink, SixChannelsReachTheRingBufferInTheDeviceOrder) {
    use({});
    GError *err = nullptr;
    pipeline = gst_parse_launch(
        "audiotestsrc num-buffers=20 ! audio/x-raw,format=S16LE,rate=48000,channels=6,"
        "channel-mask=(bitmask)0x3f ! ksndsink name=sink",
        &err);
    ASSERT_NE(pipeline, nullptr) << (err ? err->message : "");
    // PAUSED is enough: the sink must have its caps and a prepared ring buffer to preroll. The
    // change completes on the streaming thread, so the state query that follows waits for it, for
    // at most 5 seconds.
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
    GstAudioRingBuffer *rb = GST_AUDIO_BASE_SINK(sink())->ringbuffer;
    ASSERT_NE(rb, nullptr);
    EXPECT_TRUE(rb->need_reorder);
    // Framework order FL FR FC LFE RL RR into device order FL FR RL RR FC LFE.
    const gint want[] = {0, 1, 4, 5, 2, 3};
    // Entry i is the device slot of framework channel i. The centre is channel 2 in the framework
    // and goes to slot 4; the rear left is channel 4 and goes to slot 2.
    for (int i = 0; i < 6; i++) EXPECT_EQ(rb->channel_reorder_map[i], want[i]) << i;
}

struct OpenFailure {
    const char *device;
    bool hold;  // another user holds the card
    GstResourceError code;
    // The text is compared whole. The debug string is only searched for, since the framework puts
    // its own prefix before it.
    const char *text, *debug;
};

TEST_F(Sink, OpenFailuresPostTheirErrors) {
    const OpenFailure cases[] = {
        {"default", true, GST_RESOURCE_ERROR_BUSY,
         "Could not open audio device for playback. Device is being used by another application.",
         "Device 'default' is busy"},
        {"no_such_pcm", false, GST_RESOURCE_ERROR_OPEN_WRITE,
         "Could not open audio device for playback.", "Playback open error on device 'no_such_pcm'"},
    };
    // Needed for the busy case: the card admits one user, so the holder's open makes the sink's
    // fail.
    use({.exclusive = true});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        snddrv_pcm_t other = 0;
        if (c.hold) {
            ASSERT_EQ(snddrv_pcm_open(&other, "vcard", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);
        }
        tone_pipeline(1.0, std::string("device=") + c.device);
        // The device is opened on the way to READY, so the failure comes back from this call and
        // the error is already on the bus when run() looks for it.
        EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        GError *err = nullptr;
        gchar *dbg = nullptr;
        ASSERT_EQ(run(2, &err, &dbg), GST_MESSAGE_ERROR);
        EXPECT_TRUE(g_error_matches(err, GST_RESOURCE_ERROR, c.code)) << err->message;
        EXPECT_STREQ(err->message, c.text);
        EXPECT_NE(std::string(dbg).find(c.debug), std::string::npos) << dbg;
        // Still closed: the template caps.
        GstPad *pad = gst_element_get_static_pad(sink(), "sink");
        GstCaps *caps = gst_pad_query_caps(pad, nullptr);
        EXPECT_EQ(gst_caps_get_size(caps), 5u);
        gst_caps_unref(caps);
        gst_object_unref(pad);
        g_error_free(err);
        g_free(dbg);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        // Each case builds its own pipeline. Clearing the pointer keeps TearDown from releasing
        // the last one a second time.
        pipeline = nullptr;
        if (other) snddrv_pcm_close(other);
    }
}

TEST_F(Sink, StalledCardGivesUpAndTheStreamEnds) {
    use({.stall_ms = 300});
    tone_pipeline(1.0);
    auto t0 = Clock::now();
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // The first write gives up after its bound, the rest follow at the
    // stream's own pace: end of stream, no error.
    EXPECT_EQ(run(10), GST_MESSAGE_EOS);
    EXPECT_GT(since(t0), 2.0);
    EXPECT_LT(since(t0), 6.0);
    auto t1 = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // The give-up was paid for during playback, so closing must not wait for the stalled card
    // again.
    EXPECT_LT(since(t1), 1.0);
    // The card took 300 ms of sound and nothing after: 48000 * 3 / 10 is 14400 frames. More would
    // mean that it had not stalled.
    EXPECT_EQ(vc::read_capture(card).frames(), 48000u * 3 / 10);
}

TEST_F(Sink, StopDuringAStallDoesNotHang) {
    use({.stall_ms = 200});
    // Five seconds of tone cannot end within the one second watched below, so a time-out there
    // means that the stream is still running.
    tone_pipeline(5.0);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(run(1.0), GstMessageType(0));  // stalled, still playing
    auto t0 = Clock::now();
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_LT(since(t0), 3.0);  // at most one give-up bound
}

// Frame n of the stream carries n: its low 16 bits in the left channel, the
// rest in the right.
GstPadProbeReturn number_frames(GstPad *, GstPadProbeInfo *info, gpointer next_frame) {
    auto *next = static_cast<uint32_t *>(next_frame);
    GstBuffer *buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
        auto *s = reinterpret_cast<uint16_t *>(map.data);
        for (size_t i = 0; i + 2 <= map.size / 2; i += 2, ++*next) {
            s[i] = uint16_t(*next);
            s[i + 1] = uint16_t(*next >> 16);
        }
        gst_buffer_unmap(buf, &map);
    }
    return GST_PAD_PROBE_OK;
}

// The card plays every frame sent but those it held at the underrun: the
// write that met the underrun is made again from its first frame not taken.
TEST_F(Sink, UnderrunIsRecoveredAndPlaybackGoesOn) {
    use({.underrun_ms = 300});
    tone_pipeline(1.0);
    uint32_t next = 0;
    GstPad *pad = gst_element_get_static_pad(sink(), "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, number_frames, &next, nullptr);
    gst_object_unref(pad);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(run(10), GST_MESSAGE_EOS);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    ASSERT_EQ(next, 48000u);
    vc::Capture cap = vc::read_capture(card);
    ASSERT_EQ(cap.channels, 2u);
    std::vector<uint32_t> got(cap.frames());
    for (size_t i = 0; i < got.size(); i++)
        got[i] = uint16_t(cap.s16[2 * i]) | uint32_t(uint16_t(cap.s16[2 * i + 1])) << 16;
    // One underrun, 300 ms into the sound; after it the sound goes on from
    // the first frame that the card had not been given, to the last frame,
    // then silence.
    ASSERT_GE(cap.underruns.size(), 1u);
    const vc::Underrun u = cap.underruns[0];
    EXPECT_EQ(u.played, 14400u);
    std::vector<uint32_t> want;
    for (uint32_t n = 0; n < 48000; n++)
        if (n < u.played || n >= u.played + u.queued) want.push_back(n);
    const long common = long(std::min(want.size(), got.size()));
    auto diff = std::mismatch(want.begin(), want.begin() + common, got.begin());
    EXPECT_TRUE(diff.first == want.begin() + common)
        << "frame " << diff.second - got.begin() << " is " << *diff.second << ", not "
        << *diff.first << " (" << u.queued << " queued at the underrun)";
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::all_of(got.begin() + common, got.end(), [](uint32_t v) { return v == 0; }));
}

}  // namespace
