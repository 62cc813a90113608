// Rules of the decoder element checked on its own functions: what a frame
// output decides, which frames go back to the VPU, what reaches the VPU from
// QoS events, the src caps and the frame layouts of a stream start, and the
// buffers a downstream pool lends. The decoder record is the wrapper's, set
// up by hand (its driver instance is refused by the stand-in).
#include <gst/video/video.h>
#include <stdlib.h>

#include <deque>
#include <functional>

#include "isink/hwbuf.h"
#include "vpu_dec_context.h"
#include "vpudec_fixture.h"

namespace {

// ---- A pool whose buffers the test makes, one per acquire; FLOW_ERROR
// once none is left.
struct TestPool {
    GstBufferPool parent;
    std::deque<GstBuffer *> *lend;
};
struct TestPoolClass {
    GstBufferPoolClass parent;
};
GType test_pool_get_type();
G_DEFINE_TYPE(TestPool, test_pool, GST_TYPE_BUFFER_POOL)

GstFlowReturn test_pool_acquire(GstBufferPool *pool, GstBuffer **buf, GstBufferPoolAcquireParams *) {
    auto *p = reinterpret_cast<TestPool *>(pool);
    if (!p->lend || p->lend->empty()) return GST_FLOW_ERROR;
    *buf = p->lend->front();
    p->lend->pop_front();
    return GST_FLOW_OK;
}
void test_pool_release(GstBufferPool *, GstBuffer *buf) { gst_buffer_unref(buf); }
gboolean test_pool_start(GstBufferPool *) { return TRUE; }
void test_pool_class_init(TestPoolClass *k) {
    GstBufferPoolClass *c = GST_BUFFER_POOL_CLASS(k);
    c->acquire_buffer = test_pool_acquire;
    c->release_buffer = test_pool_release;
    c->start = test_pool_start;
    c->stop = test_pool_start;
}
void test_pool_init(TestPool *) {}

// A test name from a case's name: every other character an underscore.
struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P> &info) const {
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch)) ch = '_';
        return n;
    }
};

// ---- The decoder with its src pad linked to a pad of the test.
class Rules : public VpudecTest {
protected:
    void SetUp() override {
        VpudecTest::SetUp();
        elem = make_decoder();
        d = GST_VPUDEC(elem);
        // A template of ANY: the pad accepts new caps after its first.
        GstPadTemplate *any = gst_pad_template_new("peer", GST_PAD_SINK, GST_PAD_ALWAYS, GST_CAPS_ANY);
        peer = gst_pad_new_from_template(any, "peer");
        gst_object_unref(any);
        g_object_set_data(G_OBJECT(peer), "rules", this);
        gst_pad_set_chain_function(peer, +[](GstPad *p, GstObject *, GstBuffer *b) {
            static_cast<Rules *>(g_object_get_data(G_OBJECT(p), "rules"))->pushed.push_back(b);
            return GST_FLOW_OK;
        });
        gst_pad_set_query_function(peer, +[](GstPad *p, GstObject *o, GstQuery *q) -> gboolean {
            auto *self = static_cast<Rules *>(g_object_get_data(G_OBJECT(p), "rules"));
            if (GST_QUERY_TYPE(q) == GST_QUERY_ALLOCATION && self->pool) {
                gst_query_add_allocation_pool(q, self->pool, 0, 0, 0);
                return TRUE;
            }
            return gst_pad_query_default(p, o, q);
        });
        ASSERT_EQ(gst_pad_link(d->srcpad, peer), GST_PAD_LINK_OK);
        gst_pad_set_active(peer, TRUE);
        gst_pad_set_active(d->srcpad, TRUE);
        ctx_mem.assign((sizeof(VpuDecContext) + 7) / 8, 0);
        ctx()->state = VPU_DEC_STATE_DEC;
        d->context.handle = ctx();
        d->out_spec.width_align = d->out_spec.height_align = 16;
        d->out_spec.buf_align = 1;
    }
    void TearDown() override {
        d->context.handle = nullptr;
        gst_vpudec_release_frames(d);
        vpudec_free_memories(d);
        if (d->out_spec.structure) gst_structure_free(d->out_spec.structure);
        d->out_spec.structure = nullptr;
        if (d->tsm) destroyTSManager(d->tsm);
        d->tsm = nullptr;
        for (GstBuffer *b : pushed) gst_buffer_unref(b);
        for (GstBuffer *b : lend) gst_buffer_unref(b);
        gst_pad_set_active(d->srcpad, FALSE);
        gst_pad_set_active(peer, FALSE);
        gst_pad_unlink(d->srcpad, peer);
        gst_object_unref(peer);
        gst_object_unref(elem);
        if (pool) gst_object_unref(pool);
    }
    VpuDecContext *ctx() { return reinterpret_cast<VpuDecContext *>(ctx_mem.data()); }
    void set_format(const char *format) {
        if (d->out_spec.structure) gst_structure_free(d->out_spec.structure);
        d->out_spec.structure = gst_structure_new("video/x-raw", "format", G_TYPE_STRING, format, nullptr);
    }
    // A table of n frames whose descriptors are the record's, all in the
    // display queue (handed out), serials 1..n.
    void queue_frames(int n) {
        d->frames = g_new0(VpudecFrame, n);
        d->frame_count = n;
        ctx()->frameCount = n;
        for (int i = 0; i < n; ++i) {
            d->frames[i] = VpudecFrame{gst_buffer_new_allocate(nullptr, 16, nullptr), &ctx()->frames[i], i,
                                       nullptr, i + 1};
            ctx()->dispState[i] = VPU_DISP_OUT;
        }
        d->display_serial = n;
        d->queued_frames = n;
    }
    GstCaps *src_caps() { return gst_pad_get_current_caps(d->srcpad); }

