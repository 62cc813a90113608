// The video sink lists the display devices of the block: its "display"
// default is the first device of the configuration.
#include <gst/gst.h>

#include "isink/isink.h"
#include "vss_fixture.h"

namespace {

using SinkDevices = vt::VssTest;

TEST_F(SinkDevices, DisplayDefaultIsTheFirstDevice) {
    config("[hdmi]\nfb_num=2\nformat=UYVY\nmode0=U:1280x720p-60\n[lcd]\nfb_num=1\nformat=RGBP\n");
    gst_init(nullptr, nullptr);
    gpointer klass = g_type_class_ref(MM_TYPE_GST_ISINK);
    GParamSpec *p = g_object_class_find_property(G_OBJECT_CLASS(klass), "display");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(G_PARAM_SPEC_STRING(p)->default_value, "hdmi");
    p = g_object_class_find_property(G_OBJECT_CLASS(klass), "display-1");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(G_PARAM_SPEC_STRING(p)->default_value, "NULL");
    g_type_class_unref(klass);
}

}  // namespace
