// The decoder core over the VPU wrapper and the VPU stand-in: core init and
// its versions, caps set-up from the demuxer's caps, core deinit.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>

#include "vpu_dec_context.h"
#include "vpu_testkit.h"
#include "vpudec_fixture.h"

// The element's capability query (the link wraps it): the real one unless
// a test asks for a failure.
static int capability_failure = VPU_DEC_OK;
extern "C" int __real_VPU_DecGetCapability(VpuDecHandle handle, int query, int *answer);
extern "C" int __wrap_VPU_DecGetCapability(VpuDecHandle handle, int query, int *answer) {
    if (capability_failure != VPU_DEC_OK) return capability_failure;
    return __real_VPU_DecGetCapability(handle, query, answer);
}

namespace {

constexpr unsigned long kOpen = VPU_REQ_DEC_OPEN, kClose = VPU_REQ_DEC_CLOSE;
// Open record words in the log: format, ring, ring size, interleave, map type, width, height.
enum { kFormat = 0, kInterleave = 3, kMapType = 4, kWidth = 5, kHeight = 6 };

class Core : public VpudecTest {
protected:
    // Every piece of physically contiguous memory taken from the VPU went back.
    void expect_vpu_memory_returned() {
        size_t got = vpu_requests(VPU_REQ_GET_PHY_MEM).size();
        EXPECT_GT(got, 0u);
        EXPECT_EQ(vpu_requests(VPU_REQ_FREE_PHY_MEM).size(), got);
        EXPECT_EQ(vpu_requests(VPU_REQ_FREE_VIRT_MEM).size(), got);
    }

    static GstMessage *pop_error(GstBus *bus, int ms) {
        return gst_bus_timed_pop_filtered(bus, (GstClockTime)ms * GST_MSECOND, GST_MESSAGE_ERROR);
    }
};

// filesrc ! qtdemux ! vpudec [! ...] from a description; "dec" is the decoder.
struct Pipeline {
    explicit Pipeline(const std::string &desc) {
        GError *err = nullptr;
        pipe = gst_parse_launch(desc.c_str(), &err);
        EXPECT_NE(pipe, nullptr) << (err ? err->message : "");
        if (err) g_error_free(err);
        if (pipe) dec = gst_bin_get_by_name(GST_BIN(pipe), "dec");
    }
    ~Pipeline() {
        if (!pipe) return;
        gst_element_set_state(pipe, GST_STATE_NULL);
        if (dec) gst_object_unref(dec);
        gst_object_unref(pipe);
    }
    GstVpuDec *vpudec() const { return GST_VPUDEC(dec); }
    // Sets PAUSED and waits for the first error of the stream.
    GstMessage *run_to_error() {
        gst_element_set_state(pipe, GST_STATE_PAUSED);
        GstBus *bus = gst_element_get_bus(pipe);
        GstMessage *m = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        return m;
    }
    // Sets PAUSED and waits until the stream has started (the decoder's src
    // caps are set); FALSE on an error or after 20 s.
    bool run_to_stream_start() {
        gst_element_set_state(pipe, GST_STATE_PAUSED);
        GstPad *src = gst_element_get_static_pad(dec, "src");
        GstBus *bus = gst_element_get_bus(pipe);
        bool started = false;
        for (int i = 0; i < 2000 && !started; i++) {
            GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
            if (m) {
                gst_message_unref(m);
                break;
            }
            started = gst_pad_has_current_caps(src);
            if (!started) g_usleep(10000);
        }
        gst_object_unref(bus);
        gst_object_unref(src);
        return started;
    }
    GstElement *pipe = nullptr;
    GstElement *dec = nullptr;
};

std::string demux_to(const std::string &media, const std::string &rest) {
    return "filesrc location=" + ts::media(media) + " ! qtdemux name=demux ! vpudec name=dec" + rest;
}

const gchar *output_format(GstVpuDec *d) {
    return d->out_spec.structure ? gst_structure_get_string(d->out_spec.structure, "format") : nullptr;
}

// The demuxer's H.264 caps open codec 6 with their size and codec data; the
// caps' frame rate replaces the options; NV12 downstream gives interleaved
// chroma.
TEST_F(Core, CapsFromTheDemuxerOpenTheDecoder) {
    {
        // Fields that only downstream carries are not taken.
        Pipeline p(demux_to("v720_main.mp4", " ! capsfilter caps=\"video/x-raw, format=NV12, "
                                             "width=[1,4096], width_align=64\" ! fakesink"));
        ASSERT_NE(p.dec, nullptr);
        g_object_set(p.dec, "framerate-nu", 25, "framerate-de", 2, nullptr);
        ASSERT_TRUE(p.run_to_stream_start());

        GstVpuDec *d = p.vpudec();
        EXPECT_EQ(d->open_params.codec, VPU_CODEC_H264);
        EXPECT_EQ(d->open_params.picWidth, 1280);
        EXPECT_EQ(d->open_params.picHeight, 720);
        EXPECT_EQ(d->open_params.chromaInterleave, 1);
        EXPECT_EQ(d->open_params.mapType, VPU_MAP_LINEAR);
        EXPECT_STREQ(output_format(d), "NV12");
        EXPECT_EQ(d->out_spec.width_align, 16);
        EXPECT_TRUE(d->new_tsm);  // H.264 reports consumed input; "experimental-tsm" is on
        EXPECT_NE(d->context.handle, nullptr);
        EXPECT_NE(d->tsm, nullptr);

        GstPad *sink = gst_element_get_static_pad(p.dec, "sink");
        GstCaps *caps = gst_pad_get_current_caps(sink);
        ASSERT_NE(caps, nullptr);
        const GValue *cd = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(d->codec_data, gst_value_get_buffer(cd));
        gst_caps_unref(caps);
        gst_object_unref(sink);
        gint nu = 0, de = 0;
        g_object_get(p.dec, "framerate-nu", &nu, "framerate-de", &de, nullptr);
        EXPECT_EQ(nu, 30);
        EXPECT_EQ(de, 1);
        GstPad *src = gst_element_get_static_pad(p.dec, "src");
        EXPECT_TRUE(gst_pad_has_current_caps(src));  // set by the stream start
        gst_object_unref(src);

        auto opens = vpu_requests(kOpen);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0][kFormat], 2);  // the driver's H.264
        EXPECT_EQ(opens[0][kInterleave], 1);
        EXPECT_EQ(opens[0][kMapType], 0);
        EXPECT_EQ(opens[0][kWidth], 1280);
        EXPECT_EQ(opens[0][kHeight], 720);
    }
    EXPECT_EQ(vpu_requests(kClose).size(), 1u);
    expect_vpu_memory_returned();
}

