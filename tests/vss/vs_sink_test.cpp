// The video sink lists the display devices of the block: its "display"
// default is the first device of the configuration.
#include <gst/gst.h>

#include "isink/isink.h"
#include "mm_gst_isink_priv.h"
#include "vss_fixture.h"

namespace {

using SinkDevices = vt::VssTest;

TEST_F(SinkDevices, DisplayDefaultIsTheFirstDevice) {
    // GObject property specs are made while the class is initialised, so the configuration has to
    // be written before the class is first referenced.
    config("[hdmi]\nfb_num=2\nformat=UYVY\nmode0=U:1280x720p-60\n[lcd]\nfb_num=1\nformat=RGBP\n");
    gst_init(nullptr, nullptr);
    gpointer klass = g_type_class_ref(MM_TYPE_GST_ISINK);
    GParamSpec *p = g_object_class_find_property(G_OBJECT_CLASS(klass), "display");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(G_PARAM_SPEC_STRING(p)->default_value, "hdmi");
    p = g_object_class_find_property(G_OBJECT_CLASS(klass), "display-1");
    ASSERT_NE(p, nullptr);
    // The default is the four-letter string "NULL", not a null pointer; only display 0 takes a
    // device from the configuration.
    EXPECT_STREQ(G_PARAM_SPEC_STRING(p)->default_value, "NULL");
    g_type_class_unref(klass);
}

}  // namespace

namespace {

// Display 0 starts on the first device; "display" names compare exactly;
// default sizes come from a device's modes or its maximum; close destroys a
// display's surface.
TEST_F(SinkDevices, DeviceIdsDefaultSizesAndSurfacesAtClose) {
    config("[hdmi]\nfb_num=2\nformat=UYVY\nmode0=U:1280x720p-60\n[lcd]\nfb_num=1\nformat=RGBP\n");
    gst_init(nullptr, nullptr);
    // g_object_new returns a floating reference; sinking it makes the test the owner, and the
    // unref at the end releases it.
    GstElement *e = GST_ELEMENT(gst_object_ref_sink(g_object_new(MM_TYPE_GST_ISINK, nullptr)));
    MmGstISink *sink = MM_GST_ISINK(e);
    // The device id is the fb_num of the entry, so the first device, hdmi, gives 2, not 0; -1
    // means no device.
    EXPECT_EQ(sink->disp[0].device_id, 2);
    for (int i = 1; i < 4; i++) EXPECT_EQ(sink->disp[i].device_id, -1) << i;
    struct Name {
        const char *prop, *name;
        int display, id;
    };
    // "hd" is a prefix of a device name and "hdmi2" extends one; both must reset the id to -1 and
    // not leave the earlier device selected.
    for (const Name &n : {Name{"display", "lcd", 0, 1}, Name{"display", "hd", 0, -1},
                          Name{"display-3", "hdmi", 3, 2}, Name{"display-3", "hdmi2", 3, -1}}) {
        g_object_set(e, n.prop, n.name, nullptr);
        EXPECT_EQ(sink->disp[n.display].device_id, n.id) << n.prop << " " << n.name;
    }
    const vss_block b = block();
    ASSERT_EQ(b.devices[1].fb_num, 1);
    struct Size {
        int devid, mode, width, height;
    };
    // Device 2 has a single mode, so modes 1 and -1 give 0. Device 1 lists no modes and gives its
    // maximum size even for mode 2. Device 5 does not exist.
    for (const Size &s : {Size{2, 0, 1280, 720}, Size{2, 1, 0, 0}, Size{2, -1, 0, 0},
                          Size{1, 2, b.devices[1].width, b.devices[1].height}, Size{5, 0, 0, 0}}) {
        EXPECT_EQ(mm_gst_isink_get_default_width(e, s.devid, s.mode), s.width) << s.devid << " " << s.mode;
        EXPECT_EQ(mm_gst_isink_get_default_height(e, s.devid, s.mode), s.height) << s.devid << " " << s.mode;
    }
    // If both were equal, swapped width and height would pass the checks above.
    EXPECT_NE(b.devices[1].width, b.devices[1].height);

    vs_source src = {0, 64, 0, 64, 64, 64, 0x50424752 /* RGBP */, 0};
    vs_window win = {0, 64, 0, 64, 0};
    // Putting a surface straight into display 2 gives the close something to destroy without
    // playing a stream.
    sink->disp[2].surface = createVideoSurface(1, 0, &src, &win);
    ASSERT_NE(sink->disp[2].surface, nullptr);
    EXPECT_EQ(block().devices[1].vs_count, 1);
    // The element starts in the NULL state, so it has to go up to READY first for the way back to
    // NULL to close anything.
    ASSERT_EQ(gst_element_set_state(e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(e, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(sink->disp[2].surface, nullptr);
    EXPECT_EQ(block().devices[1].vs_count, 0);
    gst_object_unref(e);
}

// The microseconds from one (seconds, microseconds) time to another.
TEST(SinkTime, DiffTime) {
    // The microseconds of the later time are smaller, so the difference needs a borrow: 2 s less
    // 800000 us is 1200000.
    const gint64 a[2] = {10, 900000}, b[2] = {12, 100000};
    EXPECT_EQ(mm_gst_isink_diff_time(a, b), 1200000);
    EXPECT_EQ(mm_gst_isink_diff_time(b, a), -1200000);
}

}  // namespace
