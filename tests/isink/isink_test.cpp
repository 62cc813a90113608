// The video sink element: properties, frame settings, allocation and its
// pool, external frames, and the render step read back from the device logs.
#include <string.h>

#include <algorithm>

#include "isink_fixture.h"
#include "mm_gst_isink_priv.h"
#include "platform/screen.h"

namespace {

using isinktest::count;
using isinktest::IsinkTest;
using isinktest::requests;

// Reference stream for most of the tests: 1920x1088 NV12 at 12 bits a pixel is 3133440 bytes.
// crop-bottom is a margin here, so 1088 - 8 leaves 1080 visible rows, and the count of 4 comes
// back as the pool's minimum.
const char *const kNv12_1088 =
    "video/x-raw, format=(string)NV12, width=(int)1920, height=(int)1088, crop-bottom=(int)8, "
    "num-buffers-required=(int)4";
// Request code of a draw task when it is looked up in the soc_ipua or soc_ipub log. The same code
// in the fba and fbb logs belongs to the alpha window, so a lookup has to name the right device.
const char *const kTask = "0x490055";

// One sink outside any pipeline, driven through its class functions.
struct Sink {
    // Owns the one reference taken in the constructor; isink below is the same object under its
    // own type and holds no reference of its own.
    GstElement *element;
    MmGstISink *isink;
    Sink() {
        // The factory returns nullptr when the element is not registered, and isink then stays
        // nullptr too.
        element = gst_element_factory_make("mm_isink", nullptr);
        isink = element ? MM_GST_ISINK(element) : nullptr;
        // Turns the floating reference into an owned one, so that the unref in the destructor
        // balances it and the reference count is 1 while no frame is out.
        if (element) gst_object_ref_sink(element);
    }
    // GStreamer wants an element in the NULL state before its last reference goes; the change also
    // runs the sink's own close steps.
    ~Sink() {
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
    }
    // Gives access to the virtual functions themselves. Calling them directly skips the base
    // sink's preroll, clock wait and lateness checks, so each call acts at once on the test's
    // thread.
    GstBaseSinkClass *klass() const { return GST_BASE_SINK_GET_CLASS(element); }
    // The caps are released right after the call, so whatever the sink needs later it has to copy
    // or reference during set_caps.
    void set_caps(const char *text) {
        GstCaps *caps = gst_caps_from_string(text);
        EXPECT_TRUE(klass()->set_caps(GST_BASE_SINK(element), caps));
        gst_caps_unref(caps);
    }
    // The pool the sink offers for caps (inactive; the caller owns it).
    GstBufferPool *offer(const char *text, guint *size = nullptr, guint *min = nullptr) {
        // The query takes its own reference to the caps, so the local one can go before the query
        // is used. TRUE asks for a pool.
        GstCaps *caps = gst_caps_from_string(text);
        GstQuery *q = gst_query_new_allocation(caps, TRUE);
        gst_caps_unref(caps);
        GstBufferPool *pool = nullptr;
        // If the sink declines or adds no pool, nullptr is returned and *size and *min stay as the
        // caller set them.
        if (klass()->propose_allocation(GST_BASE_SINK(element), q) &&
            gst_query_get_n_allocation_pools(q) > 0) {
            guint s = 0, mn = 0, mx = 0;
            // Parsing hands over a full reference to the pool, which is why the pool outlives the
            // query and the caller must unref it. A maximum of 0 means no upper limit.
            gst_query_parse_nth_allocation_pool(q, 0, &pool, &s, &mn, &mx);
            EXPECT_EQ(mx, 0u);
            if (size) *size = s;
            if (min) *min = mn;
            EXPECT_TRUE(gst_query_find_allocation_meta(q, GST_BUF_META_API_TYPE, nullptr));
        }
        gst_query_unref(q);
        return pool;
    }
    // Configures and activates a pool as the decoder does.
    static bool start(GstBufferPool *pool, const char *caps_text, guint size) {
        // get_config returns a copy that is owned here, and set_config takes it over, so it is not
        // freed. Minimum and maximum are both 0: nothing is allocated on activation and the number
        // of buffers is not capped. Configuration must come first, since an active pool does not
        // accept a new one.
        GstStructure *config = gst_buffer_pool_get_config(pool);
        GstCaps *caps = gst_caps_from_string(caps_text);
        gst_buffer_pool_config_set_params(config, caps, size, 0, 0);
        gst_caps_unref(caps);
        return gst_buffer_pool_set_config(pool, config) && gst_buffer_pool_set_active(pool, TRUE);
    }
    // The caller keeps its own reference to buf and must still unref it; a sink that needs the
    // frame longer takes another reference.
    GstFlowReturn render(GstBuffer *buf) { return klass()->render(GST_BASE_SINK(element), buf); }
    // Sets display 0 only. The properties are applied in the order listed, position before size,
    // and the sink stores edges: window(0, 40, 1280, 720) ends up as left 0, top 40, right 1280,
    // bottom 760.
    void window(int x, int y, int w, int h, int rotation = 0) {
        g_object_set(element, "axis-left", x, "axis-top", y, "disp-width", w, "disp-height", h,
                     "rotation", rotation, nullptr);
    }
};

// Returns nullptr after a recorded failure instead of stopping the test, so callers that use the
// buffer further may assert on it first.
GstBuffer *acquire(GstBufferPool *pool) {
    GstBuffer *b = nullptr;
    EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_OK);
    return b;
}

// A snapshot by value: state that changes after the call, such as blank, needs another call to be
// seen.
screen_fb_info fb(int index) {
    screen_fb_info info{};
    EXPECT_EQ(screen_fb_get(index, &info), 0);
    return info;
}

// ---------------------------------------------------------------------------
// Properties.

struct PropCase {
    const char *name;
    const char *nick;
    const char *blurb;
    GType type;
    gint64 min, max, def;
    bool readable;
};

