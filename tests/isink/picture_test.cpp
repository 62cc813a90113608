// A real picture on the screen: a stock test source, an upstream step that
// writes each frame into a buffer of the sink's pool (as the decoder does),
// and the sink drawing into frame buffer 1 inside the fitted window.
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "isink_fixture.h"
#include "platform/screen.h"

namespace {

using isinktest::IsinkTest;
using isinktest::requests;

// ---------------------------------------------------------------------------
// "poolcopy": takes its output buffers from the downstream pool, holding the
// pool's required count for the whole stream besides the frames in flight.

struct PoolCopy {
    // Must stay the first member: GObject treats the instance as a GstElement, and to_copy casts
    // the same address back to PoolCopy.
    GstElement parent;
    GstPad *sinkpad, *srcpad;
    GstBufferPool *pool;
    // This and the three pointers below refer to objects owned by the test body. GObject hands out
    // zero-filled memory and runs no C++ constructors, so a container held here by value would
    // never be constructed.
    std::vector<GstBuffer *> *kept;
    std::set<uint32_t> *addrs;  // physical addresses of every acquired buffer
    std::vector<uint8_t> *first;  // the first input frame
    // Held around writes to addrs and first, which take place while the stream runs.
    std::mutex *mu;
};
struct PoolCopyClass {
    GstElementClass parent_class;
};
GType pool_copy_get_type(void);
G_DEFINE_TYPE(PoolCopy, pool_copy, GST_TYPE_ELEMENT)

PoolCopy *to_copy(GstObject *o) { return reinterpret_cast<PoolCopy *>(o); }

GstStaticPadTemplate copy_sink = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=(string)NV12"));
GstStaticPadTemplate copy_src = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=(string)NV12"));

// Gets one buffer from the pool and records its physical address; the caller owns the reference.
// With null parameters the acquire waits while the pool is exhausted, and it fails once the pool
// is inactive. A buffer that comes round again adds nothing to the set.
GstBuffer *take(PoolCopy *c) {
    GstBuffer *b = nullptr;
    if (gst_buffer_pool_acquire_buffer(c->pool, &b, nullptr) != GST_FLOW_OK) return nullptr;
    if (GstBufMeta *m = gst_buffer_get_buf_meta(b)) {
        std::lock_guard<std::mutex> l(*c->mu);
        c->addrs->insert(m->physical_address);
    }
    return b;
}

// Asks the sink for a pool, insists on support for the buffer meta that carries the physical
// address, then configures and starts the first pool offered. Succeeds only if the pool's minimum
// is above zero and that many buffers could be taken and held.
bool setup_pool(PoolCopy *c, GstCaps *caps) {
    GstQuery *q = gst_query_new_allocation(caps, TRUE);
    bool ok = gst_pad_peer_query(c->srcpad, q) && gst_query_get_n_allocation_pools(q) > 0 &&
              gst_query_find_allocation_meta(q, GST_BUF_META_API_TYPE, nullptr);
    guint size = 0, min = 0, max = 0;
    // Parsing returns a new reference to the pool, so it outlives the query; release_pool drops
    // it.
    if (ok) gst_query_parse_nth_allocation_pool(q, 0, &c->pool, &size, &min, &max);
    gst_query_unref(q);
    if (!ok || !c->pool) return false;
    GstStructure *config = gst_buffer_pool_get_config(c->pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    // The config has to be set before activation, because an active pool refuses a new one.
    // set_config also takes ownership of the structure, so it is not freed here.
    if (!gst_buffer_pool_set_config(c->pool, config) || !gst_buffer_pool_set_active(c->pool, TRUE))
        return false;
    // These buffers stay out until release_pool, so copy_chain has to live on what the pool can
    // give beyond its minimum.
    for (guint i = 0; i < min; i++)
        if (GstBuffer *b = take(c)) c->kept->push_back(b);
    return c->kept->size() == min && min > 0;
}

// Gives the held buffers back before stopping the pool and dropping the reference. A second call
// does nothing, since the list is empty and the pool null by then.
void release_pool(PoolCopy *c) {
    for (GstBuffer *b : *c->kept) gst_buffer_unref(b);
    c->kept->clear();
    if (c->pool) {
        gst_buffer_pool_set_active(c->pool, FALSE);
        gst_object_unref(c->pool);
        c->pool = nullptr;
    }
}

gboolean copy_event(GstPad *, GstObject *parent, GstEvent *ev) {
    PoolCopy *c = to_copy(parent);
    if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
        GstCaps *caps;
        gst_event_parse_caps(ev, &caps);
        GstCaps *keep = gst_caps_ref(caps);
        // The event goes first so that the sink knows the caps before it is asked for a pool.
        // Pushing gives the event away, and caps is only borrowed from it, hence the extra
        // reference kept for setup_pool.
        gboolean ok = gst_pad_push_event(c->srcpad, ev) && setup_pool(c, keep);
        gst_caps_unref(keep);
        return ok;
    }
    return gst_pad_event_default(c->sinkpad, parent, ev);
}

// Upstream writes into its own buffers: the sink's pool is for this step.
gboolean copy_query(GstPad *pad, GstObject *parent, GstQuery *q) {
    if (GST_QUERY_TYPE(q) == GST_QUERY_ALLOCATION) return FALSE;
    return gst_pad_query_default(pad, parent, q);
}

// Copies one frame into a pool buffer and sends that on. The input is owned here and released on
// both paths; the output passes to gst_pad_push whatever it returns.
GstFlowReturn copy_chain(GstPad *, GstObject *parent, GstBuffer *in) {
    PoolCopy *c = to_copy(parent);
    GstBuffer *out = c->pool ? take(c) : nullptr;
    if (!out) {
        gst_buffer_unref(in);
        return GST_FLOW_ERROR;
    }
    GstMapInfo src, dst;
    gst_buffer_map(in, &src, GST_MAP_READ);
    gst_buffer_map(out, &dst, GST_MAP_WRITE);
    // The planes are copied as one block, so the picture survives only if both buffers use the
    // same strides and plane offsets.
    memcpy(dst.data, src.data, std::min(src.size, dst.size));
    {
        std::lock_guard<std::mutex> l(*c->mu);
        if (c->first->empty()) c->first->assign(src.data, src.data + src.size);
    }
    gst_buffer_unmap(out, &dst);
    gst_buffer_unmap(in, &src);
    // Timestamps only: the output keeps its own memory and metas, among them the physical address
    // the sink draws from.
    gst_buffer_copy_into(out, in, GST_BUFFER_COPY_TIMESTAMPS, 0, -1);
    gst_buffer_unref(in);
    return gst_pad_push(c->srcpad, out);
}

GstStateChangeReturn copy_change_state(GstElement *e, GstStateChange t) {
    // The parent class goes first because it deactivates the pads, which waits for the streaming
    // thread to leave copy_chain. Releasing the pool before that would pull it from under a
    // running copy.
    GstStateChangeReturn r = GST_ELEMENT_CLASS(pool_copy_parent_class)->change_state(e, t);
    if (t == GST_STATE_CHANGE_PAUSED_TO_READY) release_pool(to_copy(GST_OBJECT(e)));
    return r;
}

void pool_copy_class_init(PoolCopyClass *k) {
    GstElementClass *ec = GST_ELEMENT_CLASS(k);
    gst_element_class_add_static_pad_template(ec, &copy_sink);
    gst_element_class_add_static_pad_template(ec, &copy_src);
    gst_element_class_set_static_metadata(ec, "pool copy", "Filter", "test step", "tests");
    ec->change_state = copy_change_state;
}

void pool_copy_init(PoolCopy *c) {
    c->sinkpad = gst_pad_new_from_static_template(&copy_sink, "sink");
    gst_pad_set_event_function(c->sinkpad, copy_event);
    gst_pad_set_query_function(c->sinkpad, copy_query);
    gst_pad_set_chain_function(c->sinkpad, copy_chain);
    c->srcpad = gst_pad_new_from_static_template(&copy_src, "src");
    gst_element_add_pad(GST_ELEMENT(c), c->sinkpad);
    gst_element_add_pad(GST_ELEMENT(c), c->srcpad);
    // The other pointers are filled in by the test after construction and before the pipeline
    // changes state.
    c->pool = nullptr;
}

// ---------------------------------------------------------------------------

struct Rgb601 {
    int r, g, b;
};
// Converts one pixel of a tightly packed NV12 frame with the BT.601 limited-range formula. Each U,
// V pair serves a 2 x 2 block: for x = 5, y = 3 it is bytes 4 and 5 of chroma row 1. Luma 235 with
// both chroma at 128 gives 1.164 * 219 = 254.9, rounded to 255 in each channel.
Rgb601 nv12_rgb(const std::vector<uint8_t> &f, int w, int h, int x, int y) {
    int Y = f[size_t(y) * w + x];
    const uint8_t *uv = &f[size_t(w) * h + size_t(y / 2) * w + (x & ~1)];
    double c = 1.164 * (Y - 16), u = uv[0] - 128, v = uv[1] - 128;
    auto clip = [](double d) { return int(d < 0 ? 0 : d > 255 ? 255 : d + 0.5); };
    return {clip(c + 1.596 * v), clip(c - 0.392 * u - 0.813 * v), clip(c + 2.017 * u)};
}

// The source is flat around (x, y): the scaled picture must show its colour.
bool flat(const std::vector<uint8_t> &f, int w, int h, int x, int y) {
    // The margin of 12 keeps the 21 x 21 neighbourhood below inside the frame, so no index leaves
    // the planes.
    if (x < 12 || y < 12 || x >= w - 12 || y >= h - 12) return false;
    const uint8_t *yp = f.data();
    const uint8_t *uv = f.data() + size_t(w) * h;
    for (int dy = -10; dy <= 10; dy++)
        for (int dx = -10; dx <= 10; dx++) {
            if (yp[size_t(y + dy) * w + x + dx] != yp[size_t(y) * w + x]) return false;
            // a and b are the chroma pairs of the neighbour and of the centre; U and V must both
            // match, or a scaler could blend two colours here.
            const size_t a = size_t((y + dy) / 2) * w + ((x + dx) & ~1), b = size_t(y / 2) * w + (x & ~1);
            if (uv[a] != uv[b] || uv[a + 1] != uv[b + 1]) return false;
        }
    return true;
}

TEST_F(IsinkTest, TestSourcePictureReachesTheScreenWithoutACopy) {
    std::vector<GstBuffer *> kept;
    std::set<uint32_t> addrs;
    std::vector<uint8_t> first;
    std::mutex mu;

    GstElement *pipeline = gst_pipeline_new("picture");
    GstElement *src = gst_element_factory_make("videotestsrc", nullptr);
    GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
    auto *copy = static_cast<PoolCopy *>(g_object_new(pool_copy_get_type(), nullptr));
    GstElement *sink = gst_element_factory_make("mm_isink", nullptr);
    ASSERT_TRUE(pipeline && src && filter && copy && sink);
    // Has to precede the first state change: copy_event and copy_chain follow these pointers
    // without checking them.
    copy->kept = &kept, copy->addrs = &addrs, copy->first = &first, copy->mu = &mu;
    gst_util_set_object_arg(G_OBJECT(src), "pattern", "smpte100");
    // Five frames and then end of stream, which gives the five tasks counted below.
    g_object_set(src, "num-buffers", 5, nullptr);
    // The frame has 1088 rows, 8 of them cropped at the bottom, so the sink should draw 1080.
    GstCaps *caps = gst_caps_from_string(
        "video/x-raw, format=(string)NV12, width=(int)1920, height=(int)1088, "
        "framerate=(fraction)30/1, crop-bottom=(int)8, num-buffers-required=(int)4");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), src, filter, GST_ELEMENT(copy), sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(src, filter, GST_ELEMENT(copy), sink, nullptr));

    // The engine's fit of 1920 x 1080 into the requested area 0, 40, 1280 x 720.
    PBK_DISPLAY_SETTING area = {{0, 40, 1280, 720}, 0, 0};
    g_rect = &area;
    g_object_set(sink, "axis-left", 0, "axis-top", 40, "disp-width", 1280, "disp-height", 720,
                 "rotation", 0, "disp_mode", 1, nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);  // every frame drawn, however slow the machine
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus *bus = gst_element_get_bus(pipeline);
    // The pipeline posts EOS only after the sink has handled it, so by then the last frame has
    // been drawn. A timeout gives a null message.
    GstMessage *msg = gst_bus_timed_pop_filtered(
        bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
    gst_message_unref(msg);
    gst_object_unref(bus);

    // Every frame was drawn from a pool buffer into frame buffer 1.
    screen_fb_info fb1{};
    ASSERT_EQ(screen_fb_get(1, &fb1), 0);
    auto tasks = requests("soc_ipua", "0x490055");
    ASSERT_EQ(tasks.size(), 5u);
    for (auto &t : tasks) {
        EXPECT_EQ(addrs.count(uint32_t(t[7])), 1u) << "input " << t[7] << " is no pool buffer";
        EXPECT_EQ(t[5], 1920);
        EXPECT_EQ(t[6], 1080);
        EXPECT_EQ(t[16], long(fb1.mem_addr));
        EXPECT_EQ(t.back(), 0);
    }
    // The set holds the buffers kept aside as well as those that carried frames.
    EXPECT_GE(addrs.size(), 5u);

    // Alpha: opaque exactly inside the requested area.
    const uint8_t *alpha = reinterpret_cast<const uint8_t *>(uintptr_t(fb1.alpha_active));
    ASSERT_NE(alpha, nullptr);
    size_t wrong = 0;
    // One alpha byte per pixel: rows 40 to 759 are the 720 rows of the window, at full screen
    // width.
    for (uint32_t y = 0; y < 800; y++)
        for (uint32_t x = 0; x < 1280; x++)
            if (alpha[y * 1280 + x] != (y >= 40 && y < 760 ? 255 : 0)) wrong++;
    EXPECT_EQ(wrong, 0u);

    // The screen shows the source's picture in the window, black around it.
    screen_image img{};
    ASSERT_EQ(screen_capture(-1, &img), 0);
    ASSERT_EQ(img.width, 1280u);
    // The exact size shows there is no row padding, which flat and nv12_rgb rely on when they use
    // the width as stride.
    ASSERT_EQ(first.size(), size_t(1920) * 1088 * 3 / 2);
    int compared = 0, off = 0;
    std::set<int> colours;
    for (int sy = 44; sy < 760; sy += 12)
        for (int sx = 4; sx < 1280; sx += 12) {
            // Maps a screen point back to the source at 1.5 source pixels per screen pixel: (100,
            // 100) becomes (150, 90). The last sampled row, 752, gives 1068, so the cropped rows
            // are not read.
            const int x = sx * 1920 / 1280, y = (sy - 40) * 1080 / 720;
            if (!flat(first, 1920, 1088, x, y)) continue;
            Rgb601 want = nv12_rgb(first, 1920, 1088, x, y);
            const uint8_t *got = img.rgb + (size_t(sy) * img.width + sx) * 3;
            compared++;
            // Packs the top three bits of each channel into one number, so near shades count as
            // one: (255, 255, 0) gives 448 + 56 + 0 = 504.
            colours.insert(want.r / 32 * 64 + want.g / 32 * 8 + want.b / 32);
            if (abs(got[0] - want.r) > 16 || abs(got[1] - want.g) > 16 || abs(got[2] - want.b) > 16)
                off++;
        }
    // Without this and the colour count, a source with hardly any flat points, or a single colour,
    // would pass the comparison unnoticed.
    EXPECT_GT(compared, 1000);
    EXPECT_GE(colours.size(), 6u);
    EXPECT_EQ(off, 0) << "of " << compared;
    // The rows touching the window on either side, 39 and 760, and the first and last rows of the
    // screen.
    for (int sy : {0, 39, 760, 799}) {
        const uint8_t *p = img.rgb + size_t(sy) * img.width * 3;
        EXPECT_EQ(std::count(p, p + img.width * 3, 0), long(img.width * 3)) << "row " << sy;
    }
    screen_image_free(&img);

    // Everything goes back to the driver.
    g_object_set(sink, "disp_mode", 0, nullptr);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // Counted after the pipeline is gone, so requests made during teardown are included; the two
    // kinds must pair up one for one.
    EXPECT_EQ(requests("soc_ipua", "0x490004").size(), requests("soc_ipua", "0x490003").size());
    // area is a local of this test, so the global must not go on pointing at it.
    g_rect = nullptr;
}

}  // namespace
