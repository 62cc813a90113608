// The decoder's output timestamps in a pipeline of the system's own
// elements: filesrc, qtdemux, queue, vpudec, mm_isink without clock sync.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "adapt/adapt.h"
#include "testsupport.h"
#include "video_support.h"

namespace {

struct Road {
    GstElement *pipeline = nullptr, *queue = nullptr, *decoder = nullptr, *sink = nullptr;
    std::mutex mu;
    std::vector<int64_t> pts;  // at the decoder's src pad, in push order

    explicit Road(const std::string &file) {
        pipeline = gst_pipeline_new("road");
        GstElement *src = gst_element_factory_make("filesrc", nullptr);
        GstElement *demux = gst_element_factory_make("qtdemux", nullptr);
        queue = gst_element_factory_make("queue", nullptr);
        decoder = gst_element_factory_make("vpudec", nullptr);
        sink = gst_element_factory_make("mm_isink", nullptr);
        if (!src || !demux || !queue || !decoder || !sink) return;
        g_object_set(src, "location", file.c_str(), nullptr);
        // Unsynchronised, and without QoS reports (each would set a drop level).
        g_object_set(sink, "sync", FALSE, "qos", FALSE, "disp_mode", 1, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, demux, queue, decoder, sink, nullptr);
        gst_element_link(src, demux);
        gst_element_link_many(queue, decoder, sink, nullptr);
        g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer q) {
                             GstCaps *caps = gst_pad_query_caps(pad, nullptr);
                             const char *name =
                                 gst_structure_get_name(gst_caps_get_structure(caps, 0));
                             if (g_str_has_prefix(name, "video/")) {
                                 GstPad *peer = gst_element_get_static_pad(GST_ELEMENT(q), "sink");
                                 gst_pad_link(pad, peer);
                                 gst_object_unref(peer);
                             }
                             gst_caps_unref(caps);
                         }),
                         queue);
        GstPad *out = gst_element_get_static_pad(decoder, "src");
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER,
                          +[](GstPad *, GstPadProbeInfo *info, gpointer self) {
                              Road *r = static_cast<Road *>(self);
                              std::lock_guard<std::mutex> l(r->mu);
                              r->pts.push_back(int64_t(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))));
                              return GST_PAD_PROBE_OK;
                          },
                          this, nullptr);
        gst_object_unref(out);
    }
    ~Road() {
        if (!pipeline) return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    // Plays to the end; the message that ended it.
    GstMessageType run(GstClockTime timeout) {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *m = gst_bus_timed_pop_filtered(
            bus, timeout, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        GstMessageType t = m ? GST_MESSAGE_TYPE(m) : GST_MESSAGE_UNKNOWN;
        if (m) gst_message_unref(m);
        gst_object_unref(bus);
        return t;
    }
};

class Timestamps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pbk_adapt_gst_init(nullptr)); }
    ts::TempRoot root;
};

// B frames arrive in decode order; the keyed scheme gives each frame its
// own presentation time, and the drain at the end gives out every frame.
TEST_F(Timestamps, FollowThePresentationTimesOfTheFile) {
    for (const char *name : {"v720_num_10s.mp4", "v1080_high.mp4"}) {
        SCOPED_TRACE(name);
        const std::string file = ts::media(name);
        std::vector<int64_t> want = vt::ffprobe_video_pts(file);
        ASSERT_GT(want.size(), 100u);
        Road road(file);
        ASSERT_NE(road.sink, nullptr);
        EXPECT_EQ(road.run(60 * GST_SECOND), GST_MESSAGE_EOS);
        std::lock_guard<std::mutex> l(road.mu);
        ASSERT_EQ(road.pts.size(), want.size());
        // The demuxer's times start where the edit list puts the first
        // picture; ffprobe's start at 0.
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_NEAR(road.pts[i] - road.pts[0], want[i] - want[0], 1000000) << "frame " << i;
    }
}

}  // namespace
