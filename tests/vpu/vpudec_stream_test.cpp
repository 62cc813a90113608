// The decoder's stream road: QoS levels and skip mode, seek arming,
// segments, and the frames it makes itself when downstream lends none.
#include <set>
#include <sstream>
#include <vector>

#include "isink/hwbuf.h"
#include "platform/device.h"
#include "vpudec_fixture.h"

namespace {

GstVpuDec *decoder_of(GstElement *e) { return GST_VPUDEC(e); }

gboolean send_up(GstVpuDec *d, GstEvent *e) { return gst_vpudec_src_event(d->srcpad, GST_OBJECT(d), e); }
gboolean send_down(GstVpuDec *d, GstEvent *e) {
    return gst_vpudec_sink_event(d->sinkpad, GST_OBJECT(d), e);
}

struct Qos {
    const char *name;
    GstClockTimeDiff diff;  // ns, positive: late
    guint mask;
    guint32 level;   // drop_level afterwards
    gint32 policy;   // skip mode afterwards
};

class QosLevels : public VpudecTest, public ::testing::WithParamInterface<Qos> {};

TEST_P(QosLevels, SetDropLevelAndSkipMode) {
    const Qos &q = GetParam();
    GstElement *e = make_decoder();
    g_object_set(e, "framedrop-level-mask", q.mask, nullptr);
    GstVpuDec *d = decoder_of(e);
    send_up(d, gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 1.0, q.diff, 10 * GST_SECOND));
    EXPECT_EQ(d->drop_level, q.level);
    EXPECT_EQ(d->drop_policy, q.policy);
    gst_object_unref(e);
}

constexpr GstClockTimeDiff kMs = 1000000;
INSTANTIATE_TEST_SUITE_P(
    Vpudec, QosLevels,
    ::testing::Values(Qos{"early_10ms", -10 * kMs, 0x3ff, 0, 0},
                      Qos{"early_9_999ms", -9999000, 0x3ff, 7, 0},
                      Qos{"late_200ms", 200 * kMs, 0x3ff, 7, 0},
                      Qos{"late_200_001ms", 200001000, 0x3ff, 0x200, 2},
                      Qos{"late_2s", 2000 * kMs, 0x3ff, 0x200, 2},
                      Qos{"late_over_2s", 2000001000, 0x3ff, 0x203, 2},
                      Qos{"mask_0x100", 2000001000, 0x100, 0, 0},
                      Qos{"mask_0xff", 2000001000, 0xff, 3, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VpudecTest, QosLeftAloneWithoutFramedropOrForThrottling) {
    GstElement *e = make_decoder();
    GstVpuDec *d = decoder_of(e);
    send_up(d, gst_event_new_qos(GST_QOS_TYPE_THROTTLE, 1.0, 5000 * kMs, 0));
    EXPECT_EQ(d->drop_level, 0u);  // a throttle request is no lateness report
    send_up(d, gst_event_new_qos(GST_QOS_TYPE_OVERFLOW, 1.0, 5000 * kMs, 0));
    EXPECT_EQ(d->drop_level, 0x203u);
    g_object_set(e, "framedrop", FALSE, nullptr);
    send_up(d, gst_event_new_qos(GST_QOS_TYPE_OVERFLOW, 1.0, -50 * kMs, 10 * GST_SECOND));
    EXPECT_EQ(d->drop_level, 0x203u);
    EXPECT_EQ(d->drop_policy, 2);
    gst_object_unref(e);
}

TEST_F(VpudecTest, SeekArmsTheSeekModeOnlyWhenItIsOn) {
    GstElement *e = make_decoder();
    GstVpuDec *d = decoder_of(e);
    auto seek = [] {
        return gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                                  GST_SEEK_TYPE_NONE, 0);
    };
    g_object_set(e, "seek_mode", 0, nullptr);
    seek_on = 0;
    send_up(d, seek());
    EXPECT_EQ(seek_on, 0);
    g_object_set(e, "seek_mode", 1, nullptr);
    send_up(d, seek());
    EXPECT_EQ(seek_on, 1);
    g_object_set(e, "seek_mode", 0, nullptr);
    seek_on = 0;
    gst_object_unref(e);
}

// In seek mode every key-unit seek shows its key frame, also when the QoS
// output drop (level 7: every 8th frame out) would withhold that very frame.
TEST_F(VpudecTest, SeekModeShowsTheKeyFrameDespiteTheQosDrop) {
    GstElement *pipeline = gst_parse_launch(
        ("filesrc location=" + ts::media("v360_num_3s.mp4") +
         " ! qtdemux ! video/x-h264 ! vpudec name=d ! fakesink name=s")
            .c_str(),
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "d");
    GstVpuDec *d = decoder_of(dec);
    std::vector<GstClockTime> pts;
    GstPad *src = gst_element_get_static_pad(dec, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER,
                      +[](GstPad *, GstPadProbeInfo *info, gpointer p) {
                          static_cast<std::vector<GstClockTime> *>(p)->push_back(
                              GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
                          return GST_PAD_PROBE_OK;
                      },
                      &pts, nullptr);
    gst_object_unref(src);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
    g_object_set(dec, "seek_mode", 1, nullptr);
    // The frames one seek pushes, with the output drop at level and count.
    auto seek = [&](int frame, guint32 level, guint64 out) {
        pts.clear();
        d->drop_level = level;  // the streaming thread waits in the sink's preroll
        d->frames_out = out;
        EXPECT_TRUE(gst_element_seek_simple(
            pipeline, GST_FORMAT_TIME,
            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE),
            frame * GST_SECOND / 30));
        EXPECT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND),
                  GST_STATE_CHANGE_SUCCESS);
        return pts;
    };
    send_up(d, gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 1.0, 0, 0));
    ASSERT_EQ(d->drop_level, 7u);  // on time: every 8th frame withheld
    for (int key : {15, 30, 60}) {  // frame numbers of key frames
        SCOPED_TRACE(key);
        const std::vector<GstClockTime> plain = seek(key, 0, 0);
        ASSERT_EQ(plain.size(), 1u);
        // The shown key frame was the n-th out: count on so that it is the 16th.
        const guint64 n = d->frames_out;
        ASSERT_LE(n, 16u);
        EXPECT_EQ(seek(key, 7, 16 - n), plain);
    }
    g_object_set(dec, "seek_mode", 0, nullptr);
    seek_on = 0;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(dec);
    gst_object_unref(pipeline);
}