TEST_F(Core, UnlinkedSrcPadGivesI420) {
    Pipeline p(demux_to("quadrants.mp4", ""));
    ASSERT_TRUE(p.run_to_stream_start());
    GstVpuDec *d = p.vpudec();
    EXPECT_STREQ(output_format(d), "I420");
    EXPECT_EQ(d->open_params.chromaInterleave, 0);
    EXPECT_EQ(d->open_params.mapType, VPU_MAP_LINEAR);
    auto opens = vpu_requests(kOpen);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0][kInterleave], 0);
}

// A format list downstream counts as one structure per format: its order
// decides over the decoder's own.
TEST_F(Core, DownstreamFormatOrderDecides) {
    Pipeline p(demux_to("quadrants.mp4", " ! capsfilter caps=\"video/x-raw, "
                                         "format={I420,NV12}, width=[1,4096]\" ! fakesink"));
    ASSERT_TRUE(p.run_to_stream_start());
    EXPECT_STREQ(output_format(p.vpudec()), "I420");
    EXPECT_EQ(p.vpudec()->open_params.chromaInterleave, 0);
    EXPECT_EQ(gst_structure_n_fields(p.vpudec()->out_spec.structure), 1);
}

// "output-format" I420 against a downstream that takes NV12 only: the caps
// are refused before any open, and the demuxer's push is not negotiated.
TEST_F(Core, OutputFormatDownstreamRefusesRefusesTheCaps) {
    Pipeline p(demux_to("quadrants.mp4", " ! capsfilter caps=video/x-raw,format=NV12 ! fakesink"));
    g_object_set(p.dec, "output-format", VPUDEC_OUT_I420, nullptr);
    GstMessage *m = p.run_to_error();
    ASSERT_NE(m, nullptr);
    gchar *debug = nullptr;
    gst_message_parse_error(m, nullptr, &debug);
    EXPECT_STREQ(GST_OBJECT_NAME(GST_MESSAGE_SRC(m)), "demux");
    EXPECT_NE(strstr(debug ? debug : "", "not-negotiated"), nullptr) << debug;
    g_free(debug);
    gst_message_unref(m);
    EXPECT_EQ(p.vpudec()->context.handle, nullptr);
    EXPECT_TRUE(vpu_requests(kOpen).empty());
}