    GstElement *elem = nullptr;
    GstVpuDec *d = nullptr;
    GstPad *peer = nullptr;
    GstBufferPool *pool = nullptr;
    std::deque<GstBuffer *> lend;
    std::vector<GstBuffer *> pushed;
    std::vector<uint64_t> ctx_mem;
};

// The check gives back the frames whose buffers downstream has let go,
// except the frame queued last; a flush gives back every one.
TEST_F(Rules, FramesGoBackAtTheCheckAndAtAFlush) {
    queue_frames(4);
    d->frames[2].vpu_frame = nullptr;  // with the VPU
    ctx()->dispState[2] = VPU_DISP_FREE;
    GstBuffer *held = gst_buffer_ref(d->frames[1].buffer);  // still shown downstream
    gst_vpudec_core_check_display_queue(d);
    EXPECT_EQ(d->frames[0].vpu_frame, nullptr);
    EXPECT_EQ(ctx()->dispState[0], VPU_DISP_FREE);
    EXPECT_NE(d->frames[1].vpu_frame, nullptr);
    EXPECT_NE(d->frames[3].vpu_frame, nullptr);  // the newest, though writable
    EXPECT_EQ(ctx()->dispState[3], VPU_DISP_OUT);
    EXPECT_EQ(d->queued_frames, 3);

    d->first_frame_pending = FALSE;
    EXPECT_TRUE(gst_vpudec_sink_event(d->sinkpad, GST_OBJECT(d), gst_event_new_flush_stop(TRUE)));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d->frames[i].vpu_frame, nullptr) << i;
        EXPECT_EQ(ctx()->dispState[i], VPU_DISP_FREE) << i;
    }
    EXPECT_EQ(d->queued_frames, 0);
    EXPECT_TRUE(d->first_frame_pending);
    gst_buffer_unref(held);
}