// The table samples the properties rather than listing them all: general ones, plus some from each
// of the four displays. Display 0 has no suffix, the others end in -1 to -3. The total is checked
// separately further down.
TEST_F(IsinkTest, PropertiesAsInstalled) {
    Sink s;
    ASSERT_NE(s.element, nullptr);
    const PropCase cases[] = {
        {"use-external-buffer", "use-external-buffer", "set to make isink use external buffer",
         G_TYPE_BOOLEAN, 0, 1, 0, false},
        {"render-notify", "render-notify", "set to make isink callback when render",
         G_TYPE_BOOLEAN, 0, 1, 0, false},
        {"crop-left", "crop-left", "get/set the height of the image to be displayed", G_TYPE_INT,
         0, G_MAXINT, 0, true},
        {"crop-right", "crop-right", "get/set the height of the image to be displayed",
         G_TYPE_INT, 0, G_MAXINT, 0, true},
        {"crop-top", "crop-top", "get/set the height of the image to be displayed", G_TYPE_INT,
         0, G_MAXINT, 0, true},
        {"crop-bottom", "crop-bottom", "get/set the height of the image to be displayed",
         G_TYPE_INT, 0, G_MAXINT, 0, true},
        {"disp-mode", "disp_mode", "", G_TYPE_INT, 0, G_MAXINT, 0, true},
        {"colorkey-red", "colorkey red", "set red for colorkey", G_TYPE_INT, 0, 255, 1, true},
        {"colorkey-green", "colorkey green", "set green for colorkey", G_TYPE_INT, 0, 255, 2, true},
        {"colorkey-blue", "colorkey blue", "set blue for colorkey", G_TYPE_INT, 0, 255, 3, true},
        {"display-2", "display-2", "get/set the device of the output", G_TYPE_STRING, 0, 0, 0,
         true},
        {"mode", "mode", "get/set the device mode of the output", G_TYPE_INT, 0, 3, 0, true},
        {"rotation-2", "rotation-2", "get/set the rotation of the output", G_TYPE_INT, 0, 7, 0,
         true},
        {"axis-left", "axis-left", "get/set the left of the output", G_TYPE_INT, G_MININT,
         G_MAXINT, 0, true},
        {"axis-top", "axis-top", "get/set the right of the output", G_TYPE_INT, G_MININT,
         G_MAXINT, 0, true},
        {"axis-left-3", "axis-left-3", "get/set the left of the output", G_TYPE_INT, 0, G_MAXINT,
         0, true},
        {"disp-width-1", "disp-width-1", "get/set the width of the device", G_TYPE_INT, 0,
         G_MAXINT, 0, true},
        {"disp-height", "disp-height", "get/set the height of the device", G_TYPE_INT, 0,
         G_MAXINT, 0, true},
        {"disp-config", "disp-config", "trigger reconfig for display0", G_TYPE_INT, 0, 1, 0, true},
        {"disp-config-1", "disp-config-1", "trigger reconfig for display", G_TYPE_INT, 0, 1, 0,
         true},
        {"disp-deinterlace-3", "disp-deinterlace-3", "deinterlace mode", G_TYPE_INT, 0, 1, 0, true},
    };
    // Specifications are looked up on the class, so what is compared is what was installed,
    // whatever values this instance holds.
    GObjectClass *oc = G_OBJECT_GET_CLASS(s.element);
    for (const PropCase &c : cases) {
        GParamSpec *ps = g_object_class_find_property(oc, c.name);
        ASSERT_NE(ps, nullptr) << c.name;
        EXPECT_EQ(ps->value_type, c.type) << c.name;
        EXPECT_STREQ(g_param_spec_get_nick(ps), c.nick) << c.name;
        EXPECT_STREQ(g_param_spec_get_blurb(ps), c.blurb) << c.name;
        // Only use-external-buffer and render-notify are expected to be write-only; every row must
        // be writable.
        EXPECT_EQ((ps->flags & G_PARAM_READABLE) != 0, c.readable) << c.name;
        EXPECT_TRUE(ps->flags & G_PARAM_WRITABLE) << c.name;
        if (c.type == G_TYPE_INT) {
            auto *pi = G_PARAM_SPEC_INT(ps);
            EXPECT_EQ(pi->minimum, c.min) << c.name;
            EXPECT_EQ(pi->maximum, c.max) << c.name;
            EXPECT_EQ(pi->default_value, c.def) << c.name;
        }
        if (c.type == G_TYPE_BOOLEAN) {
            EXPECT_EQ(G_PARAM_SPEC_BOOLEAN(ps)->default_value, c.def) << c.name;
        }
    }
    // Ids 11 + 9 i + k for the displays; "display" strings.
    GParamSpec *d2 = g_object_class_find_property(oc, "axis-top-2");
    ASSERT_NE(d2, nullptr);
    // Worked id: display i = 2 and place k = 4 within its group of nine give 11 + 18 + 4 = 33.
    // Inserting a property into the group would shift the ids of all later displays.
    EXPECT_EQ(d2->param_id, 11u + 9 * 2 + 4);
    GParamSpec *disp1 = g_object_class_find_property(oc, "display-1");
    ASSERT_NE(disp1, nullptr);
    EXPECT_STREQ(G_PARAM_SPEC_STRING(disp1)->default_value, "NULL");
    EXPECT_STREQ(G_PARAM_SPEC_STRING(g_object_class_find_property(oc, "display"))->default_value,
                 "");  // no display device is listed
    // Suffixes stop at 3, as there are four display records.
    EXPECT_EQ(g_object_class_find_property(oc, "display-4"), nullptr);
    guint n = 0;
    // The list also holds properties inherited from the base classes, so only those owned by the
    // sink's type are counted: 10 general ones and 4 x 9 for the displays, 46 in all. The array is
    // freed, while the specifications still belong to the class.
    GParamSpec **all = g_object_class_list_properties(oc, &n);
    int own = 0;
    for (guint i = 0; i < n; i++)
        if (all[i]->owner_type == MM_TYPE_GST_ISINK) own++;
    g_free(all);
    EXPECT_EQ(own, 10 + 4 * 9);

    // The reader reports nothing.
    EXPECT_EQ(s.isink->colorkey_red, 1);
    // g_object_get passes the getter a zeroed value and copies it out afterwards. A getter that
    // writes nothing therefore turns the -1 markers into 0, although the fields hold 5 and 200.
    // Tests that need a property's value read the struct instead.
    g_object_set(s.element, "crop-left", 5, "colorkey-red", 200, nullptr);
    gint v = -1, red = -1;
    g_object_get(s.element, "crop-left", &v, "colorkey-red", &red, nullptr);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(red, 0);
    EXPECT_EQ(s.isink->crop_left_prop, 5);
    EXPECT_EQ(s.isink->colorkey_red, 200);
    EXPECT_EQ(s.isink->colorkey_green, 2);
    EXPECT_EQ(s.isink->colorkey_blue, 3);
    g_object_set(s.element, "colorkey-green", 7, "colorkey-blue", 9, nullptr);
    EXPECT_EQ(s.isink->colorkey_green, 7);
    EXPECT_EQ(s.isink->colorkey_blue, 9);

    // The lookup returns a reference, released below. Rank 257 is one above GST_RANK_PRIMARY, so
    // automatic selection prefers this element to sinks of primary rank.
    GstElementFactory *f = gst_element_factory_find("mm_isink");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), 257u);
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME),
                 "IPU-based video sink");
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS), "Sink/Video");
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_DESCRIPTION),
                 "Display video on different displays by using IPU");
    gst_object_unref(f);
    for (const char *name : {"show-video-frame", "allocate-video-frames"}) {
        GSignalQuery q;
        // The lookup works only once the class has been initialised, which creating the Sink above
        // has done. For an unknown name the query leaves signal_id at 0.
        g_signal_query(g_signal_lookup(name, MM_TYPE_GST_ISINK), &q);
        ASSERT_NE(q.signal_id, 0u) << name;
        EXPECT_EQ(q.signal_flags & (G_SIGNAL_RUN_FIRST | G_SIGNAL_RUN_LAST), G_SIGNAL_RUN_LAST);
        EXPECT_EQ(q.return_type, G_TYPE_NONE);
        ASSERT_EQ(q.n_params, 1u);
        EXPECT_EQ(q.param_types[0], G_TYPE_POINTER);
    }
}

// The sink stores a window as edges, so setting a width moves the right edge and setting a
// position shifts both edges. The checks after each step depend on the steps before it.
TEST_F(IsinkTest, WindowPropertiesMoveAndSize) {
    Sink s;
    MmIsinkDisplay &d = s.isink->disp[0];
    EXPECT_EQ(d.device_id, -1);
    g_object_set(s.element, "disp-width", 640, nullptr);
    EXPECT_EQ(d.right, 640);
    // Moving keeps the size: with width 640, left 0 to 100 takes right from 640 to 740. Width 320
    // afterwards gives 100 + 320 = 420.
    g_object_set(s.element, "axis-left", 100, nullptr);
    EXPECT_EQ(d.left, 100);
    EXPECT_EQ(d.right, 740);
    g_object_set(s.element, "disp-width", 320, nullptr);
    EXPECT_EQ(d.right, 420);
    // Here the size comes first: height 720 puts bottom at 720, then moving top to 40 carries it
    // to 760. Either order of the two properties ends at the same edges.
    g_object_set(s.element, "disp-height", 720, "axis-top", 40, nullptr);
    EXPECT_EQ(d.top, 40);
    EXPECT_EQ(d.bottom, 760);
    g_object_set(s.element, "axis-left", G_MININT, nullptr);  // wraps, no fault
    EXPECT_EQ(d.left, G_MININT);

    // Display 2 keeps its own record.
    g_object_set(s.element, "axis-left-2", 8, "disp-width-2", 64, "rotation-2", 3,
                 "disp-deinterlace-2", 1, "disp-config-2", 0, "mode-2", 2, nullptr);
    const MmIsinkDisplay &d2 = s.isink->disp[2];
    EXPECT_EQ(d2.left, 8);
    EXPECT_EQ(d2.right, 72);
    EXPECT_EQ(d2.rotation, 3);
    EXPECT_EQ(d2.deinterlace, 2);
    EXPECT_EQ(d2.mode, 2);
    // Bit number equals display index, so display 2 alone gives 4. The window changes made to
    // display 0 above left bit 0 clear.
    EXPECT_EQ(s.isink->reconfig_mask, 1u << 2);

    // An unknown name, a null property value and a null name passed to the lookup all come out as
    // -1, the same value a fresh display has. The default width without a device is 0.
    g_object_set(s.element, "display-1", "fb1", nullptr);
    EXPECT_EQ(s.isink->disp[1].device_id, -1);  // no device has that name
    g_object_set(s.element, "display", nullptr, nullptr);
    EXPECT_EQ(d.device_id, -1);
    EXPECT_EQ(mm_gst_isink_find_devid_by_name(s.element, nullptr), -1);
    EXPECT_EQ(mm_gst_isink_get_default_width(s.element, 1, 0), 0);
}

