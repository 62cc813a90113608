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
    // ffmpeg's MD5s of a file's count pictures, those from at on at their
    // own size.
    static std::vector<std::string> want(const std::string &file, size_t count, int at) {
        std::vector<std::string> all = vk::ffmpeg_frame_md5(file);
        const std::vector<std::string> tail = vk::ffmpeg_frame_md5(file, at);
        EXPECT_EQ(all.size(), count);
        EXPECT_EQ(tail.size(), count - size_t(at));
        if (all.size() != count || tail.size() != count - size_t(at)) return {};
        std::copy(tail.begin(), tail.end(), all.begin() + at);
        return all;
    }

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
// registered again at the new size and the caps follow; the first frames'
// motion-vector area went with them. 1280 x 720, then 640 x 360: the wrapper
// reopens nothing and the old frames serve; the caps give the smaller
// picture as the crop of those frames. Every picture is ffmpeg's.
TEST_F(VpudecSize, CapsAndFramesFollowThePictureSize) {
    struct Layout {
        int width, height, w, h;  // the padded frame, the visible picture
    };
    struct Case {
        const char *what, *file;
        size_t count;
        int at;  // the first picture of the new size
        Layout before, after;
        size_t registrations;
    } cases[] = {
        {"larger", "size_change_num.mp4", 120, 60, {640, 368, 640, 360}, {1280, 720, 1280, 720}, 2},
        {"smaller", "size_change_smaller.mp4", 60, 30, {1280, 720, 1280, 720}, {1280, 720, 640, 360},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = ts::media(c.file);
        const std::vector<std::string> md5 = want(file, c.count, c.at);
        const size_t registered = vpu_requests(0x5609).size();
        Played p = play(file);
        ASSERT_EQ(p.frames.size(), md5.size());
        for (size_t i = 0; i < p.frames.size(); i++) {
            const Frame &f = p.frames[i];
            const Layout &l = int(i) < c.at ? c.before : c.after;
            SCOPED_TRACE(i);
            EXPECT_EQ(f.width, l.width);
            EXPECT_EQ(f.height, l.height);
            EXPECT_EQ(f.left, 0);
            EXPECT_EQ(f.top, 0);
            EXPECT_EQ(f.w, l.w);
            EXPECT_EQ(f.h, l.h);
            EXPECT_EQ(f.md5, md5[i]);
        }
        EXPECT_EQ(p.registrations - registered, c.registrations);
        EXPECT_EQ(p.blocks, 3u);  // the wrapper's two and one motion-vector area
    }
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