// A QoS level that changes the skip mode gives it to the VPU.
TEST_F(Rules, QosSkipModeReachesTheVpu) {
    auto qos = [&](GstClockTimeDiff late) {
        gst_vpudec_src_event(d->srcpad, GST_OBJECT(d),
                             gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 1.0, late, 10 * GST_SECOND));
    };
    qos(3 * GST_SECOND);
    EXPECT_EQ(ctx()->skipMode, 2);
    EXPECT_EQ(ctx()->skipCount, 1);
    qos(-GST_SECOND);
    EXPECT_EQ(ctx()->skipMode, 0);
    EXPECT_EQ(ctx()->skipCount, 0);
}

struct ShowCase {
    const char *name;
    gint32 damaged;
    guint32 drop_level;
    guint64 frames_out;  // before the frame
    gint32 seek_mode, seek_on;
    gint pic_type;
    bool pushed;
    gint32 seek_on_after;
};

const ShowCase kShows[] = {
    {"plain", 0, 0, 0, 0, 0, VPU_PIC_P, true, 0},
    {"damaged first", 1, 0, 0, 0, 0, VPU_PIC_P, false, 0},
    {"damaged 30th", 30, 0, 0, 0, 0, VPU_PIC_I, false, 0},
    {"damaged 31st", 31, 0, 0, 0, 0, VPU_PIC_P, true, 0},
    {"level 7, 8th out", 0, 7, 7, 0, 0, VPU_PIC_I, false, 0},
    {"level 7, 9th out", 0, 7, 8, 0, 0, VPU_PIC_P, true, 0},
    {"level 0x203, 4th out", 0, 0x203, 3, 0, 0, VPU_PIC_P, false, 0},
    {"level 0x200", 0, 0x200, 7, 0, 0, VPU_PIC_P, true, 0},
    {"seek mode, not armed", 0, 0, 0, 1, 0, VPU_PIC_IDR, false, 0},
    {"seek mode, P", 0, 0, 0, 1, 1, VPU_PIC_P, false, 1},
    {"seek mode, B", 0, 0, 0, 1, 1, VPU_PIC_B, false, 1},
    {"seek mode, I", 0, 0, 0, 1, 1, VPU_PIC_I, true, 0},
    {"seek mode, IDR", 0, 0, 0, 1, 1, VPU_PIC_IDR, true, 0},
    {"seek mode, damaged I", 3, 0, 0, 1, 1, VPU_PIC_I, false, 1},
    {"seek mode, I as the 8th at level 7", 0, 7, 7, 1, 1, VPU_PIC_I, true, 0},
    {"seek off keeps seek_on", 0, 0, 0, 0, 1, VPU_PIC_I, true, 1},
};

void PrintTo(const ShowCase &c, std::ostream *os) { *os << c.name; }

class ShowFrame : public Rules, public ::testing::WithParamInterface<ShowCase> {};

// Withheld: damaged frames up to the 30th in a row, every QoS-masked frame
// out (outside seek mode), and in seek mode all but the first I or IDR
// frame after a seek. A withheld frame consumes one timestamp; a pushed one
// is stamped and clears the first-frame mark.
TEST_P(ShowFrame, Decides) {
    const ShowCase &c = GetParam();
    d->tsm = createTSManager(16);
    TSManagerReceive(d->tsm, 100 * GST_MSECOND);
    TSManagerReceive(d->tsm, 200 * GST_MSECOND);
    queue_frames(1);
    d->damaged_count = c.damaged;
    d->drop_level = c.drop_level;
    d->frames_out = c.frames_out;
    d->first_frame_pending = TRUE;
    seek_mode_enable = c.seek_mode;
    seek_on = c.seek_on;
    EXPECT_EQ(gst_vpudec_show_frame(d, &d->frames[0], d->frames[0].vpu_frame, c.pic_type), GST_FLOW_OK);
    const gint32 seek_on_after = seek_on;
    seek_mode_enable = seek_on = 0;
    EXPECT_EQ(d->frames_out, c.frames_out + 1);
    EXPECT_EQ(seek_on_after, c.seek_on_after);
    ASSERT_EQ(pushed.size(), c.pushed ? 1u : 0u);
    EXPECT_EQ(d->first_frame_pending, !c.pushed);
    EXPECT_EQ(d->frames_shown, c.pushed ? 1u : 0u);
    if (c.pushed) {
        EXPECT_EQ(pushed[0], d->frames[0].buffer);
        EXPECT_EQ(GST_BUFFER_PTS(pushed[0]), 100 * GST_MSECOND);
    } else {
        EXPECT_EQ(TSManagerSend(d->tsm), gint64(200 * GST_MSECOND));
    }
    EXPECT_NE(d->frames[0].vpu_frame, nullptr);  // in the display queue either way
}