// A decoder alone in PAUSED that takes caps sent to its sink pad.
class Alone : public Core {
protected:
    void SetUp() override {
        Core::SetUp();
        dec = make_decoder();
        bus = gst_bus_new();
        gst_element_set_bus(dec, bus);
        ASSERT_EQ(gst_element_set_state(dec, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
        sink = gst_element_get_static_pad(dec, "sink");
        ASSERT_TRUE(gst_pad_send_event(sink, gst_event_new_stream_start("vpudec-test")));
    }
    void TearDown() override {
        if (dec) {
            gst_element_set_state(dec, GST_STATE_NULL);
            // Messages left on the bus hold the decoder, which holds the bus.
            gst_element_set_bus(dec, nullptr);
            gst_object_unref(sink);
            gst_object_unref(dec);
        }
        if (bus) gst_object_unref(bus);
    }
    bool send_caps(GstCaps *caps) {
        bool ok = gst_pad_send_event(sink, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        return ok;
    }
    bool send_caps(const char *text) { return send_caps(gst_caps_from_string(text)); }
    GstVpuDec *vpudec() { return GST_VPUDEC(dec); }

    GstElement *dec = nullptr;
    GstBus *bus = nullptr;
    GstPad *sink = nullptr;
};

// WMV 9 advanced and simple/main profile caps reach the open as codecs 9
// and 8; the stand-in decodes H.264 only, so both are refused.
TEST_F(Alone, WmvCapsOpenTheirCodecsAndAreRefused) {
    EXPECT_FALSE(send_caps("video/x-wmv, wmvversion=(int)3, format=(string)WVC1, width=(int)320, "
                           "height=(int)240"));
    EXPECT_EQ(vpudec()->open_params.codec, VPU_CODEC_VC1_AP);
    EXPECT_FALSE(send_caps("video/x-wmv, wmvversion=(int)3, width=(int)320, height=(int)240"));
    EXPECT_EQ(vpudec()->open_params.codec, VPU_CODEC_VC1);
    auto opens = vpu_requests(kOpen);
    ASSERT_EQ(opens.size(), 2u);
    for (const auto &o : opens) EXPECT_EQ(o[kFormat], 3);  // the driver's VC-1, both profiles
    EXPECT_EQ(vpudec()->context.handle, nullptr);
}

// Caps again while the decoder is open: the same caps change nothing,
// others are refused. Caps without "codec_data" keep none.
TEST_F(Alone, CapsAgainWhileOpen) {
    const char *h264 = "video/x-h264, stream-format=(string)avc, alignment=(string)au, "
                       "width=(int)640, height=(int)480, framerate=(fraction)0/1";
    ASSERT_TRUE(send_caps(h264));
    EXPECT_EQ(vpudec()->codec_data, nullptr);
    gint nu = 0;
    g_object_get(dec, "framerate-nu", &nu, nullptr);
    EXPECT_EQ(nu, 30);  // 0/1 leaves the options alone
    EXPECT_TRUE(send_caps(h264));
    EXPECT_FALSE(send_caps("video/x-h264, stream-format=(string)avc, alignment=(string)au, "
                           "width=(int)320, height=(int)240"));
    EXPECT_EQ(vpu_requests(kOpen).size(), 1u);
    EXPECT_EQ(vpudec()->open_params.picWidth, 640);
}

// The demuxer's caps of a stream, with its codec data (none when empty).
GstCaps *stream_caps(const vk::Stream &st, const std::vector<uint8_t> &codec_data) {
    GstBuffer *cd = codec_data.empty() ? gst_buffer_new()
                                       : gst_buffer_new_memdup(codec_data.data(), codec_data.size());
    GstCaps *caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc",
                                        "alignment", G_TYPE_STRING, "au", "width", G_TYPE_INT,
                                        st.width, "height", G_TYPE_INT, st.height, "codec_data",
                                        GST_TYPE_BUFFER, cd, nullptr);
    gst_buffer_unref(cd);
    return caps;
}

void hold_vpu(const std::string &root) {
    ASSERT_EQ(system(("mkdir -p '" + root + "/state'").c_str()), 0);
    ts::write_file(root + "/state/vpu_hold", "");
}

void expect_timeout_error(GstMessage *m) {
    ASSERT_NE(m, nullptr);
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(m, &err, &debug);
    EXPECT_TRUE(g_error_matches(err, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED));
    EXPECT_STREQ(err->message, "VPU decode timeout");
    EXPECT_NE(strstr(debug, "VPU decode timeout"), nullptr);
    g_error_free(err);
    g_free(debug);
    gst_message_unref(m);
}

// A VPU that stops answering while a frame decodes: the chain posts the
// time-out error and fails at once after the busy wait; the decoder is dead,
// so the flush at PAUSED to READY posts nothing more, and everything is
// released.
TEST_F(Alone, BusyWaitTimeOutKillsTheDecoder) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("quadrants.mp4"), &st));
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_pad_send_event(sink, gst_event_new_segment(&seg)));
    int no_delay = 0;  // the pictures are small: frames start at once
    ASSERT_EQ(VPU_DecConfig(vpudec()->context.handle, VPU_DEC_CFG_BUFFER_DELAY, &no_delay), VPU_DEC_OK);
    auto chain = [&](size_t i) {
        GstBuffer *b = gst_buffer_new_memdup(st.samples[i].data(), st.samples[i].size());
        GST_BUFFER_PTS(b) = i * GST_SECOND / 30;
        return gst_pad_chain(sink, b);
    };
    size_t next = 0;
    while (next < st.samples.size() && vpudec()->frames_out == 0) ASSERT_EQ(chain(next++), GST_FLOW_OK);
    ASSERT_GT(vpudec()->frames_out, 0u);

    hold_vpu(root.path);
    size_t polls = vpu_requests(VPU_REQ_IS_BUSY).size();
    // Input until a frame starts: that call fails.
    size_t starts = vpu_requests(VPU_REQ_DEC_START_FRAME).size();
    GstFlowReturn flow = GST_FLOW_OK;
    while (flow == GST_FLOW_OK && next < st.samples.size() &&
           vpu_requests(VPU_REQ_DEC_START_FRAME).size() == starts)
        flow = chain(next++);
    EXPECT_EQ(flow, GST_FLOW_ERROR);
    EXPECT_EQ(vpu_requests(VPU_REQ_IS_BUSY).size() - polls, 1000u);  // one busy wait, then no more
    EXPECT_EQ(vpu_requests(VPU_REQ_SW_RESET).size(), 1u);
    expect_timeout_error(pop_error(bus, 0));
    EXPECT_EQ(pop_error(bus, 0), nullptr);

    ASSERT_EQ(gst_element_set_state(dec, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(pop_error(bus, 0), nullptr);  // exactly one error
    EXPECT_EQ(vpu_requests(VPU_REQ_SW_RESET).size(), 1u);
    EXPECT_EQ(vpu_requests(kClose).size(), 1u);
    EXPECT_EQ(vpudec()->mem_list, nullptr);
    expect_vpu_memory_returned();
}

// A frame that never ends: the flush at PAUSED to READY times out, the VPU
// is reset, exactly one error is posted, and the decoder is still closed and
// every block freed. The frame is started straight through the driver, as
// the frame step does before its busy wait.
TEST_F(Alone, FlushTimeOutAtDeinit) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("quadrants.mp4"), &st));
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    VpuDecHandle h = vpudec()->context.handle;
    ASSERT_NE(h, nullptr);
    int no_delay = 0;  // frames start at once, however little is buffered
    ASSERT_EQ(VPU_DecConfig(h, VPU_DEC_CFG_BUFFER_DELAY, &no_delay), VPU_DEC_OK);

    // Decode through the element's open decoder until a frame is shown.
    std::vector<uint32_t> frame_mem;
    size_t next = 0;
    bool shown = false;
    auto step = [&]() {
        VpuDecInput in{};
        in.data = st.samples[next].data();
        in.length = (int)st.samples[next].size();
        in.codecData = st.codec_data.data();
        in.codecDataLength = (int)st.codec_data.size();
        unsigned bits = 0;
        ASSERT_EQ(VPU_DecDecodeBuf(h, &in, &bits), VPU_DEC_OK);
        if (bits & VPU_DEC_BUF_INIT_DONE) {
            VpuDecStreamInfo info{};
            ASSERT_EQ(VPU_DecGetInitialInfo(h, &info), VPU_DEC_OK);
            int w = info.picWidth, hgt = info.picHeight, n = info.minFrameCount + 2;
            std::vector<VpuFrameBufferDesc> fb(n);
            for (int i = 0; i < n; ++i) {
                uint32_t y = w * hgt, uv = y / 4;
                uint32_t p = phys_alloc(y + 2 * uv + y / 4, 4096);
                ASSERT_NE(p, 0u);
                frame_mem.push_back(p);
                fb[i].strideY = w;
                fb[i].strideC = w / 2;
                fb[i].physY = p;
                fb[i].physCb = p + y;
                fb[i].physCr = p + y + uv;
                fb[i].physMv = p + y + 2 * uv;
                fb[i].virtY = reinterpret_cast<unsigned char *>((uintptr_t)p);
                fb[i].virtCb = fb[i].virtY + y;
                fb[i].virtCr = fb[i].virtCb + uv;
                fb[i].virtMv = fb[i].virtCr + uv;
            }
            ASSERT_EQ(VPU_DecRegisterFrameBuffer(h, fb.data(), n), VPU_DEC_OK);
        }
        if (bits & (VPU_DEC_BUF_SHOW | VPU_DEC_BUF_SHOW_DAMAGED)) {
            VpuDecOutputFrame out{};
            ASSERT_EQ(VPU_DecGetOutputFrame(h, &out), VPU_DEC_OK);
            ASSERT_EQ(VPU_DecOutFrameDisplayed(h, out.frame), VPU_DEC_OK);
            shown = true;
        }
        if (bits & VPU_DEC_BUF_INPUT_TAKEN) ++next;
    };
    while (!shown && next < st.samples.size()) {
        step();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(shown);

    // From now on a started frame stays running: feed the ring until a frame starts.
    hold_vpu(root.path);
    vpu_dec_param_rec param{};
    int started = -1;
    while (started != 0 && next < st.samples.size()) {
        ASSERT_EQ(VpuFillData(h->handle, h, st.samples[next].data(), (int)st.samples[next].size(), 1, 0), 1);
        ++next;
        started = vpu_DecStartOneFrame(h->handle, &param);
    }
    ASSERT_EQ(started, 0);
    h->state = VPU_DEC_STATE_STARTFRAME;
    size_t waits = vpu_requests(VPU_REQ_WAIT_FOR_INT).size();

    ASSERT_EQ(gst_element_set_state(dec, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    auto wait_req = vpu_requests(VPU_REQ_WAIT_FOR_INT);
    ASSERT_EQ(wait_req.size(), waits + 2);  // two waits of 200 ms, no answer
    EXPECT_EQ(wait_req.back()[0], 200);
    EXPECT_EQ(vpu_requests(VPU_REQ_DEC_UPDATE_BITS).back()[1], 0);  // the end-of-stream update
    EXPECT_EQ(vpu_requests(VPU_REQ_SW_RESET).size(), 1u);

    expect_timeout_error(pop_error(bus, 0));
    EXPECT_EQ(pop_error(bus, 0), nullptr);

    EXPECT_EQ(vpudec()->context.handle, nullptr);
    EXPECT_EQ(vpudec()->mem_list, nullptr);
    EXPECT_EQ(vpudec()->codec_data, nullptr);
    EXPECT_EQ(vpu_requests(kClose).size(), 1u);
    expect_vpu_memory_returned();
    for (uint32_t p : frame_mem) phys_free(p);
}

// A capability query that fails after the open refuses the caps with the
// decoder closed again: the next caps open a decoder of their own.
TEST_F(Alone, FailedCapabilityQueryClosesTheDecoder) {
    const char *h264 = "video/x-h264, stream-format=(string)avc, alignment=(string)au, "
                       "width=(int)640, height=(int)480";
    capability_failure = VPU_DEC_ERR_FAILURE;
    EXPECT_FALSE(send_caps(h264));
    capability_failure = VPU_DEC_OK;
    EXPECT_EQ(vpudec()->context.handle, nullptr);
    EXPECT_EQ(vpudec()->out_spec.structure, nullptr);
    EXPECT_EQ(vpu_requests(kOpen).size(), 1u);
    EXPECT_EQ(vpu_requests(kClose).size(), 1u);

    ASSERT_TRUE(send_caps(h264));
    EXPECT_NE(vpudec()->context.handle, nullptr);
    ASSERT_EQ(gst_element_set_state(dec, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(vpu_requests(kOpen).size(), 2u);
    EXPECT_EQ(vpu_requests(kClose).size(), 2u);
}

// Within the size guard, the motion-vector area of many frames is more than
// an int holds: the start fails before anything is allocated (a wrapped size
// would give an area of 64 bytes for 53 frames of 81,037,120 bytes each).
TEST_F(Alone, MotionVectorAreaBeyondAnIntIsRefused) {
    GstVpuDec *d = vpudec();
    d->out_spec.structure = gst_structure_from_string("video/x-raw, format=(string)I420", nullptr);
    ASSERT_TRUE(gst_vpudec_check_and_set_output_spec(d, 16, 20259280));
    ASSERT_EQ(d->out_spec.mv_size, 81037120);
    size_t taken = vpu_requests(VPU_REQ_GET_PHY_MEM).size();
    VpudecMem *blocks = d->mem_list;
    EXPECT_FALSE(gst_vpudec_core_create_and_register_frames(d, 53));
    EXPECT_EQ(vpu_requests(VPU_REQ_GET_PHY_MEM).size(), taken);
    EXPECT_EQ(d->mem_list, blocks);
    EXPECT_EQ(d->frame_count, 0);
}

// The parent's READY to PAUSED fails after the core init (a sink pad that
// cannot be activated): the init is undone, so a later init loses nothing.
TEST_F(Core, FailedParentChangeUndoesTheInit) {
    GstElement *e = make_decoder();
    GstPad *sink = gst_element_get_static_pad(e, "sink");
    gst_pad_set_activatemode_function(sink, [](GstPad *, GstObject *, GstPadMode, gboolean active) -> gboolean {
        return !active;
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(GST_VPUDEC(e)->tsm, nullptr);
    EXPECT_EQ(GST_VPUDEC(e)->mem_list, nullptr);
    EXPECT_EQ(vpu_requests(VPU_REQ_GET_PHY_MEM).size(), 1u);
    EXPECT_EQ(vpu_requests(VPU_REQ_FREE_PHY_MEM).size(), 1u);

    gst_pad_set_activatemode_function(sink, nullptr);
    ASSERT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    expect_vpu_memory_returned();
    gst_object_unref(sink);
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
}

// Core init and deinit without a stream: the versions at every READY to
// PAUSED, a flush that the wrapper refuses, nothing closed, every block
// freed; with "profile" one total line per PAUSED to READY.
TEST_F(Core, LifecycleWithoutStream) {
    GstElement *e = make_decoder();
    g_object_set(e, "profile", TRUE, nullptr);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
        EXPECT_NE(GST_VPUDEC(e)->tsm, nullptr);
        EXPECT_NE(GST_VPUDEC(e)->mem_list, nullptr);
        ASSERT_EQ(gst_element_set_state(e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        EXPECT_EQ(GST_VPUDEC(e)->tsm, nullptr);
    }
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string versions =
        "\033[1;32mvpudec versions :)\n\033[0m"
        "\033[1;32m\tplugin: 3.0.5\n\033[0m"
        "\033[1;32m\twrapper: 1.0.28(VPUWRAPPER_ARM_LINUX Build on Jan 30 2019 16:55:38)\n\033[0m"
        "\033[1;32m\tvpulib: 1.0.0\n\033[0m"
        "\033[1;32m\tfirmware: 1.0.0.1\n\033[0m";
    size_t first = out.find(versions);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(versions, first + versions.size()), std::string::npos);
    size_t totals = 0;
    for (size_t at = 0; (at = out.find("total decode time ", at)) != std::string::npos; ++at) ++totals;
    EXPECT_EQ(totals, 2u);
    EXPECT_TRUE(vpu_requests(kClose).empty());
    EXPECT_TRUE(vpu_requests(VPU_REQ_SW_RESET).empty());
    expect_vpu_memory_returned();
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
}

// An arena too small for the wrapper's contiguous block: READY to PAUSED
// fails without a state change of the parent, after the version lines.
class SmallArena : public Core {
protected:
    void SetUp() override {
        setenv("TKSE_PHYS_MB", "4", 1);  // the wrapper's block 1 needs 5,236,736 bytes
        Core::SetUp();
    }
    void TearDown() override { unsetenv("TKSE_PHYS_MB"); }
};

TEST_F(SmallArena, PreallocationFailureFailsReadyToPaused) {
    GstElement *e = make_decoder();
    testing::internal::CaptureStdout();
    EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(e, &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_READY);
    EXPECT_NE(out.find("vpudec versions :)"), std::string::npos);
    EXPECT_NE(out.find("\tfirmware: 1.0.0.1"), std::string::npos);
    EXPECT_EQ(GST_VPUDEC(e)->mem_list, nullptr);
    EXPECT_EQ(GST_VPUDEC(e)->tsm, nullptr);
    EXPECT_EQ(vpu_requests(VPU_REQ_GET_PHY_MEM).size(), 1u);
    EXPECT_TRUE(vpu_requests(VPU_REQ_FREE_PHY_MEM).empty());
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
}

// "experimental-tsm" off keeps the normal scheme; a codec_data buffer of
// size 0 is none; the skip mode recorded before the caps is given to the
// decoder at the end of the set-up.
TEST_F(Alone, CapsSetUpTakesTheOptions) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("quadrants.mp4"), &st));
    g_object_set(dec, "experimental-tsm", FALSE, nullptr);
    vpudec()->drop_policy = VPU_DEC_SKIP_B;
    ASSERT_TRUE(send_caps(stream_caps(st, {})));
    EXPECT_FALSE(vpudec()->new_tsm);
    EXPECT_EQ(vpudec()->codec_data, nullptr);
    ASSERT_NE(vpudec()->context.handle, nullptr);
    EXPECT_EQ(vpudec()->context.handle->skipMode, 2);
    EXPECT_EQ(vpudec()->context.handle->skipCount, 1);
}

// After a time segment the first input buffer with a timestamp restarts the
// timestamp manager there; one without a timestamp only ends the wait.
TEST_F(Alone, SegmentResyncsAtTheFirstTimedBuffer) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("quadrants.mp4"), &st));
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    // Small inputs: the sequence search keeps them without decoding.
    auto chain = [&](GstClockTime pts) {
        GstBuffer *b = gst_buffer_new_allocate(nullptr, 64, nullptr);
        gst_buffer_memset(b, 0, 0x11, 64);
        GST_BUFFER_PTS(b) = pts;
        EXPECT_EQ(gst_pad_chain(sink, b), GST_FLOW_OK);
    };
    auto segment = [&] {
        GstSegment seg;
        gst_segment_init(&seg, GST_FORMAT_TIME);
        seg.start = 5 * GST_SECOND;
        ASSERT_TRUE(gst_pad_send_event(sink, gst_event_new_segment(&seg)));
        EXPECT_EQ(getTSManagerPosition(vpudec()->tsm), gint64(5 * GST_SECOND));
    };
    segment();
    chain(7 * GST_SECOND);
    EXPECT_FALSE(vpudec()->new_segment);
    EXPECT_EQ(getTSManagerPosition(vpudec()->tsm), gint64(7 * GST_SECOND));
    segment();
    chain(GST_CLOCK_TIME_NONE);
    EXPECT_FALSE(vpudec()->new_segment);
    chain(9 * GST_SECOND);
    EXPECT_EQ(getTSManagerPosition(vpudec()->tsm), gint64(5 * GST_SECOND));
}