TEST_F(IsinkTest, DisplayModeSwitchAndStopRequest) {
    Sink s;
    // The display switch is a global shared by all sinks in the process. This check holds only if
    // earlier tests left it at 0, which is why RenderTest turns it off again in TearDown.
    EXPECT_EQ(mm_gst_isink_disp_enable, 0);
    g_object_set(s.element, "disp_mode", 2, nullptr);
    EXPECT_EQ(mm_gst_isink_disp_enable, 2);
    EXPECT_EQ(count("soc_ipua", "0x490006"), 0u);
    // Set to a nonzero value by hand so that the reset to 0 made by switching the display off
    // becomes visible below.
    gbg_disable_disp_count = 5;
    g_object_set(s.element, "disp_mode", 0, nullptr);
    g_object_set(s.element, "disp_mode", 0, nullptr);  // already off: sent again
    auto stops = requests("soc_ipua", "0x490006");
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0][0], 0);
    EXPECT_EQ(gbg_disable_disp_count, 0);
    // g_ipu_num picks the device that gets the stop request: 0 is soc_ipua, 1 is soc_ipub. The
    // final count of 2 on soc_ipua shows that neither this switch nor the one with number 5
    // reached it.
    g_ipu_num = 1;
    g_object_set(s.element, "disp_mode", 0, nullptr);
    EXPECT_EQ(count("soc_ipub", "0x490006"), 1u);
    g_ipu_num = 5;  // no such IPU: nothing sent, no fault
    g_object_set(s.element, "disp_mode", 0, nullptr);
    // The number is global too and has to be 0 again for the tests that follow.
    g_ipu_num = 0;
    EXPECT_EQ(count("soc_ipua", "0x490006"), 2u);
}

TEST_F(IsinkTest, SfdLatenessPrerollAndFinalize) {
    {
        Sink s;
        // The default is read from the element instead of being written as a number, so the test
        // does not depend on the base class's choice.
        const gint64 stock = gst_base_sink_get_max_lateness(GST_BASE_SINK(s.element));
        s.set_caps("video/x-raw, format=(string)NV12, width=(int)64, height=(int)64, sfd=(int)0");
        EXPECT_EQ(gst_base_sink_get_max_lateness(GST_BASE_SINK(s.element)), stock);
        // sfd=1 lifts the limit: -1 means that no frame is dropped for being late. The caps with
        // sfd=0 before it leave the default alone.
        s.set_caps("video/x-raw, format=(string)NV12, width=(int)64, height=(int)64, sfd=(int)1");
        EXPECT_EQ(gst_base_sink_get_max_lateness(GST_BASE_SINK(s.element)), -1);
        // Nothing is drawn at preroll: only render draws.
        EXPECT_EQ(GST_VIDEO_SINK_GET_CLASS(s.element)->show_frame, nullptr);
        EXPECT_EQ(s.klass()->render, mm_gst_isink_show_frame);
        // Capture starts as the last statement of the block, so the sink's destructor runs while
        // it is active and only the text printed on finalize is collected.
        testing::internal::CaptureStdout();
    }
    // Moves text still in the stdio buffer into the captured stream before it is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[1;32m[--->FINALIZE isink\n\033[0m");
}