INSTANTIATE_TEST_SUITE_P(Vpudec, ShowFrame, ::testing::ValuesIn(kShows), CaseName());

struct GeometryCase {
    const char *name;
    int width, height, left, top, right, bottom, interlace, address_align;
    guint32 aspect;
    // src caps
    int caps_w, caps_h, crop_l, crop_t, crop_r, crop_b, par_n, par_d, alignment;
};

const GeometryCase kGeometries[] = {
    {"1080p", 1920, 1088, 0, 0, 1920, 1080, 0, 1, 65536, 1920, 1088, 0, 0, 0, 8, 1, 1, 1},
    {"interlaced 1080", 1920, 1080, 0, 0, 1920, 1080, 1, 1, 65536, 1920, 1088, 0, 0, 0, 8, 1, 1, 1},
    {"interlaced 1088", 1920, 1088, 0, 0, 1920, 1080, 1, 1, 65536, 1920, 1088, 0, 0, 0, 8, 1, 1, 1},
    {"interlaced 720", 1280, 720, 0, 0, 1280, 720, 1, 1, 65536, 1280, 736, 0, 0, 0, 16, 1, 1, 1},
    {"progressive 720", 1280, 720, 0, 0, 1280, 720, 0, 1, 65536, 1280, 720, 0, 0, 0, 0, 1, 1, 1},
    {"progressive 1080", 1920, 1080, 0, 0, 1920, 1080, 0, 1, 65536, 1920, 1088, 0, 0, 0, 8, 1, 1, 1},
    {"crop on every side", 720, 576, 8, 4, 710, 570, 0, 1, 87381, 720, 576, 8, 4, 10, 6, 87381, 65536, 1},
    {"no aspect", 640, 480, 0, 0, 640, 480, 0, 1, 0, 640, 480, 0, 0, 0, 0, 0, 1, 1},
    {"2:1 and a tiled address alignment", 640, 480, 0, 0, 640, 480, 0, 4096, 131072, 640, 480, 0, 0,
     0, 0, 2, 1, 4096},
};

void PrintTo(const GeometryCase &c, std::ostream *os) { *os << c.name; }

class Geometry : public Rules, public ::testing::WithParamInterface<GeometryCase> {};

// The src caps of a stream start: the padded frame, its crop, the pixel
// aspect, the frame count, the frame rate and the address alignment.
TEST_P(Geometry, SrcCaps) {
    const GeometryCase &c = GetParam();
    set_format("NV12");
    VpuDecStreamInfo &si = d->stream_info;
    si.picWidth = c.width;
    si.picHeight = c.height;
    si.cropLeft = c.left;
    si.cropTop = c.top;
    si.cropRight = c.right;
    si.cropBottom = c.bottom;
    si.interlace = c.interlace;
    si.addressAlign = c.address_align;
    si.sampleAspect = c.aspect;
    d->options.framerate_nu = 25;
    d->options.framerate_de = 2;
    ASSERT_TRUE(gst_vpudec_set_downstream_pad(d, 9));
    GstCaps *caps = src_caps();
    ASSERT_NE(caps, nullptr);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    int v = -1, n = -1, dd = -1;
    auto get = [&](const char *f) {
        v = -1;
        EXPECT_TRUE(gst_structure_get_int(s, f, &v)) << f;
        return v;
    };
    EXPECT_STREQ(gst_structure_get_string(s, "format"), "NV12");
    EXPECT_EQ(get("width"), c.caps_w);
    EXPECT_EQ(get("height"), c.caps_h);
    EXPECT_EQ(get("crop-left"), c.crop_l);
    EXPECT_EQ(get("crop-top"), c.crop_t);
    EXPECT_EQ(get("crop-right"), c.crop_r);
    EXPECT_EQ(get("crop-bottom"), c.crop_b);
    EXPECT_EQ(get("num-buffers-required"), 9);
    EXPECT_EQ(get("alignment"), c.alignment);
    ASSERT_TRUE(gst_structure_get_fraction(s, "pixel-aspect-ratio", &n, &dd));
    EXPECT_EQ(n, c.par_n);
    EXPECT_EQ(dd, c.par_d);
    EXPECT_EQ(d->out_spec.par_n, c.par_n);  // unreduced: the caps reduce a fraction
    EXPECT_EQ(d->out_spec.par_d, c.par_d);
    ASSERT_TRUE(gst_structure_get_fraction(s, "framerate", &n, &dd));
    EXPECT_EQ(n, 25);
    EXPECT_EQ(dd, 2);
    gst_caps_unref(caps);
}