// The PTS of every buffer the decoder pushes (dropped at its src pad); a
// hook runs after each.
struct PushProbe {
    explicit PushProbe(GstElement *dec, std::function<void(size_t)> hook = nullptr)
        : src(gst_element_get_static_pad(dec, "src")), on_push(std::move(hook)) {
        id = gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER,
                               +[](GstPad *, GstPadProbeInfo *info, gpointer p) {
                                   auto *self = static_cast<PushProbe *>(p);
                                   self->pts.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
                                   if (self->on_push) self->on_push(self->pts.size());
                                   return GST_PAD_PROBE_DROP;
                               },
                               this, nullptr);
    }
    ~PushProbe() {
        gst_pad_remove_probe(src, id);
        gst_object_unref(src);
    }
    GstPad *src;
    gulong id;
    std::function<void(size_t)> on_push;
    std::vector<GstClockTime> pts;
};

constexpr GstClockTime kFrame = 33333333;

// Chains the first n samples, stamped a frame apart in decode order.
void chain_samples(GstPad *sink, const vk::Stream &st, int n) {
    for (int k = 0; k < n; ++k) {
        GstBuffer *b = gst_buffer_new_memdup(st.samples[k].data(), st.samples[k].size());
        GST_BUFFER_PTS(b) = k * kFrame;
        EXPECT_EQ(gst_pad_chain(sink, b), GST_FLOW_OK);
    }
}