TEST_F(IsinkTest, ColourKeyOfFrameBufferZero) {
    struct Case {
        uint32_t bpp;
        long key;
    };
    // Red is 255, green and blue keep their defaults 2 and 3. At 24 bits they go in as they are,
    // giving 0xff0203. At 16 bits they count as 5, 6 and 5 bit fields widened to bytes: green 2 <<
    // 2 is 0x08 and blue 3 << 3 is 0x18, hence 0xff0818.
    for (const Case &c : {Case{24, 0xff0203}, Case{16, 0xff0818}}) {
        ipt::Dev fb0("/dev/fb0");
        fb_var_info var;
        // The information is read first and written back with only depth and nonstd changed, so
        // the rest of the mode stays as it was. This must happen before the colour key is set,
        // because the key depends on the depth.
        ASSERT_EQ(fb0.ioctl(FB_GET_VAR_INFO, &var), 0);
        var.bits_per_pixel = c.bpp;
        var.nonstd = 0;
        ASSERT_EQ(fb0.ioctl(FB_PUT_VAR_INFO, &var), 0);
        Sink s;
        g_object_set(s.element, "colorkey-red", 255, nullptr);
        testing::internal::CaptureStdout();
        mm_gst_isink_fb0_set_colorkey(s.element);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[1;31mset color key\n\033[0m");
        auto keys = requests("fba", "0x490051");
        // Both cases log to the same device within one test, so the newest entry is the one to
        // compare.
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys.back(), (std::vector<long>{1, c.key, 0})) << c.bpp;
        auto alpha = requests("fba", "0x490050");
        ASSERT_FALSE(alpha.empty());
        EXPECT_EQ(alpha.back(), (std::vector<long>{1, 255, 0}));
    }
}

// ---------------------------------------------------------------------------
// Frame settings and allocation.

TEST_F(IsinkTest, SettingsFromCapsOncePerReadyPeriod) {
    Sink s;
    s.set_caps(kNv12_1088);
    // A reference into the sink, so every later check sees the current settings without fetching
    // them again.
    const MmIsinkFrameSetting &f = s.isink->setting;
    EXPECT_EQ(f.width, 1920);
    EXPECT_EQ(f.height, 1088);
    // In the settings the crop is kept as edges, not as the margins of the caps: right is 1920 - 0
    // and bottom is 1088 - 8 = 1080.
    EXPECT_EQ(f.crop_left, 0);
    EXPECT_EQ(f.crop_right, 1920);
    EXPECT_EQ(f.crop_bottom, 1080);
    EXPECT_EQ(f.fourcc, IPU_PIX_NV12);
    EXPECT_EQ(s.isink->frame_size, 1920 * 1088 * 3 / 2);
    EXPECT_EQ(s.isink->buffers_required, 4);
    EXPECT_EQ(s.isink->clear_flag, 0);
    // Later caps of the same frames keep the settings, also with another
    // "field"; another size, crop or format takes them again.
    const std::string same = std::string(kNv12_1088) + ", field=(int)3, sfd=(int)0";
    // The rows run on one sink in order, each starting from the settings the row before left, so
    // they cannot be reordered freely. Example: crop-right 640 on a width of 1280 gives the edge
    // 640, and crop-bottom 360 on 720 gives 360.
    struct Change {
        const char *what, *caps;
        int width, crop_right, crop_bottom;
        uint32_t fourcc;
    } changes[] = {
        {"field", same.c_str(), 1920, 1920, 1080, IPU_PIX_NV12},
        {"width", "video/x-raw, format=(string)NV12, width=(int)1280, height=(int)1088, "
                  "crop-bottom=(int)8", 1280, 1280, 1080, IPU_PIX_NV12},
        {"height", "video/x-raw, format=(string)NV12, width=(int)1280, height=(int)720",
         1280, 1280, 720, IPU_PIX_NV12},
        {"crop", "video/x-raw, format=(string)NV12, width=(int)1280, height=(int)720, "
                 "crop-right=(int)640, crop-bottom=(int)360", 1280, 640, 360, IPU_PIX_NV12},
        {"format", "video/x-raw, format=(string)I420, width=(int)1280, height=(int)720, "
                   "crop-right=(int)640, crop-bottom=(int)360", 1280, 640, 360, IPU_PIX_I420},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        // The caps in the table carry no pixel aspect ratio, so taking the settings again writes 0
        // here. A -1 that survives therefore proves that the settings were kept, even where the
        // numbers would be equal.
        s.isink->par_n = -1;  // left alone unless the settings are taken again
        s.set_caps(c.caps);
        EXPECT_EQ(s.isink->par_n, c.what == std::string("field") ? -1 : 0);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.crop_right, c.crop_right);
        EXPECT_EQ(f.crop_bottom, c.crop_bottom);
        EXPECT_EQ(f.fourcc, c.fourcc);
        EXPECT_EQ(s.isink->frame_size, f.width * f.height * 3 / 2);
    }
    // A new READY period takes them again, with the crop properties added.
    ASSERT_EQ(gst_element_set_state(s.element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(s.element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    // Property and caps margins add up: left 2 + 2 = 4, right 640 - (6 + 2) = 632, top 4 + 2 = 6,
    // bottom 480 - (8 + 2) = 470. These caps name no buffer count, so the 4 from before must go
    // back to 0.
    g_object_set(s.element, "crop-left", 2, "crop-right", 6, "crop-top", 4, "crop-bottom", 8,
                 nullptr);
    s.set_caps("video/x-raw, format=(string)I420, width=(int)640, height=(int)480, "
               "crop-left=(int)2, crop-right=(int)2, crop-top=(int)2, crop-bottom=(int)2, "
               "pixel-aspect-ratio=(fraction)4/3");
    EXPECT_EQ(f.fourcc, IPU_PIX_I420);
    EXPECT_EQ(f.crop_left, 4);
    EXPECT_EQ(f.crop_right, 640 - 8);
    EXPECT_EQ(f.crop_top, 6);
    EXPECT_EQ(f.crop_bottom, 480 - 10);
    EXPECT_EQ(s.isink->par_n, 4);
    EXPECT_EQ(s.isink->par_d, 3);
    EXPECT_EQ(s.isink->buffers_required, 0);
}

TEST_F(IsinkTest, FormatTableInOrder) {
    struct Row {
        const char *format;
        uint32_t fourcc;
        int frame_size;  // of 64 x 32
        int clear;
    };
    // 64 x 32 is 2048 pixels, so 12 bits a pixel give 3072 bytes, 16 give 4096, 24 give 6144 and
    // 32 give 8192. GRAY8 is handled as NV12, with its 12 bits and the clear flag set. A format
    // without a row is still accepted by set_caps but leaves fourcc and size at 0.
    const Row rows[] = {
        {"NV12", IPU_PIX_NV12, 3072, 0},  {"I420", IPU_PIX_I420, 3072, 0},
        {"YUY2", IPU_PIX_YUYV, 4096, 0},  {"Y444", IPU_PIX_Y444, 6144, 0},
        {"Y42B", IPU_PIX_422P, 4096, 0},  {"UYVY", IPU_PIX_UYVY, 4096, 0},
        {"GRAY8", IPU_PIX_NV12, 3072, 1}, {"RGB16", IPU_PIX_RGBP, 4096, 0},
        {"RGB", IPU_PIX_RGB3, 6144, 0},   {"BGRx", IPU_PIX_RGB4, 8192, 0},
        {"YV12", 0, 0, 0},
        {"{ NV12, I420 }", 0, 0, 0},  // only caps inside a row match it
    };
    for (const Row &r : rows) {
        // A new sink for each row, so that nothing taken from the previous format can hide a row
        // that does not match.
        Sink s;
        std::string caps = std::string("video/x-raw, format=(string)") + r.format +
                           ", width=(int)64, height=(int)32";
        s.set_caps(caps.c_str());
        EXPECT_EQ(s.isink->setting.fourcc, r.fourcc) << r.format;
        EXPECT_EQ(s.isink->frame_size, r.frame_size) << r.format;
        EXPECT_EQ(s.isink->clear_flag, r.clear) << r.format;
    }
    // The template lists each format once, in table order.
    GstPadTemplate *t = gst_element_class_get_pad_template(
        GST_ELEMENT_CLASS(g_type_class_peek(MM_TYPE_GST_ISINK)), "sink");
    ASSERT_NE(t, nullptr);
    GstCaps *caps = gst_pad_template_get_caps(t);
    std::vector<std::string> formats;
    for (guint i = 0; i < gst_caps_get_size(caps); i++)
        formats.push_back(gst_structure_get_string(gst_caps_get_structure(caps, i), "format"));
    gst_caps_unref(caps);
    EXPECT_EQ(formats, (std::vector<std::string>{"NV12", "I420", "YUY2", "Y444", "Y42B", "UYVY",
                                                 "GRAY8", "RGB16", "RGB", "BGRx"}));
}

TEST_F(IsinkTest, GreyBuffersArePrefilledForNeutralChroma) {
    Sink s;
    const char *grey = "video/x-raw, format=(string)GRAY8, width=(int)64, height=(int)32";
    guint size = 0;
    // The offered size counts 12 bits a pixel, 3072 bytes, because the grey picture is drawn as
    // NV12 and needs a chroma plane.
    GstBufferPool *pool = s.offer(grey, &size);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(size, 64u * 32 * 12 / 8);
    // The decoder side asks only for the 2048 bytes of grey. The buffer reports that size, while
    // the memory behind it still has to hold all 3072.
    ASSERT_TRUE(Sink::start(pool, grey, 64 * 32));
    GstBuffer *b = acquire(pool);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gst_buffer_get_size(b), 64u * 32);
    GstBufMeta *m = gst_buffer_get_buf_meta(b);
    ASSERT_NE(m, nullptr);
    // In this test setup a physical address can be used directly as a pointer, which lets the
    // tests look at memory the devices would use.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(m->physical_address));
    // 128 is neutral chroma. The whole frame is filled when the buffer is allocated, luma
    // included; a decoder then overwrites only the first 2048 bytes and the chroma stays grey.
    EXPECT_EQ(std::count(p, p + 64 * 32 * 3 / 2, 128), 64 * 32 * 3 / 2);
    gst_buffer_unref(b);
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
}

TEST_F(IsinkTest, RequestBeforeCapsTakesTheRequestsCaps) {
    Sink s;
    guint size = 0, min = 0;
    GstBufferPool *pool = s.offer(kNv12_1088, &size, &min);
    ASSERT_NE(pool, nullptr);
    // The ALLOCATION query can arrive before set_caps. The settings are then taken from the
    // query's caps, since the size and the minimum of 4 in the answer are derived from them.
    EXPECT_EQ(s.isink->setting_done, 1);
    EXPECT_EQ(size, 1920u * 1088 * 3 / 2);
    EXPECT_EQ(min, 4u);
    // Differs from the query's caps only in the field entry, which does not count as a change of
    // frames.
    s.set_caps((std::string(kNv12_1088) + ", field=(int)1").c_str());
    EXPECT_EQ(s.isink->setting.width, 1920);
    gst_object_unref(pool);
}

// Each take starts from cleared settings; both NULL to READY and READY to
// NULL clear the settings flag.
TEST_F(IsinkTest, EachTakeStartsAfresh) {
    Sink s;
    g_object_set(s.element, "use-external-buffer", TRUE, nullptr);
    ASSERT_EQ(gst_element_set_state(s.element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    // These caps name no buffer count, and external buffers are on, so realign is 1. The crop is
    // 660 - 10 = 650 by 40 - 4 = 36; rounding up gives 11 x 64 = 704 and 3 x 16 = 48. The crop
    // origin moves to 0, while negotiated keeps the numbers of the caps.
    s.set_caps("video/x-raw, format=(string)GRAY8, width=(int)660, height=(int)40, "
               "crop-left=(int)10, crop-top=(int)4, pixel-aspect-ratio=(fraction)4/3");
    const MmIsinkFrameSetting &f = s.isink->setting;
    EXPECT_EQ(s.isink->realign, 1);
    EXPECT_EQ(f.width, 704);  // crop 650 x 36, rounded up to 64 x 16
    EXPECT_EQ(f.crop_left, 0);
    EXPECT_EQ(f.crop_right, 650);
    EXPECT_EQ(f.height, 48);
    EXPECT_EQ(f.crop_top, 0);
    EXPECT_EQ(f.crop_bottom, 36);
    EXPECT_EQ(s.isink->negotiated.width, 660);
    EXPECT_EQ(s.isink->negotiated.crop_left, 10);
    EXPECT_EQ(s.isink->clear_flag, 1);

    ASSERT_EQ(gst_element_set_state(s.element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(s.isink->setting_done, 0);
    // Taken at NULL: caps of no known format, one buffer required.
    s.set_caps("video/x-raw, format=(string)YV12, width=(int)64, height=(int)32, "
               "num-buffers-required=(int)1");
    EXPECT_EQ(s.isink->realign, 0);
    EXPECT_EQ(s.isink->buffers_required, 1);
    EXPECT_EQ(f.fourcc, 0u);
    EXPECT_EQ(s.isink->clear_flag, 0);
    EXPECT_EQ(s.isink->clear_value, 0);
    EXPECT_EQ(s.isink->par_n, 0);
    EXPECT_EQ(s.isink->negotiated.width, 0);
    EXPECT_EQ(s.isink->setting_done, 1);
    // The settings just taken at NULL do not survive the step up to READY either, so a stream
    // always starts with a fresh take.
    ASSERT_EQ(gst_element_set_state(s.element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(s.isink->setting_done, 0);
}

TEST_F(IsinkTest, PoolHandsOutMarkedHardwareBuffersAndKeepsNone) {
    Sink s;
    const guint frame = 1920 * 1088 * 3 / 2;
    GstBufferPool *pool = s.offer(kNv12_1088);
    ASSERT_NE(pool, nullptr);
    EXPECT_FALSE(gst_buffer_pool_is_active(pool));
    ASSERT_TRUE(Sink::start(pool, kNv12_1088, frame));
    EXPECT_EQ(count("soc_ipua", "0x490003"), 0u);  // nothing ahead

    // More than the required four at once, each its own hardware memory.
    std::vector<GstBuffer *> held;
    // Seven is more than the required four, which shows that the count is a minimum and not a
    // limit. All are held at once so that no memory can be handed out twice.
    for (int i = 0; i < 7; i++) held.push_back(acquire(pool));
    std::vector<uint32_t> addrs;
    for (GstBuffer *b : held) {
        ASSERT_NE(b, nullptr);
        GstBufMeta *m = gst_buffer_get_buf_meta(b);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->meta_type, GST_TYPE_BUFFER_META);
        auto *hw = static_cast<mm_hwbuffer *>(m->private_data);
        EXPECT_EQ(hw->paddr, m->physical_address);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_WRITE));
        EXPECT_EQ(uintptr_t(map.data), uintptr_t(m->physical_address));
        EXPECT_EQ(map.size, frame);
        gst_buffer_unmap(b, &map);
        addrs.push_back(m->physical_address);
    }
    // std::unique removes only neighbouring duplicates, so the addresses have to be sorted for it
    // to prove that all are different.
    std::sort(addrs.begin(), addrs.end());
    EXPECT_EQ(std::unique(addrs.begin(), addrs.end()), addrs.end());
    auto allocs = requests("soc_ipua", "0x490003");
    ASSERT_EQ(allocs.size(), 7u);
    // Requests are rounded up to whole 4096-byte pages. This frame is exactly 765 pages, so the
    // rounding leaves its size as it is.
    EXPECT_EQ(allocs[0][0], long((frame + 4095) / 4096 * 4096));

    // Returned buffers are not kept: the last one back frees the size.
    for (size_t i = 0; i + 1 < held.size(); i++) gst_buffer_unref(held[i]);
    EXPECT_EQ(count("soc_ipua", "0x490004"), 0u);
    gst_buffer_unref(held.back());
    EXPECT_EQ(count("soc_ipua", "0x490004"), 7u);

    // The next stream start: PAUSED to READY let the pool go, and the new
    // answer can be configured.
    EXPECT_EQ(gst_element_set_state(s.element, GST_STATE_PAUSED), GST_STATE_CHANGE_ASYNC);
    gst_element_set_state(s.element, GST_STATE_READY);
    EXPECT_FALSE(gst_buffer_pool_is_active(pool));
    GstBufferPool *next = s.offer(kNv12_1088);
    ASSERT_NE(next, nullptr);
    // The test still holds its reference to the old pool, so its address cannot have been reused
    // and different pointers do mean different pools.
    EXPECT_NE(next, pool);
    EXPECT_TRUE(Sink::start(next, kNv12_1088, frame));
    gst_buffer_pool_set_active(next, FALSE);
    gst_object_unref(next);
    gst_object_unref(pool);
}

TEST_F(IsinkTest, RequestSizeOtherThanTheFrameSize) {
    Sink s;
    const char *caps = "video/x-raw, format=(string)NV12, width=(int)64, height=(int)64";
    const guint frame = 64 * 64 * 3 / 2;  // 6144: two pages
    // One size below the frame's 6144 bytes and one above it. The buffer reports the size asked
    // for, but its memory covers the larger of the two: 100 still gets two pages, 8192 bytes, and
    // 16144 gets four pages, 16384 bytes. A task drawing a full frame then stays inside the block.
    for (guint asked : {100u, frame + 10000}) {
        GstBufferPool *pool = s.offer(caps);
        ASSERT_TRUE(Sink::start(pool, caps, asked));
        GstBuffer *b = acquire(pool);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(gst_buffer_get_size(b), asked);
        GstBufMeta *m = gst_buffer_get_buf_meta(b);
        EXPECT_GE(phys_block_size(m->physical_address), std::max<size_t>(asked, frame)) << asked;
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_WRITE));
        memset(map.data, 0xab, map.size);  // the whole of it is the buffer's
        gst_buffer_unmap(b, &map);
        gst_buffer_unref(b);
        gst_buffer_pool_set_active(pool, FALSE);
        gst_object_unref(pool);
    }
    auto allocs = requests("soc_ipua", "0x490003");
    ASSERT_EQ(allocs.size(), 2u);
    EXPECT_EQ(allocs[0][0], 8192);
    EXPECT_EQ(allocs[1][0], long((frame + 10000 + 4095) / 4096 * 4096));
}

// The allocation step called directly, and the ALLOCATION query without
// caps or without a pool asked for.
TEST_F(IsinkTest, AllocationStepAndQueryEdges) {
    Sink s;
    const char *text = "video/x-raw, format=(string)NV12, width=(int)64, height=(int)64";
    GstCaps *caps = gst_caps_from_string(text);
    GstBuffer *b = nullptr;
    // Called without any set_caps before it, so this call also has to take the settings, and it
    // does so from the caps passed in.
    ASSERT_EQ(mm_gst_isink_buffer_alloc(s.isink, 100, caps, &b), GST_FLOW_OK);
    EXPECT_EQ(s.isink->setting_done, 1);  // taken from the request's caps
    EXPECT_EQ(s.isink->frame_size, 64 * 64 * 3 / 2);
    ASSERT_NE(gst_buffer_get_buf_meta(b), nullptr);
    gst_buffer_unref(b);
    // A pointer that is only compared and not followed. It differs from nullptr so that the check
    // below can tell whether a failed allocation clears the output.
    GstBuffer *const untouched = reinterpret_cast<GstBuffer *>(&s);
    // G_MAXINT passes the int range once it is rounded up to a page, and the next value does not
    // fit an int to begin with. Both must end in an error instead of a small allocation.
    for (guint size : {guint(G_MAXINT), guint(G_MAXINT) + 1u}) {
        b = untouched;
        EXPECT_EQ(mm_gst_isink_buffer_alloc(s.isink, size, caps, &b), GST_FLOW_ERROR) << size;
        EXPECT_EQ(b, nullptr);
    }
    // Both release functions must accept a null pointer and do nothing.
    mm_gst_isink_free_hwbuffer(nullptr);
    mm_gst_isink_free_external_frame(nullptr);

    // Without caps there is no frame size to answer with, so the query is declined. Without need
    // for a pool it is accepted with no pool, but the buffer metadata is still announced.
    GstQuery *q = gst_query_new_allocation(nullptr, TRUE);
    EXPECT_FALSE(s.klass()->propose_allocation(GST_BASE_SINK(s.element), q));
    gst_query_unref(q);
    q = gst_query_new_allocation(caps, FALSE);
    EXPECT_TRUE(s.klass()->propose_allocation(GST_BASE_SINK(s.element), q));
    EXPECT_EQ(gst_query_get_n_allocation_pools(q), 0u);
    EXPECT_TRUE(gst_query_find_allocation_meta(q, GST_BUF_META_API_TYPE, nullptr));
    gst_query_unref(q);
    gst_caps_unref(caps);
}

// ---------------------------------------------------------------------------
// External frames.

struct Announced {
    std::vector<MmIsinkExternalFrame> frames;
    guint32 fourcc = 0;
    // When false, the handler fills in the frames but leaves the result at 0, which the sink must
    // treat as a refusal.
    bool accept = true;
    std::vector<uint8_t> memory;  // the frames' planes
};

void on_allocate(GstElement *, gpointer record, gpointer data) {
    auto *a = static_cast<Announced *>(data);
    auto *rec = static_cast<MmIsinkSignalRecord *>(record);
    EXPECT_EQ(rec->one, 1);
    EXPECT_EQ(rec->result, 0);
    auto *list = static_cast<MmIsinkFrameList *>(rec->data);
    a->fourcc = list->fourcc;
    // Room for the largest frame the tests announce, 640 x 368 at 12 bits. The 320 x 240 frames of
    // the other test use only part of their share. Zero filling lets a test see which bytes were
    // written.
    a->memory.assign(size_t(list->count) * 640 * 368 * 3 / 2, 0);
    for (int i = 0; i < list->count; i++) {
        MmIsinkExternalFrame *f = list->frames[i];
        // Copied before the pointers are filled in, so the test compares what the sink announced
        // and not what the handler added.
        a->frames.push_back(*f);
        uint8_t *y = a->memory.data() + size_t(i) * 640 * 368 * 3 / 2;
        f->vaddr = y;
        // Planar layout: the first chroma plane follows 640 x 368 = 235520 luma bytes, and the
        // second starts a quarter of that later, at 294400. The physical addresses are invented,
        // distinct and nonzero.
        f->uaddr = y + 640 * 368;
        f->vplane = y + 640 * 368 * 5 / 4;
        f->paddr = 0x1000u * (i + 1);
    }
    // Set last, once the planes of all frames are in place; the sink reads it after the handler
    // returns.
    if (a->accept) rec->result = 1;
}

TEST_F(IsinkTest, RealignModeAnnouncesSixFrames) {
    for (bool accept : {true, false}) {
        Sink s;
        Announced a;
        a.accept = accept;
        g_signal_connect(s.element, "allocate-video-frames", G_CALLBACK(on_allocate), &a);
        g_object_set(s.element, "use-external-buffer", TRUE, nullptr);
        // No buffer count in the caps, so the sink settles on six frames. 636 x 360 is rounded up
        // to 640 x 368.
        s.set_caps("video/x-raw, format=(string)I420, width=(int)636, height=(int)360");
        EXPECT_EQ(s.isink->realign, 1);
        EXPECT_EQ(s.isink->buffers_required, 6);
        ASSERT_EQ(a.frames.size(), 6u);
        EXPECT_EQ(a.fourcc, IPU_PIX_I420);
        for (const MmIsinkExternalFrame &f : a.frames) {
            EXPECT_EQ(f.width, 640);
            EXPECT_EQ(f.height, 368);
            EXPECT_EQ(f.crop_left, 0);
            // In the announced frames the crop is given as margins, 640 - 636 = 4 and 368 - 360 =
            // 8, unlike the edges kept in the sink's settings.
            EXPECT_EQ(f.crop_right, 4);
            EXPECT_EQ(f.crop_top, 0);
            EXPECT_EQ(f.crop_bottom, 8);
        }
        EXPECT_EQ(s.isink->negotiated.width, 636);
        EXPECT_EQ(g_queue_get_length(&s.isink->free_frames), accept ? 6u : 0u);
        // Realign mode hands out ordinary buffers.
        GstBuffer *b = nullptr;
        // Null caps are fine at this point, since the settings have already been taken. The buffer
        // carries no hardware metadata, so drawing it needs a copy.
        ASSERT_EQ(mm_gst_isink_buffer_alloc(s.isink, 1000, nullptr, &b), GST_FLOW_OK);
        EXPECT_EQ(gst_buffer_get_buf_meta(b), nullptr);
        // Drawn with render notify: the frame's crop is copied into a frame.
        g_object_set(s.element, "render-notify", TRUE, nullptr);
        // A tightly packed I420 picture with its own value in each plane: 228960 luma bytes, then
        // 57240 for each chroma plane. The different fills show whether each plane reaches its own
        // place.
        GstBuffer *in = gst_buffer_new_allocate(nullptr, 636 * 360 * 3 / 2, nullptr);
        gst_buffer_memset(in, 0, 0x11, 636 * 360);
        gst_buffer_memset(in, 636 * 360, 0x22, 636 * 360 / 4);
        gst_buffer_memset(in, 636 * 360 * 5 / 4, 0x33, 636 * 360 / 4);
        EXPECT_EQ(s.render(in), GST_FLOW_OK);
        if (accept) {
            // held is the sink's own buffer around a supplied frame, not the one rendered, and its
            // metadata leads back to the frame record.
            GstBufMeta *m = gst_buffer_get_buf_meta(s.isink->held);
            ASSERT_NE(m, nullptr);
            auto *f = static_cast<MmIsinkExternalFrame *>(m->private_data);
            const uint8_t *y = static_cast<uint8_t *>(f->vaddr);
            EXPECT_EQ(y[0], 0x11);
            // The source rows are 636 bytes and the frame's rows 640, so the copy has to go row by
            // row. Column 635 of row 359 is the last visible pixel; column 636 must still hold the
            // 0 from the handler. The chroma rows are 320 bytes apart with 318 in use, so column
            // 317 of row 179 is the last one.
            EXPECT_EQ(y[359 * 640 + 635], 0x11);
            EXPECT_EQ(y[359 * 640 + 636], 0);  // outside the crop
            EXPECT_EQ(static_cast<uint8_t *>(f->uaddr)[179 * 320 + 317], 0x22);
            EXPECT_EQ(static_cast<uint8_t *>(f->vplane)[0], 0x33);
            EXPECT_EQ(g_queue_get_length(&s.isink->free_frames), 5u);
        } else {
            EXPECT_EQ(s.isink->held, nullptr);  // nothing to draw
        }
        gst_buffer_unref(in);
        gst_buffer_unref(b);
        // Closing drops the held buffer, and with it the sixth frame goes back to the queue.
        gst_element_set_state(s.element, GST_STATE_READY);
        gst_element_set_state(s.element, GST_STATE_NULL);
        EXPECT_EQ(g_queue_get_length(&s.isink->free_frames), accept ? 6u : 0u);
    }
}

TEST_F(IsinkTest, SuppliedFramesAreHandedOutAndComeBack) {
    Sink s;
    Announced a;
    g_signal_connect(s.element, "allocate-video-frames", G_CALLBACK(on_allocate), &a);
    g_object_set(s.element, "use-external-buffer", TRUE, nullptr);
    // Here the caps name a count, so the sink announces two frames at their exact size and the
    // pool hands out those frames themselves.
    const char *caps = "video/x-raw, format=(string)NV12, width=(int)320, height=(int)240, "
                       "num-buffers-required=(int)2";
    GstBufferPool *pool = s.offer(caps);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(s.isink->realign, 0);
    ASSERT_EQ(a.frames.size(), 2u);
    ASSERT_TRUE(Sink::start(pool, caps, 320 * 240 * 3 / 2));
    GstBuffer *b1 = acquire(pool), *b2 = acquire(pool);
    ASSERT_TRUE(b1 && b2);
    GstBufMeta *m = gst_buffer_get_buf_meta(b1);
    ASSERT_NE(m, nullptr);
    auto *frame = static_cast<MmIsinkExternalFrame *>(m->private_data);
    EXPECT_EQ(m->physical_address, frame->paddr);
    // While a frame is out it points at the element and holds a reference to it, so the sink
    // cannot go away under a buffer still in use downstream or in the decoder.
    EXPECT_EQ(frame->isink, s.element);
    GstBuffer *none = nullptr;
    // Both frames are out. The pool answers with an error at once instead of waiting for one to
    // return, so callers must be ready for that.
    EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &none, nullptr), GST_FLOW_ERROR);
    EXPECT_EQ(none, nullptr);
    gst_buffer_unref(b1);
    EXPECT_EQ(g_queue_get_length(&s.isink->free_frames), 1u);
    EXPECT_EQ(frame->isink, nullptr);
    GstBuffer *again = acquire(pool);
    // The other frame is still out with b2, so the one just returned is the only candidate.
    EXPECT_EQ(gst_buffer_get_buf_meta(again)->private_data, frame);
    // One reference of the test's own and one for each of the two buffers; the pool adds none to
    // the element.
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(s.element), 3);  // one for each frame out
    gst_buffer_unref(again);
    gst_buffer_unref(b2);
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(s.element), 1);
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
}