INSTANTIATE_TEST_SUITE_P(Vpudec, Geometry, ::testing::ValuesIn(kGeometries), CaseName());

struct LayoutCase {
    const char *name;
    const char *format;  // null: JPEG
    int jpeg_source;
    int w, h, buf_align;
    bool ok;
    const char *format_after;
    int frame_size, y, uv, mv;
    // plane offsets from the frame's start; -1: not set
    long cb, cr, y_bottom, c_bottom;
};

const LayoutCase kLayouts[] = {
    {"NV12 1080p", "NV12", 0, 1920, 1088, 1, true, "NV12", 3133440, 2088960, 522240, 522240, 2088960,
     2611200, -1, -1},
    {"I420", "I420", 0, 640, 480, 1, true, "I420", 460800, 307200, 76800, 76800, 307200, 384000, -1, -1},
    {"YV12: Cr first", "YV12", 0, 640, 480, 1, true, "YV12", 460800, 307200, 76800, 76800, 384000,
     307200, -1, -1},
    {"TNVF 720p, 4096", "TNVF", 0, 1280, 720, 4096, true, "TNVF", 1392640, 462848, 233472, 230400,
     462848, -1, 696320, 1159168},
    {"NV12 aligned up", "NV12", 0, 1280, 720, 4096, true, "NV12", 1388544, 921600, 233472, 230400,
     921600, 1155072, -1, -1},
    {"JPEG 4:2:0", nullptr, 0, 640, 480, 1, true, "I420", 460800, 307200, 76800, 0, 307200, 384000, -1, -1},
    {"JPEG 4:2:2", nullptr, 1, 640, 480, 1, true, "Y42B", 614400, 307200, 153600, 0, 307200, 460800, -1,
     -1},
    {"JPEG 4:4:4", nullptr, 3, 640, 480, 1, true, "Y444", 921600, 307200, 307200, 0, 307200, 614400, -1,
     -1},
    {"JPEG grey", nullptr, 4, 640, 480, 1, true, "GRAY8", 307200, 307200, 0, 0, 307200, 307200, -1, -1},
    {"JPEG 4:2:2 vertical", nullptr, 2, 640, 480, 1, false, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class Layout : public Rules, public ::testing::WithParamInterface<LayoutCase> {};

// Plane sizes by output format (JPEG: by the picture's source format) and
// where each plane of a frame lies.
TEST_P(Layout, PlanesOfAFrame) {
    const LayoutCase &c = GetParam();
    if (c.format) {
        set_format(c.format);
    } else {
        d->open_params.codec = VPU_CODEC_JPEG;
        d->stream_info.jpegSourceFormat = c.jpeg_source;
    }
    d->out_spec.buf_align = c.buf_align;
    ASSERT_EQ(gst_vpudec_check_and_set_output_spec(d, c.w, c.h), c.ok);
    if (!c.ok) return;
    const VpudecOutSpec &spec = d->out_spec;
    EXPECT_STREQ(gst_structure_get_string(spec.structure, "format"), c.format_after);
    EXPECT_EQ(spec.frame_size, c.frame_size);
    EXPECT_EQ(spec.y_size, c.y);
    EXPECT_EQ(spec.uv_size, c.uv);
    EXPECT_EQ(spec.mv_size, c.mv);
    d->out_spec.width = c.w;
    VpuFrameBufferDesc desc{};
    const guint32 P = 0x1000000;
    guint8 *V = reinterpret_cast<guint8 *>(guintptr(0x2000000));
    gst_vpudec_assign_frame_pointers(&spec, &desc, {P, V}, {0x3000000, V + 0x1000000});
    auto at = [&](guint32 phys, guint8 *virt) {
        if (!phys) {
            EXPECT_EQ(virt, nullptr);
            return -1L;
        }
        EXPECT_EQ(long(virt - V), long(phys - P));
        return long(phys - P);
    };
    EXPECT_EQ(desc.strideY, c.w);
    EXPECT_EQ(desc.strideC, c.w / 2);
    EXPECT_EQ(at(desc.physY, desc.virtY), 0);
    EXPECT_EQ(at(desc.physCb, desc.virtCb), c.cb);
    EXPECT_EQ(at(desc.physCr, desc.virtCr), c.cr);
    EXPECT_EQ(at(desc.physYBottom, desc.virtYBottom), c.y_bottom);
    EXPECT_EQ(at(desc.physCBottom, desc.virtCBottom), c.c_bottom);
    EXPECT_EQ(desc.physMv, 0x3000000u);
}

INSTANTIATE_TEST_SUITE_P(Vpudec, Layout, ::testing::ValuesIn(kLayouts), CaseName());

// What the pool lends: marked by a GstBufMeta, or only by the flag of a
// physical address in the offset; unmarked; misaligned.
enum class Lent { Meta, Flag, Plain, Misaligned };

struct PoolCase {
    const char *name;
    std::vector<Lent> lent;
    int taken;  // frames that are the pool's
};

const PoolCase kPools[] = {
    {"two, then refused", {Lent::Meta, Lent::Meta}, 2},
    {"marked only by the flag", {Lent::Flag, Lent::Meta}, 2},
    {"unmarked", {Lent::Plain, Lent::Meta}, 0},
    {"misaligned", {Lent::Meta, Lent::Misaligned, Lent::Meta}, 1},
};

void PrintTo(const PoolCase &c, std::ostream *os) { *os << c.name; }

class Pool : public Rules, public ::testing::WithParamInterface<PoolCase> {};

// Frames from downstream as long as they suit, the rest the decoder's own
// from VPU memory; all registered together, each with its physical address.
// The frame count is the stream's minimum plus "frame-plus"; the timestamp
// manager takes the frame rate.
TEST_P(Pool, LendsFrames) {
    const PoolCase &c = GetParam();
    pool = GST_BUFFER_POOL(g_object_new(test_pool_get_type(), nullptr));
    reinterpret_cast<TestPool *>(pool)->lend = &lend;
    set_format("NV12");
    VpuDecStreamInfo &si = d->stream_info;
    si.picWidth = si.cropRight = 64;
    si.picHeight = si.cropBottom = 64;
    si.minFrameCount = 2;
    si.addressAlign = 256;
    d->options.frame_plus = 3;
    ctx()->state = VPU_DEC_STATE_REGFRAME;
    const gsize size = 64 * 64 * 3 / 2;
    std::vector<guint32> phys;
    for (size_t i = 0; i < c.lent.size(); ++i) {
        guint8 *mem = static_cast<guint8 *>(aligned_alloc(256, 2 * size));
        guint8 *data = c.lent[i] == Lent::Misaligned ? mem + 16 : mem;
        phys.push_back(0x7000000 + 0x10000 * guint32(i));
        GstBuffer *b;
        if (c.lent[i] == Lent::Meta || c.lent[i] == Lent::Misaligned) {
            GstBufMeta *meta = gst_buffer_meta_new();
            meta->physical_address = phys.back();
            meta->private_data = mem;
            b = gst_buffer_new_buf_meta_wrapped(data, size, size, meta, +[](gpointer m) {
                free(static_cast<GstBufMeta *>(m)->private_data);
                gst_buffer_meta_free(static_cast<GstBufMeta *>(m));
            });
        } else {
            b = gst_buffer_new_wrapped_full(GstMemoryFlags(0), data, size, 0, size, mem, free);
            GST_BUFFER_OFFSET(b) = phys.back();
            if (c.lent[i] == Lent::Flag) GST_BUFFER_FLAG_SET(b, GST_VIDEO_BUFFER_FLAG_LAST);
        }
        lend.push_back(b);
    }

    d->tsm = createTSManager(16);
    d->options.framerate_nu = 25;
    d->options.framerate_de = 1;
    gst_vpudec_core_start(d);  // the hand-made instance refuses the registration
    EXPECT_EQ(getTSManagerFrameInterval(d->tsm), 40 * GST_MSECOND);
    ASSERT_EQ(d->frame_count, 5);
    ASSERT_EQ(ctx()->frameCount, 5);  // registered together
    GstCaps *caps = src_caps();
    int n = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "num-buffers-required", &n);
    EXPECT_EQ(n, 5);
    gst_caps_unref(caps);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        GstBuffer *b = d->frames[i].buffer;
        GstBufMeta *meta = gst_buffer_get_buf_meta(b);
        const VpuFrameBufferDesc &desc = ctx()->frames[i];
        EXPECT_EQ(desc.virtY, d->frames[i].data);
        EXPECT_EQ(guintptr(desc.virtY) % 256, 0u);
        if (i < c.taken) {
            EXPECT_EQ(desc.physY, phys[i]);
            EXPECT_EQ(b->pool, pool);
        } else {
            ASSERT_NE(meta, nullptr);  // the decoder's own
            EXPECT_EQ(desc.physY, meta->physical_address);
            EXPECT_EQ(b->pool, nullptr);
            EXPECT_EQ(guintptr(desc.physY) % 256, 0u);
        }
        EXPECT_EQ(desc.physMv, ctx()->frames[0].physMv + guint32(i * 1024));
    }
}