// The first frame of a stream comes out with the buffer that holds it (here
// with the next unit, which ends it for the VPU), without waiting for the
// buffer delay's worth of input.
TEST_F(Alone, FirstFrameComesOutAtOnce) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("v360_num_3s.mp4"), &st));
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    PushProbe probe(dec);
    std::vector<uint8_t> two = st.samples[0];
    two.insert(two.end(), st.samples[1].begin(), st.samples[1].end());
    EXPECT_EQ(gst_pad_chain(sink, gst_buffer_new_memdup(two.data(), two.size())), GST_FLOW_OK);
    EXPECT_EQ(probe.pts.size(), 1u);
    EXPECT_FALSE(vpudec()->first_frame_pending);
}

// With "low-latency", once a frame has started, the decoder goes on with no
// input while frames come: the VPU decodes what it holds instead of one
// frame per buffer.
TEST_F(Alone, LowLatencyDecodesWhatIsBuffered) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("v360_num_3s.mp4"), &st));
    size_t pushes[2] = {};
    for (gboolean low : {gboolean(FALSE), gboolean(TRUE)}) {
        SCOPED_TRACE(low);
        g_object_set(dec, "low-latency", low, nullptr);
        ASSERT_EQ(gst_element_set_state(dec, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        ASSERT_EQ(gst_element_set_state(dec, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
        ASSERT_TRUE(gst_pad_send_event(sink, gst_event_new_stream_start("vpudec-test")));
        ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
        PushProbe probe(dec);
        chain_samples(sink, st, 30);
        pushes[low] = probe.pts.size();
    }
    EXPECT_LT(pushes[0], 10u);  // the first frame, then one a buffer once 64 KiB are in
    EXPECT_GT(pushes[1], pushes[0] + 10);
}

// A frame the VPU skipped consumes one timestamp: here a skip reported with
// the second frame out (field-skip reporting set by hand at the first).
TEST_F(Alone, SkippedFrameConsumesATimestamp) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("v360_num_3s.mp4"), &st));
    g_object_set(dec, "experimental-tsm", FALSE, nullptr);
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    VpuDecContext *ctx = vpudec()->context.handle;
    PushProbe probe(dec, [ctx](size_t n) {
        if (n == 1) ctx->fieldSkip = ctx->pendingSkips = 1;
    });
    chain_samples(sink, st, 40);
    ASSERT_GE(probe.pts.size(), 4u);
    EXPECT_EQ(probe.pts[0], 0u);
    EXPECT_EQ(probe.pts[1], kFrame);
    EXPECT_EQ(probe.pts[2], 3 * kFrame);  // the skip took 2 x kFrame
    EXPECT_EQ(probe.pts[3], 4 * kFrame);
}