// ---------------------------------------------------------------------------
// The render step.

struct RenderTest : IsinkTest {
    Sink s;
    GstBufferPool *pool = nullptr;
    void SetUp() override {
        IsinkTest::SetUp();
        s.set_caps(kNv12_1088);
        pool = s.offer(kNv12_1088);
        ASSERT_NE(pool, nullptr);
        ASSERT_TRUE(Sink::start(pool, kNv12_1088, 1920 * 1088 * 3 / 2));
        s.window(0, 40, 1280, 720);
        // Without this the render step would blank the frame buffer instead of drawing.
        g_object_set(s.element, "disp_mode", 1, nullptr);
    }
    void TearDown() override {
        // The switch and the three values reset below are globals that outlive the sink, so each
        // test has to put them back for the next one.
        g_object_set(s.element, "disp_mode", 0, nullptr);
        // Rendered to without a state change, the sink still holds its last
        // frame: its close (READY to NULL) drops it.
        gst_element_set_state(s.element, GST_STATE_READY);
        gst_element_set_state(s.element, GST_STATE_NULL);
        gst_buffer_pool_set_active(pool, FALSE);
        gst_object_unref(pool);
        g_rect = nullptr;
        g_fb_num = 1;
        g_ipu_num = 0;
    }
};

TEST_F(RenderTest, WorkedTaskRecord) {
    GstBuffer *b = acquire(pool);
    const uint32_t paddr = gst_buffer_get_buf_meta(b)->physical_address;
    EXPECT_EQ(s.render(b), GST_FLOW_OK);
    auto tasks = requests("soc_ipua", kTask);
    ASSERT_EQ(tasks.size(), 1u);
    // Order of the logged values: input size and format, crop position and size, input address,
    // output size and format, a zero, window position and size, output address, then four more, of
    // which the last is 0 for a task that was drawn. The crop height is 1080 although the frame
    // has 1088 rows. Other tests rely on these places: 7 is the input address, 8 and 9 the output
    // size, 16 the output address.
    const std::vector<long> want{1920, 1088, long(IPU_PIX_NV12), 0,    0, 1920, 1080,
                                 long(paddr), 1280, 800,  long(IPU_PIX_BGR3), 0, 0, 40,
                                 1280, 720, long(fb(1).mem_addr), 1, 0, 100, 0};
    EXPECT_EQ(tasks[0], want);
    EXPECT_EQ(s.isink->held, b);
    // The open puts the variable information back as it read it.
    auto got = requests("fbb", "0x490046"), put = requests("fbb", "0x490047");
    ASSERT_EQ(put.size(), 1u);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(put[0], got[0]);
    // The next frame: one task, no other request.
    const size_t fb_requests = ipt::log_lines("fbb").size();
    GstBuffer *b2 = acquire(pool);
    EXPECT_EQ(s.render(b2), GST_FLOW_OK);
    EXPECT_EQ(count("soc_ipua", kTask), 2u);
    EXPECT_EQ(ipt::log_lines("fbb").size(), fb_requests);
    EXPECT_EQ(s.isink->held, b2);
    // Gives back only the test's references. The sink still holds b2 and lets it go when it is
    // closed.
    gst_buffer_unref(b);
    gst_buffer_unref(b2);
}

