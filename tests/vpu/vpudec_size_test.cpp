// Changes of picture size within one stream, through the decoder element:
// a larger picture starts the output again (new caps, new frames), a smaller
// one is shown in the old frames with its crop in the caps.
#include <algorithm>
#include <vector>

#include "vpu_testkit.h"
#include "vpudec_fixture.h"

namespace {

// What reached the decoder's src pad: each frame's visible picture by the
// caps it went out with.
struct Frame {
    int width, height;         // the caps' padded frame
    int left, top, w, h;       // the visible picture
    std::string md5;
};

Frame describe(GstPad *pad, GstBuffer *buf) {
    Frame f{};
    GstCaps *caps = gst_pad_get_current_caps(pad);
    const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    int cr = 0, cb = 0;
    if (s) {
        gst_structure_get_int(s, "width", &f.width);
        gst_structure_get_int(s, "height", &f.height);
        gst_structure_get_int(s, "crop-left", &f.left);
        gst_structure_get_int(s, "crop-top", &f.top);
        gst_structure_get_int(s, "crop-right", &cr);
        gst_structure_get_int(s, "crop-bottom", &cb);
    }
    f.w = f.width - f.left - cr, f.h = f.height - f.top - cb;
    GstMapInfo map;
    // Planar 4:2:0 (downstream takes anything: I420).
    const size_t luma = size_t(f.width) * f.height;
    if (caps && gst_buffer_map(buf, &map, GST_MAP_READ)) {
        if (map.size >= luma * 3 / 2 && f.w > 0 && f.h > 0)
            f.md5 = vk::picture_md5(vk::Picture{map.data, map.data + luma, map.data + luma * 5 / 4,
                                                f.width, f.width / 2, false, f.left, f.top, f.w,
                                                f.h});
        gst_buffer_unmap(buf, &map);
    }
    if (caps) gst_caps_unref(caps);
    return f;
}

struct Played {
    std::vector<Frame> frames;
    size_t registrations = 0;
    size_t blocks = 0;  // the decoder's memory blocks at the end of the stream
};

class VpudecSize : public VpudecTest {
protected:
    Played play(const std::string &file) {
        Played out;
        GstElement *pipeline = gst_parse_launch(
            ("filesrc location=" + file +
             " ! qtdemux ! video/x-h264 ! vpudec name=d ! fakesink sync=false")
                .c_str(),
            nullptr);
        EXPECT_NE(pipeline, nullptr);
        if (!pipeline) return out;
        GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "d");
        GstPad *src = gst_element_get_static_pad(dec, "src");
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER,
                          +[](GstPad *pad, GstPadProbeInfo *info, gpointer p) {
                              static_cast<Played *>(p)->frames.push_back(
                                  describe(pad, GST_PAD_PROBE_INFO_BUFFER(info)));
                              return GST_PAD_PROBE_OK;
                          },
                          &out, nullptr);
        gst_object_unref(src);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *m = gst_bus_timed_pop_filtered(
            bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        EXPECT_NE(m, nullptr);
        if (m) {
            EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        for (VpudecMem *b = GST_VPUDEC(dec)->mem_list; b; b = b->next) out.blocks++;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(dec);
        gst_object_unref(pipeline);
        out.registrations = vpu_requests(0x5609).size();
        return out;
    }
};

// 640 x 360, then 1280 x 720: the decoder is reopened, the frames are
// registered again at the new size and the caps follow; every picture is
// ffmpeg's. The first frames' motion-vector area went with them.
TEST_F(VpudecSize, LargerPictureStartsTheOutputAgain) {
    const std::string file = ts::media("size_change_num.mp4");
    std::vector<std::string> want = vk::ffmpeg_frame_md5(file);
    const std::vector<std::string> large = vk::ffmpeg_frame_md5(file, 60);
    ASSERT_EQ(want.size(), 120u);
    ASSERT_EQ(large.size(), 60u);
    std::copy(large.begin(), large.end(), want.begin() + 60);
    Played p = play(file);
    ASSERT_EQ(p.frames.size(), want.size());
    for (size_t i = 0; i < p.frames.size(); i++) {
        const Frame &f = p.frames[i];
        SCOPED_TRACE(i);
        const bool large = i >= 60;
        EXPECT_EQ(f.width, large ? 1280 : 640);
        EXPECT_EQ(f.height, large ? 720 : 368);
        EXPECT_EQ(f.w, large ? 1280 : 640);
        EXPECT_EQ(f.h, large ? 720 : 360);
        EXPECT_EQ(f.md5, want[i]);
    }
    EXPECT_EQ(p.registrations, 2u);
    EXPECT_EQ(p.blocks, 3u);  // the wrapper's two and one motion-vector area
}

// 1280 x 720, then 640 x 360: the wrapper reopens nothing and the old frames
// serve; the caps give the smaller picture as the crop of those frames.
TEST_F(VpudecSize, SmallerPictureKeepsTheFramesAndTakesItsCrop) {
    const std::string file = ts::media("size_change_smaller.mp4");
    std::vector<std::string> want = vk::ffmpeg_frame_md5(file);
    const std::vector<std::string> small = vk::ffmpeg_frame_md5(file, 30);
    ASSERT_EQ(want.size(), 60u);
    ASSERT_EQ(small.size(), 30u);
    std::copy(small.begin(), small.end(), want.begin() + 30);
    Played p = play(file);
    ASSERT_EQ(p.frames.size(), want.size());
    for (size_t i = 0; i < p.frames.size(); i++) {
        const Frame &f = p.frames[i];
        SCOPED_TRACE(i);
        const bool small = i >= 30;
        EXPECT_EQ(f.width, 1280);
        EXPECT_EQ(f.height, 720);
        EXPECT_EQ(f.left, 0);
        EXPECT_EQ(f.top, 0);
        EXPECT_EQ(f.w, small ? 640 : 1280);
        EXPECT_EQ(f.h, small ? 360 : 720);
        EXPECT_EQ(f.md5, want[i]);
    }
    EXPECT_EQ(p.registrations, 1u);
}

// An interlaced stream doubles the height alignment once, whatever the
// stream starts before; a progressive one has it as set.
TEST_F(VpudecSize, InterlaceDoublesTheHeightAlignmentOnce) {
    GstElement *e = make_decoder();
    GstVpuDec *d = GST_VPUDEC(e);
    d->out_spec.height_align = 16;
    d->height_align_doubled = FALSE;
    d->stream_info = VpuDecStreamInfo{};
    d->stream_info.picWidth = 720;
    d->stream_info.picHeight = 1100;
    d->stream_info.cropRight = 720;
    d->stream_info.cropBottom = 1100;
    for (int interlace : {1, 1, 0, 1}) {
        SCOPED_TRACE(interlace);
        d->stream_info.interlace = interlace;
        gst_vpudec_set_downstream_pad(d, 4);  // no output structure: refused after the layout
        EXPECT_EQ(d->out_spec.height_align, interlace ? 32 : 16);
        EXPECT_EQ(d->out_spec.pad_bottom, interlace ? 1120 - 1100 : 1104 - 1100);
    }
    gst_object_unref(e);
}

}  // namespace