// Frames the VPU drops (skip mode B from the set-up on) consume their
// timestamps: the frames out leave gaps where the B frames were.
TEST_F(Alone, DroppedFramesConsumeTheirTimestamps) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("v360_num_3s.mp4"), &st));
    g_object_set(dec, "experimental-tsm", FALSE, nullptr);
    vpudec()->drop_policy = VPU_DEC_SKIP_B;
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    PushProbe probe(dec);
    chain_samples(sink, st, 60);
    ASSERT_GE(probe.pts.size(), 4u);
    GstClockTime widest = 0;
    for (size_t i = 1; i < probe.pts.size(); ++i) widest = std::max(widest, probe.pts[i] - probe.pts[i - 1]);
    EXPECT_GE(widest, 2 * kFrame);
}

// A stream entered at a P frame: the frames shown before the next key frame
// are damaged and withheld; from the key frame on every frame is pushed.
TEST_F(Alone, DamagedFramesAreWithheldUntilAKeyFrame) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("v360_num_3s.mp4"), &st));
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    vpudec()->context.handle->keyWait = 0;  // no skip to the first key frame
    st.samples.erase(st.samples.begin());   // the key frames are samples 15, 30, ...
    PushProbe probe(dec);
    chain_samples(sink, st, 60);
    EXPECT_EQ(vpudec()->frames_out - vpudec()->frames_shown, 14u);  // samples 1 to 14
    EXPECT_EQ(probe.pts.size(), vpudec()->frames_shown);
    EXPECT_GT(vpudec()->frames_shown, 20u);
}