INSTANTIATE_TEST_SUITE_P(Vpudec, Pool, ::testing::ValuesIn(kPools), CaseName());

}  // namespace

namespace {

// A frame of an interlaced picture sets the src caps' "field" by its field
// type before it is pushed; caps that hold it already are kept.
TEST_F(Rules, FieldTypeSetsTheCapsField) {
    GstCaps *caps = gst_caps_from_string("video/x-raw, format=(string)NV12, width=(int)64, "
                                         "height=(int)64, field=(int)3");
    ASSERT_TRUE(gst_pad_set_caps(d->srcpad, caps));
    queue_frames(1);
    struct Case {
        gint field_type, field;
        bool same_caps;
    } cases[] = {{1, 3, true}, {3, 1, false}, {4, 2, false}, {0, 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field_type);
        GstCaps *before = src_caps();
        d->field_type = c.field_type;
        ASSERT_EQ(gst_vpudec_show_frame(d, &d->frames[0], d->frames[0].vpu_frame, VPU_PIC_I), GST_FLOW_OK);
        GstCaps *after = src_caps();
        gint field = -1;
        gst_structure_get_int(gst_caps_get_structure(after, 0), "field", &field);
        EXPECT_EQ(field, c.field);
        EXPECT_EQ(before == after, c.same_caps);
        gst_caps_unref(before);
        gst_caps_unref(after);
    }
    EXPECT_EQ(pushed.size(), 4u);
    gst_caps_unref(caps);
}

}  // namespace
