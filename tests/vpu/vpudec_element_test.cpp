// The decoder element's frame: options and their key file, the seek-mode
// switch, the pad templates.
#include <string.h>

#include <utility>
#include <vector>

#include "vpudec_fixture.h"

namespace {

struct KeyFileCase {
    const char *name;
    const char *file;  // null: no key file
    std::vector<std::pair<const char *, gint64>> expect;
};

// Every file also sets "low-latency", which shows that the file was read.
const KeyFileCase kKeyFileCases[] = {
    {"no_file", nullptr,
     {{"low-latency", 0}, {"framerate-nu", 30}, {"framerate-de", 1}, {"framedrop", 1},
      {"frame-plus", 6}, {"output-format", 0}, {"framedrop-level-mask", 0x3ff},
      {"experimental-tsm", 1}, {"profile", 0}}},
    {"frame_plus_below_minimum", "[vpudec]\nlow-latency=true\nframe-plus=0\n",
     {{"low-latency", 1}, {"frame-plus", 6}}},
    {"frame_plus_taken", "[vpudec]\nlow-latency=true\nframe-plus=9\n",
     {{"low-latency", 1}, {"frame-plus", 9}}},
    {"boolean_True_is_false", "[vpudec]\nlow-latency=TRUE\nframedrop=True\n",
     {{"low-latency", 1}, {"framedrop", 0}}},
    {"mask_hex", "[vpudec]\nlow-latency=true\nframedrop-level-mask=0x100\n",
     {{"low-latency", 1}, {"framedrop-level-mask", 256}}},
    {"mask_above_maximum", "[vpudec]\nlow-latency=true\nframedrop-level-mask=1024\n",
     {{"low-latency", 1}, {"framedrop-level-mask", 0x3ff}}},
    {"output_format_nv12", "[vpudec]\nlow-latency=true\noutput-format=3\n",
     {{"low-latency", 1}, {"output-format", 3}}},
    {"output_format_not_in_enum", "[vpudec]\nlow-latency=true\noutput-format=9\n",
     {{"low-latency", 1}, {"output-format", 0}}},
    {"other_group", "[vpudec]\nlow-latency=true\n[vpuenc]\nframe-plus=9\n",
     {{"low-latency", 1}, {"frame-plus", 6}}},
};

void PrintTo(const KeyFileCase &c, std::ostream *os) { *os << c.name; }

class KeyFile : public VpudecTest, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(KeyFile, OverridesTheDefaults) {
    const KeyFileCase &c = GetParam();
    if (c.file) write_option_file(c.file);
    GstElement *e = make_decoder();
    ASSERT_NE(e, nullptr);
    for (const auto &[name, value] : c.expect) EXPECT_EQ(prop(e, name), value) << name;
    // Fixed words of the block that no option sets.
    const VpudecOptions &o = GST_VPUDEC(e)->options;
    EXPECT_EQ(o.damaged_threshold, 30);
    EXPECT_EQ(o.retry_limit, 50);
    EXPECT_EQ(o.alloc_retry, 0);
    gst_object_unref(e);
}

INSTANTIATE_TEST_SUITE_P(Vpudec, KeyFile, ::testing::ValuesIn(kKeyFileCases),
                         [](const ::testing::TestParamInfo<KeyFileCase> &i) { return i.param.name; });

// The file is read for every instance.
TEST_F(VpudecTest, KeyFileReadPerInstance) {
    GstElement *a = make_decoder();
    write_option_file("[vpudec]\nframe-plus=12\n");
    GstElement *b = make_decoder();
    EXPECT_EQ(prop(a, "frame-plus"), 6);
    EXPECT_EQ(prop(b, "frame-plus"), 12);
    gst_object_unref(a);
    gst_object_unref(b);
}

// Ranges and defaults are parsed from the table's texts.
TEST_F(VpudecTest, PropertySpecs) {
    GObjectClass *oc = G_OBJECT_CLASS(g_type_class_peek(GST_TYPE_VPUDEC));
    ASSERT_NE(oc, nullptr);
    auto *mask = G_PARAM_SPEC_UINT(g_object_class_find_property(oc, "framedrop-level-mask"));
    EXPECT_EQ(mask->minimum, 0u);
    EXPECT_EQ(mask->maximum, 0x3ffu);
    EXPECT_EQ(mask->default_value, 0x3ffu);
    auto *plus = G_PARAM_SPEC_INT(g_object_class_find_property(oc, "frame-plus"));
    EXPECT_EQ(plus->minimum, 1);
    EXPECT_EQ(plus->maximum, G_MAXINT);
    EXPECT_EQ(plus->default_value, 6);
    EXPECT_STREQ(g_param_spec_get_nick(&plus->parent_instance), "addtionlal frames");
    auto *seek = G_PARAM_SPEC_INT(g_object_class_find_property(oc, "seek_mode"));
    EXPECT_EQ(seek->maximum, G_MAXINT);
    EXPECT_STREQ(g_param_spec_get_blurb(&seek->parent_instance), "");

    GParamSpec *fmt = g_object_class_find_property(oc, "output-format");
    ASSERT_TRUE(G_IS_PARAM_SPEC_ENUM(fmt));
    EXPECT_STREQ(g_type_name(fmt->value_type), "vpudec_outputformat");
    GEnumClass *ec = G_PARAM_SPEC_ENUM(fmt)->enum_class;
    const char *nicks[] = {"auto", "i420", "yv12", "nv12", "tile", "tilefield"};
    ASSERT_EQ(ec->n_values, 6u);
    const char *names[] = {"auto", "I420", "YV12", "NV12", "tiled format", "tiled field format"};
    for (guint i = 0; i < ec->n_values; ++i) {
        EXPECT_EQ(ec->values[i].value, gint(i));
        EXPECT_STREQ(ec->values[i].value_nick, nicks[i]);
        EXPECT_STREQ(ec->values[i].value_name, names[i]);
    }

    struct Spec {
        guint id;
        const char *name, *nick, *blurb;
        gint64 min, max;  // ints only
    };
    const Spec specs[] = {
        {1, "low-latency", "low latency", "set low latency mode enable/disable for streaming case"},
        {2, "framerate-nu", "framerate numerator", "set framerate numerator", 1, G_MAXINT},
        {3, "framerate-de", "framerate denominator", "set framerate denominator", 1, G_MAXINT},
        {4, "framedrop", "frame drop", "enable adaptive frame drop for smoothly playback"},
        {5, "frame-plus", "addtionlal frames", "set number of addtional frames for smoothly playback",
         1, G_MAXINT},
        {6, "output-format", "output format", "set raw format for output"},
        {7, "framedrop-level-mask", "framedrop level mask",
         "set enable mask for drop policy 0x100: drop B/P frame; 0x200: drop B frame; 0xff mask "
         "of frame not display"},
        {8, "experimental-tsm", "experimental tsm", "enable/disable experimental timestamp algorithm"},
        {9, "profile", "profile", "enable profile on vpudec"},
        {100, "seek_mode", "seek_mode", "", 0, G_MAXINT},
    };
    for (const Spec &sp : specs) {
        GParamSpec *ps = g_object_class_find_property(oc, sp.name);
        ASSERT_NE(ps, nullptr) << sp.name;
        EXPECT_EQ(ps->param_id, sp.id) << sp.name;
        EXPECT_STREQ(g_param_spec_get_nick(ps), sp.nick) << sp.name;
        EXPECT_STREQ(g_param_spec_get_blurb(ps), sp.blurb) << sp.name;
        EXPECT_EQ(ps->flags & G_PARAM_READWRITE, G_PARAM_READWRITE) << sp.name;
        if (G_IS_PARAM_SPEC_INT(ps)) {
            EXPECT_EQ(G_PARAM_SPEC_INT(ps)->minimum, sp.min) << sp.name;
            EXPECT_EQ(G_PARAM_SPEC_INT(ps)->maximum, sp.max) << sp.name;
        }
    }
}

// "seek_mode" is one switch for the process and outlives every instance.
TEST_F(VpudecTest, SeekModeSharedAndKept) {
    GstElement *a = make_decoder(), *b = make_decoder();
    g_object_set(a, "seek_mode", 1, nullptr);
    EXPECT_EQ(prop(b, "seek_mode"), 1);
    gst_object_unref(a);
    gst_object_unref(b);
    GstElement *c = make_decoder();
    EXPECT_EQ(prop(c, "seek_mode"), 1);
    g_object_set(c, "seek_mode", 2, nullptr);
    EXPECT_EQ(prop(c, "seek_mode"), 2);
    g_object_set(c, "seek_mode", 0, nullptr);
    EXPECT_EQ(seek_mode_enable, 0);
    gst_object_unref(c);
}

// Each instance opens the VPU driver for the process; finalize closes it.
TEST_F(VpudecTest, FinalizeClosesTheDriver) {
    GstElement *e = make_decoder();
    EXPECT_NE(VPU_DecLoad(), VPU_DEC_OK);  // open already
    gst_object_unref(e);
    EXPECT_EQ(VPU_DecLoad(), VPU_DEC_OK);
    VPU_DecUnLoad();
}

std::vector<std::string> template_structures(GstElement *e, const char *pad_name) {
    GstPad *pad = gst_element_get_static_pad(e, pad_name);
    GstCaps *caps = gst_pad_get_pad_template_caps(pad);
    std::vector<std::string> out;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        gchar *s = gst_structure_to_string(gst_caps_get_structure(caps, i));
        out.emplace_back(s, strcspn(s, ";"));  // 1.22 ends each structure text with ';'
        g_free(s);
    }
    gst_caps_unref(caps);
    gst_object_unref(pad);
    return out;
}