bool send_segment(GstPad *sink, GstClockTime start, GstClockTime time) {
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    seg.start = start;
    seg.time = time;
    return gst_pad_send_event(sink, gst_event_new_segment(&seg));
}

// In seek mode the key frame that a seek's data starts with is shown also
// when the segment starts after it (a fragmented file's demuxer starts it at
// the target): the segment sent on starts at that frame, its stream time
// moved back alike, so the sink neither clips the frame nor waits for it.
TEST_F(Alone, SeekModeShowsTheKeyFrameBeforeTheSegment) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("v360_num_3s.mp4"), &st));
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    ASSERT_TRUE(send_segment(sink, 10 * kFrame, 5 * GST_SECOND + 10 * kFrame));  // key frames 0, 15
    g_object_set(dec, "seek_mode", 1, nullptr);
    seek_on = 1;  // as the seek left it
    PushProbe probe(dec);
    chain_samples(sink, st, 45);
    g_object_set(dec, "seek_mode", 0, nullptr);
    seek_on = 0;
    ASSERT_EQ(probe.pts.size(), 1u);
    EXPECT_EQ(probe.pts[0], 0u);
    GstEvent *sent = gst_pad_get_sticky_event(probe.src, GST_EVENT_SEGMENT, 0);
    ASSERT_NE(sent, nullptr);
    const GstSegment *seg = nullptr;
    gst_event_parse_segment(sent, &seg);
    EXPECT_EQ(seg->start, 0u);
    EXPECT_EQ(seg->time, 5 * GST_SECOND);
    gst_event_unref(sent);
}