TEST_F(RenderTest, TaskGoesToTheSelectedIpu) {
    g_ipu_num = 1;
    GstBuffer *b = acquire(pool);
    s.render(b);
    gst_buffer_unref(b);
    EXPECT_EQ(count("soc_ipua", kTask), 0u);
    auto tasks = requests("soc_ipub", kTask);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].back(), 0) << "drawn";
}

// A frame buffer first opened by the blank path (display off) still gets
// its size read when drawing starts, and again after another was drawn on.
TEST_F(RenderTest, OutputSizeIsThatOfTheFrameBufferDrawnOn) {
    // Rendering with the display off opens frame buffer 1 on the blank path, which needs no size.
    // The first draw must then read the size although the device is already open.
    g_object_set(s.element, "disp_mode", 0, nullptr);
    GstBuffer *b = acquire(pool);
    s.render(b);
    g_object_set(s.element, "disp_mode", 1, nullptr);
    s.render(b);
    {
        ipt::Dev fb0("/dev/fba");  // frame buffer 0 at another size
        fb_var_info var{};
        ASSERT_EQ(fb0.ioctl(FB_GET_VAR_INFO, &var), 0);
        // Only the height changes. The window ends at 40 + 720 = 760, so it still fits into 768
        // rows and the task can succeed. The braces close the device before the sink uses it.
        var.yres = var.yres_virtual = 768;
        ASSERT_EQ(fb0.ioctl(FB_PUT_VAR_INFO, &var), 0);
    }
    g_fb_num = 0;
    s.render(b);
    g_fb_num = 1;
    s.render(b);
    gst_buffer_unref(b);
    auto tasks = requests("soc_ipua", kTask);
    // Four renders but three tasks, since the first one only blanked. Reading 1280 x 800 again in
    // the last shows that the size is not kept from the frame buffer drawn on in between.
    ASSERT_EQ(tasks.size(), 3u);
    const long want[3][2] = {{1280, 800}, {1280, 768}, {1280, 800}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(tasks[i][8], want[i][0]) << "task " << i;
        EXPECT_EQ(tasks[i][9], want[i][1]) << "task " << i;
        EXPECT_EQ(tasks[i].back(), 0) << "task " << i;
    }
}