TEST_F(VpudecTest, PadTemplates) {
    GstElementFactory *f = gst_element_factory_find("vpudec");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME),
                 "VPU-based video decoder");
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS),
                 "Codec/Decoder/Video");
    EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_DESCRIPTION),
                 "Decode compressed video to raw data by using VPU");
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), 257u);
    GstElement *e = gst_element_factory_create(f, nullptr);
    std::vector<std::string> want_sink = {
        "video/mpeg, mpegversion=(int)4",
        "video/x-h264",
        "video/x-h263",
        "video/mpeg, systemstream=(boolean)false, mpegversion=(int){ 1, 2 }",
        "video/x-wmv, wmvversion=(int)3, format=(string)WVC1",
        "video/x-wmv, wmvversion=(int)3",
        "video/x-xvid",
        "video/x-vp8",
        "image/jpeg",
    };
    EXPECT_EQ(template_structures(e, "sink"), want_sink);
    std::vector<std::string> want_src;
    for (const char *f4 : {"NV12", "I420", "YV12", "TNVP", "TNVF"})
        want_src.push_back(std::string("video/x-raw, format=(string)") + f4);
    EXPECT_EQ(template_structures(e, "src"), want_src);
    GstDebugCategory *cat = _gst_debug_get_category("vpudec");
    ASSERT_NE(cat, nullptr);
    EXPECT_STREQ(gst_debug_category_get_description(cat), "VPU video ");
    gst_object_unref(e);
    gst_object_unref(f);
}

}  // namespace