// A key frame of the old position that comes out between a seek and its
// flush takes the seek's arming; the flush arms the seek mode again, so that
// the new position shows its key frame.
TEST_F(Alone, SeekModeIsArmedAgainByTheFlush) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("v360_num_3s.mp4"), &st));
    ASSERT_TRUE(send_caps(stream_caps(st, st.codec_data)));
    ASSERT_TRUE(send_segment(sink, 0, 0));
    g_object_set(dec, "seek_mode", 1, nullptr);
    seek_on = 0;
    PushProbe probe(dec);
    gst_pad_send_event(probe.src, gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                                                     GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, 0));
    chain_samples(sink, st, 30);
    const size_t before_flush = probe.pts.size();
    gst_pad_send_event(sink, gst_event_new_flush_start());  // nothing downstream takes them
    gst_pad_send_event(sink, gst_event_new_flush_stop(TRUE));
    ASSERT_TRUE(send_segment(sink, 0, 0));
    chain_samples(sink, st, 30);
    g_object_set(dec, "seek_mode", 0, nullptr);
    seek_on = 0;
    EXPECT_EQ(before_flush, 1u);
    ASSERT_EQ(probe.pts.size(), 2u);
    EXPECT_EQ(probe.pts[1], 0u);
}

}  // namespace

namespace {

// Each row of the codec table opens its own codec number.
TEST_F(Alone, EachCodecRowOpensItsCodec) {
    struct Row {
        const char *caps;
        int codec;
    };
    // H.264 last: it is the one codec the stand-in opens.
    const Row rows[] = {
        {"video/mpeg, mpegversion=(int)4", VPU_CODEC_MPEG4},
        {"video/x-h263", VPU_CODEC_H263},
        {"video/mpeg, systemstream=(boolean)false, mpegversion=(int)1", VPU_CODEC_MPEG2},
        {"video/mpeg, systemstream=(boolean)false, mpegversion=(int)2", VPU_CODEC_MPEG2},
        {"video/x-xvid", VPU_CODEC_XVID},
        {"video/x-vp8", VPU_CODEC_VP8},
        {"image/jpeg", VPU_CODEC_JPEG},
        {"video/x-h264, stream-format=(string)avc, alignment=(string)au", VPU_CODEC_H264},
    };
    for (const Row &r : rows) {
        vpudec()->open_params.codec = -1;
        send_caps((std::string(r.caps) + ", width=(int)320, height=(int)240").c_str());
        EXPECT_EQ(vpudec()->open_params.codec, r.codec) << r.caps;
    }
    EXPECT_EQ(vpu_requests(kOpen).size(), std::size(rows));
}

// The total at PAUSED to READY as hours, minutes, seconds and nanoseconds.
TEST_F(Core, ProfileTotalFormat) {
    GstElement *e = make_decoder();
    g_object_set(e, "profile", TRUE, nullptr);
    ASSERT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    GST_VPUDEC(e)->decode_time = (61 * 3600 + 60 + 1) * GST_SECOND;  // deinit adds well under 1 s
    testing::internal::CaptureStdout();
    ASSERT_EQ(gst_element_set_state(e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("total decode time 61:01:01.", 0), 0u) << out;
    EXPECT_EQ(out.size(), strlen("total decode time 61:01:01.000000000\n")) << out;
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
}

// "output-format" selects the formats offered to a downstream that takes
// all five (auto: downstream's first).
TEST_F(Core, OutputFormatSelectsTheOfferedFormats) {
    const char *const want[] = {"YV12", "I420", "YV12", "NV12", "TNVP", "TNVF"};
    for (int fmt = 0; fmt < int(std::size(want)); fmt++) {
        Pipeline p(demux_to("quadrants.mp4", " ! capsfilter caps=\"video/x-raw, "
                                             "format={YV12,I420,NV12,TNVP,TNVF}, "
                                             "width=[1,4096]\" ! fakesink"));
        g_object_set(p.dec, "output-format", fmt, nullptr);
        gst_element_set_state(p.pipe, GST_STATE_PAUSED);
        for (int i = 0; i < 2000 && !p.vpudec()->out_spec.structure; i++) g_usleep(10000);
        EXPECT_STREQ(output_format(p.vpudec()), want[fmt]) << fmt;
    }
}

}  // namespace