TEST_F(RenderTest, AlphaWindowFromTheRequestedArea) {
    // Position 100, 50 and size 640 x 360, so the opaque part covers columns 100 to 739 and rows
    // 50 to 409.
    PBK_DISPLAY_SETTING area = {{100, 50, 640, 360}, 0, 0};
    g_rect = &area;
    GstBuffer *b = acquire(pool);
    s.render(b);
    gst_buffer_unref(b);
    screen_fb_info info = fb(1);
    EXPECT_EQ(info.blank, 0);
    EXPECT_EQ(info.local_alpha_on, 1u);
    EXPECT_EQ(info.alpha_active, info.alpha_addr[0]);
    // There are two alpha buffers with one byte a pixel in rows of 1280. Both must hold the same
    // window, since either can be the active one.
    for (uint32_t addr : info.alpha_addr) {
        const uint8_t *a = reinterpret_cast<const uint8_t *>(uintptr_t(addr));
        size_t wrong = 0;
        for (uint32_t y = 0; y < 800; y++)
            for (uint32_t x = 0; x < 1280; x++) {
                const bool in = y >= 50 && y < 410 && x >= 100 && x < 740;
                if (a[y * 1280 + x] != (in ? 255 : 0)) wrong++;
            }
        EXPECT_EQ(wrong, 0u);
    }
    auto bufs = requests("fbb", "0x490056");
    // The second buffer is sent first and the first one last, which is why alpha_addr[0] is the
    // active buffer above.
    ASSERT_EQ(bufs.size(), 2u);
    EXPECT_EQ(bufs[0][0], long(info.alpha_addr[1]));
    EXPECT_EQ(bufs[1][0], long(info.alpha_addr[0]));
    // The task comes after the window.
    EXPECT_EQ(count("soc_ipua", kTask), 1u);

    // Close clears the frame memory and blanks frame buffer 1.
    uint8_t *mem = reinterpret_cast<uint8_t *>(uintptr_t(info.mem_addr));
    // Makes sure the drawing left something in the memory; otherwise the check for zeros after the
    // close would prove nothing.
    EXPECT_GT(std::count_if(mem, mem + 1280 * 800 * 3, [](uint8_t v) { return v != 0; }), 0);
    gst_element_set_state(s.element, GST_STATE_READY);
    gst_element_set_state(s.element, GST_STATE_NULL);
    EXPECT_EQ(std::count(mem, mem + 1280 * 800 * 3, 0), 1280 * 800 * 3);
    EXPECT_EQ(fb(1).blank, 1);
    EXPECT_EQ(s.isink->held, nullptr);
    // Back to 0 so that the next opening unblanks the frame buffer again.
    EXPECT_EQ(g_fb_unblank, 0);
}