// Time segments set the timestamp manager's mode and wait for the src caps;
// others are refused.
TEST_F(VpudecTest, SegmentsByFormatAndRate) {
    GstElement *e = make_decoder();
    GstVpuDec *d = decoder_of(e);
    struct Case {
        GstFormat format;
        double rate;
        gboolean result;
        gint tsm_mode;
    } cases[] = {{GST_FORMAT_TIME, 2.0, TRUE, 0},
                 {GST_FORMAT_TIME, 4.0, TRUE, 1},
                 {GST_FORMAT_TIME, -2.0, TRUE, 1},
                 {GST_FORMAT_BYTES, 1.0, FALSE, 1}};
    guint held = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        GstSegment seg;
        gst_segment_init(&seg, c.format);
        seg.rate = c.rate;
        seg.start = 5 * GST_SECOND;
        EXPECT_EQ(send_down(d, gst_event_new_segment(&seg)), c.result);
        EXPECT_EQ(d->tsm_mode, c.tsm_mode);
        if (c.result) {
            held++;
            EXPECT_TRUE(d->new_segment);
            EXPECT_EQ(d->segment_start, gint64(5 * GST_SECOND));
        }
        EXPECT_EQ(g_queue_get_length(&d->held_events), held);  // no src caps yet
    }
    gst_object_unref(e);
}

// Decoding into a sink that lends no buffers: every frame is the decoder's
// own, marked like the sink's, and none is a hardware buffer of the IPU.
TEST_F(VpudecTest, FramesOfItsOwnWhenDownstreamLendsNone) {
    GstElement *pipeline = gst_parse_launch(
        ("filesrc location=" + ts::media("v360_num_3s.mp4") +
         " ! qtdemux ! video/x-h264 ! vpudec name=d ! fakesink name=s sync=false")
            .c_str(),
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    std::vector<GstClockTime> pts;
    std::set<guint32> phys;
    GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "d");
    GstPad *src = gst_element_get_static_pad(dec, "src");
    struct Seen {
        std::vector<GstClockTime> *pts;
        std::set<guint32> *phys;
        int unmarked = 0;
    } seen{&pts, &phys};
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER,
                      +[](GstPad *, GstPadProbeInfo *info, gpointer p) {
                          auto *s = static_cast<Seen *>(p);
                          GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
                          GstBufMeta *m = gst_buffer_get_buf_meta(b);
                          if (m) s->phys->insert(m->physical_address);
                          else s->unmarked++;
                          s->pts->push_back(GST_BUFFER_PTS(b));
                          return GST_PAD_PROBE_OK;
                      },
                      &seen, nullptr);
    gst_object_unref(src);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
    gst_message_unref(m);
    gst_object_unref(bus);
    EXPECT_EQ(pts.size(), 90u);
    EXPECT_EQ(seen.unmarked, 0);
    EXPECT_LE(phys.size(), size_t(decoder_of(dec)->frame_count));
    for (size_t i = 1; i < pts.size(); i++) EXPECT_GT(pts[i], pts[i - 1]) << i;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(dec);
    gst_object_unref(pipeline);
    // The frames pushed are those registered (the luma addresses after the
    // registration's six words), and no hardware buffer was asked of the IPU.
    char path[512];
    ASSERT_TRUE(dev_log_path("soc_vpu", path, sizeof path));
    std::istringstream log(ts::read_file(path));
    std::set<guint32> registered;
    for (std::string line; std::getline(log, line);) {
        std::istringstream w(line);
        std::string code;
        w >> code;
        long v, k = 0;
        while (code == "0x5609" && w >> v)
            if (k++ >= 6) registered.insert(guint32(v));
    }
    for (guint32 a : phys) EXPECT_TRUE(registered.count(a)) << a;
    ASSERT_TRUE(dev_log_path("soc_ipua", path, sizeof path));
    EXPECT_EQ(ts::read_file(path).find("0x490054"), std::string::npos);
}

}  // namespace