// Close clears the whole frame memory of the frame buffer opened last, its
// virtual rows included.
TEST_F(RenderTest, CloseClearsTheVirtualRowsToo) {
    {
        ipt::Dev fbb("/dev/fbb");
        fb_var_info var{};
        ASSERT_EQ(fbb.ioctl(FB_GET_VAR_INFO, &var), 0);
        // Twice the visible 800 rows, so the memory to clear is 1280 x 1600 x 3 = 6144000 bytes.
        var.yres_virtual = 1600;
        ASSERT_EQ(fbb.ioctl(FB_PUT_VAR_INFO, &var), 0);
    }
    GstBuffer *b = acquire(pool);
    s.render(b);
    gst_buffer_unref(b);
    uint8_t *mem = reinterpret_cast<uint8_t *>(uintptr_t(fb(1).mem_addr));
    const size_t size = 1280 * 1600 * 3;
    // The very last byte lies in the virtual rows, which the drawing does not reach. Marking it
    // shows whether the clearing goes to the end.
    mem[size - 1] = 0x5a;
    gst_element_set_state(s.element, GST_STATE_READY);
    gst_element_set_state(s.element, GST_STATE_NULL);
    EXPECT_EQ(size_t(std::count(mem, mem + size, 0)), size);
}

TEST_F(RenderTest, WithoutAreaTheWindowIsTransparent) {
    GstBuffer *b = acquire(pool);
    s.render(b);
    gst_buffer_unref(b);
    const screen_fb_info info = fb(1);
    const uint8_t *a = reinterpret_cast<const uint8_t *>(uintptr_t(info.alpha_addr[0]));
    // With no area requested, all 1024000 alpha bytes are 0.
    EXPECT_EQ(std::count(a, a + 1280 * 800, 0), 1280 * 800);
}

TEST_F(RenderTest, DisplayOffBlanksEachFrame) {
    g_object_set(s.element, "disp_mode", 0, nullptr);
    for (int i = 0; i < 2; i++) {
        GstBuffer *b = acquire(pool);
        EXPECT_EQ(s.render(b), GST_FLOW_OK);
        // The frame is kept even though nothing is drawn, just as when the display is on.
        EXPECT_EQ(s.isink->held, b);
        gst_buffer_unref(b);
    }
    EXPECT_EQ(count("soc_ipua", kTask), 0u);
    auto blanks = requests("fbb", "0x490048");
    ASSERT_EQ(blanks.size(), 2u);
    EXPECT_EQ(blanks[0][0], 1);
    // Switching the display off in the first line of the test reset the counter, so it stands at
    // one for each of the two frames.
    EXPECT_EQ(gbg_disable_disp_count, 2);
    g_fb_num = 0;  // the selected frame buffer is the one blanked
    GstBuffer *b = acquire(pool);
    s.render(b);
    gst_buffer_unref(b);
    EXPECT_EQ(count("fbb", "0x490048"), 2u);
    EXPECT_EQ(count("fba", "0x490048"), 1u);
}

TEST_F(RenderTest, TooSmallWindowSendsNoTask) {
    struct Window {
        int w, h;
        bool task;
    };
    // A negative size compares as a large one: the task is sent (and refused).
    size_t tasks = 0;
    // The limits are 64 columns and 8 rows, checked just below and exactly at them. The rows
    // without a task must come first: the counts of zero below cover the whole log, and the first
    // drawn frame unblanks the frame buffer for good.
    for (const Window &w : {Window{63, 720, false}, Window{1280, 7, false}, Window{64, 8, true},
                            Window{-64, 720, true}}) {
        s.window(0, 40, 0, w.h);
        // Written straight into the record because the width property does not accept negative
        // values. Left is 0, so the right edge equals the width.
        s.isink->disp[0].right = w.w;
        GstBuffer *b = acquire(pool);
        testing::internal::CaptureStdout();
        s.render(b);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.isink->held, b);
        gst_buffer_unref(b);
        EXPECT_EQ(count("soc_ipua", kTask), tasks + (w.task ? 1u : 0u)) << w.w << "x" << w.h;
        // Compares two truth values: the error line must appear for the negative width and for no
        // other row.
        EXPECT_EQ(out == "mm_gst_isink_show_frame IPU_ROT_IC_TASK display error\n", w.w < 0) << out;
        tasks = count("soc_ipua", kTask);
        if (!w.task) {
            EXPECT_EQ(count("fbb", "0x490048"), 0u);  // not unblanked
            EXPECT_EQ(count("fbb", "0x490055"), 0u);  // no alpha window
            EXPECT_EQ(g_fb_unblank, 0);
        }
    }
}

TEST_F(RenderTest, FrameBufferZeroIsNotUnblankedNorBlankedAtClose) {
    g_fb_num = 0;
    GstBuffer *b = acquire(pool);
    s.render(b);
    gst_buffer_unref(b);
    auto tasks = requests("soc_ipua", kTask);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0][16], long(fb(0).mem_addr));
    // The flag is set as for any frame buffer, but no blank or alpha request goes to frame buffer
    // 0.
    EXPECT_EQ(g_fb_unblank, 1);
    EXPECT_EQ(count("fba", "0x490048"), 0u);
    EXPECT_EQ(count("fba", "0x490055"), 0u);
    // The element was not in PAUSED, so this close leaves the pool active and a buffer can still
    // be acquired from it below.
    gst_element_set_state(s.element, GST_STATE_READY);
    gst_element_set_state(s.element, GST_STATE_NULL);
    EXPECT_EQ(count("fba", "0x490048"), 0u);
    EXPECT_EQ(count("fbb", "0x490048"), 0u);
    EXPECT_EQ(g_fb_unblank, 0);
    // A frame buffer that does not exist gets no task.
    g_fb_num = 7;
    GstBuffer *c = acquire(pool);
    s.render(c);
    gst_buffer_unref(c);
    // Still the one task from before: an unknown number draws nothing, and the render call returns
    // normally.
    EXPECT_EQ(count("soc_ipua", kTask), 1u);
}

TEST_F(RenderTest, UnmarkedBufferIsDrawnThroughACopy) {
    const gsize frame = 1920 * 1088 * 3 / 2;
    // The exact frame size and one with 50000 extra bytes. The copy has to take the whole input,
    // so its memory must follow the larger buffer and not just the frame.
    for (gsize size : {frame, frame + 50000}) {
        GstBuffer *in = gst_buffer_new_allocate(nullptr, size, nullptr);
        gst_buffer_memset(in, 0, 0x5a, size);
        // The count runs on from the first round, so each round checks for one more allocation
        // than it started with.
        const size_t allocs = count("soc_ipua", "0x490003");
        EXPECT_EQ(s.render(in), GST_FLOW_OK);
        EXPECT_EQ(count("soc_ipua", "0x490003"), allocs + 1);
        ASSERT_NE(s.isink->held, nullptr);
        EXPECT_NE(s.isink->held, in);
        GstBufMeta *m = gst_buffer_get_buf_meta(s.isink->held);
        ASSERT_NE(m, nullptr);
        EXPECT_GE(phys_block_size(m->physical_address), size);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(m->physical_address));
        EXPECT_EQ(size_t(std::count(p, p + size, 0x5a)), size);
        auto tasks = requests("soc_ipua", kTask);
        ASSERT_FALSE(tasks.empty());
        EXPECT_EQ(tasks.back()[7], long(m->physical_address));
        // The sink keeps its copy, so the input's memory is free for its owner as soon as render
        // returns.
        EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(in), 1);  // not held
        gst_buffer_unref(in);
    }
}

TEST_F(RenderTest, RenderNotifyGivesTheFramesOwnerRecord) {
    gpointer got = nullptr;
    int calls = 0;
    // The handler must be a plain function pointer, so the lambda captures nothing and reaches the
    // test's variables through this struct. The unary plus does the conversion that G_CALLBACK
    // needs. The struct has to live as long as the handler can be called.
    struct Ctx {
        gpointer *got;
        int *calls;
    } ctx{&got, &calls};
    g_signal_connect(s.element, "show-video-frame",
                     G_CALLBACK(+[](GstElement *, gpointer rec, gpointer data) {
                         auto *c = static_cast<Ctx *>(data);
                         *c->got = static_cast<MmIsinkSignalRecord *>(rec)->data;
                         (*c->calls)++;
                     }),
                     &ctx);
    g_object_set(s.element, "render-notify", TRUE, nullptr);
    GstBuffer *b = acquire(pool);
    s.render(b);
    EXPECT_EQ(calls, 1);
    // The record passes on the private data of the buffer's metadata, here the hardware buffer of
    // the pool, so a listener can tell which frame was shown.
    EXPECT_EQ(got, gst_buffer_get_buf_meta(b)->private_data);
    gst_buffer_unref(b);
}

}  // namespace
