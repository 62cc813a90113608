// The decoder element's frame: options and their key file, the seek-mode
// switch, the pad templates.
#include <string.h>

#include <utility>
#include <vector>

#include "vpudec_fixture.h"

namespace {

// Drives the decoder element through its GObject properties and pad templates, then calls the
// option store functions directly on a hand-made table. In the element tests a key file goes into
// the test's own root, an instance is created, and its properties are read back as integers. The
// file has to exist before the instance does, because options are read at creation. Two things
// outlive an instance and are shared across the process, the seek mode switch and the open VPU
// driver, so the tests that touch them put them back before they end.
struct KeyFileCase {
    const char *name;
    const char *file;  // null: no key file
    // Values are held as gint64 because prop() widens booleans, ints, uints and enums to that
    // type. A property that is not listed goes unchecked for that case.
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

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// KeyFileCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const KeyFileCase &c, std::ostream *os) { *os << c.name; }

// The parameter interface is added in a subclass so that the plain TEST_F tests can go on using
// VpudecTest without a parameter.
class KeyFile : public VpudecTest, public ::testing::WithParamInterface<KeyFileCase> {};

// A rejected number leaves the default in place: frame-plus=0 is below the minimum of 1, so 6
// stays, and a mask of 1024 is above 0x3ff (1023), so 0x3ff stays. A boolean differs, since a text
// that is not recognised still gets written as false: "True" turns framedrop from its default 1 to
// 0, while "TRUE" counts as true.
TEST_P(KeyFile, OverridesTheDefaults) {
    const KeyFileCase &c = GetParam();
    if (c.file) write_option_file(c.file);
    GstElement *e = make_decoder();
    ASSERT_NE(e, nullptr);
    for (const auto &[name, value] : c.expect) EXPECT_EQ(prop(e, name), value) << name;
    // Fixed words of the block that no option sets.
    const VpudecOptions &o = GST_VPUDEC(e)->options;
    // The reference points into the instance itself, so these checks have to come before the
    // unref.
    EXPECT_EQ(o.damaged_threshold, 30);
    EXPECT_EQ(o.retry_limit, 50);
    EXPECT_EQ(o.alloc_retry, 0);
    gst_object_unref(e);
}

// GoogleTest builds the test name from the returned text, so case names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vpudec, KeyFile, ::testing::ValuesIn(kKeyFileCases),
                         [](const ::testing::TestParamInfo<KeyFileCase> &i) { return i.param.name; });

// The file is read for every instance.
TEST_F(VpudecTest, KeyFileReadPerInstance) {
    // The first instance is created while no file exists and the second after it is written.
    // Reading 6 from the first afterwards shows that a later file does not reach an existing
    // instance.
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
    // Peeking takes no reference, so nothing is released here, and it yields null unless the class
    // has already been initialised.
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
    // The nick is compared byte for byte, so a change to the option table's text has to be
    // repeated here.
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
    // Enum values run from 0 without gaps, which lets the index serve as the value: index 3 is
    // "nv12", the same 3 that the key file case sets through output-format.
    for (guint i = 0; i < ec->n_values; ++i) {
        EXPECT_EQ(ec->values[i].value, gint(i));
        EXPECT_STREQ(ec->values[i].value_nick, nicks[i]);
        EXPECT_STREQ(ec->values[i].value_name, names[i]);
    }

    struct Spec {
        guint id;
        const char *name, *nick, *blurb;
        // Rows for other types leave these out, and aggregate initialisation then makes them zero.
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
        // Masking lets a property carry further flag bits and still pass, as long as it is both
        // readable and writable.
        EXPECT_EQ(ps->flags & G_PARAM_READWRITE, G_PARAM_READWRITE) << sp.name;
        // A uint spec is not an int spec, so framedrop-level-mask skips this branch; its range is
        // checked separately above.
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
    // The switch would otherwise stay at 2 for whatever runs next in the process. Reading the
    // global afterwards ties the property to the variable behind it.
    g_object_set(c, "seek_mode", 0, nullptr);
    EXPECT_EQ(seek_mode_enable, 0);
    gst_object_unref(c);
}

// Each instance opens the VPU driver for the process; finalize closes it.
TEST_F(VpudecTest, FinalizeClosesTheDriver) {
    GstElement *e = make_decoder();
    // A second load is refused while the element holds the driver, which is how the test sees that
    // creation opened it.
    EXPECT_NE(VPU_DecLoad(), VPU_DEC_OK);  // open already
    gst_object_unref(e);
    EXPECT_EQ(VPU_DecLoad(), VPU_DEC_OK);
    // The successful load above opened the driver again, this time for the test, so the test has
    // to close it.
    VPU_DecUnLoad();
}

// Returns one text per caps structure, in caps order. The pad and the template caps each come with
// a reference that is released before returning.
std::vector<std::string> template_structures(GstElement *e, const char *pad_name) {
    GstPad *pad = gst_element_get_static_pad(e, pad_name);
    GstCaps *caps = gst_pad_get_pad_template_caps(pad);
    std::vector<std::string> out;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        gchar *s = gst_structure_to_string(gst_caps_get_structure(caps, i));
        // strcspn gives the full length when there is no ';', so the text is kept whole in that
        // case. The bytes are copied into the vector before the buffer is freed.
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
    // GST_RANK_PRIMARY is 256, so this is one step above it and wins over primary-ranked decoders
    // in automatic selection.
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
    // Comparing vectors checks order as well as content, so the WVC1 entry must stay ahead of the
    // more general wmvversion 3 entry.
    EXPECT_EQ(template_structures(e, "sink"), want_sink);
    std::vector<std::string> want_src;
    for (const char *f4 : {"NV12", "I420", "YV12", "TNVP", "TNVF"})
        want_src.push_back(std::string("video/x-raw, format=(string)") + f4);
    EXPECT_EQ(template_structures(e, "src"), want_src);
    GstDebugCategory *cat = _gst_debug_get_category("vpudec");
    ASSERT_NE(cat, nullptr);
    // The trailing space belongs to the expected text.
    EXPECT_STREQ(gst_debug_category_get_description(cat), "VPU video ");
    gst_object_unref(e);
    gst_object_unref(f);
}

}  // namespace

namespace {

// The option store over a table of every supported type.
struct AllTypes {
    // Serves as a plain memory block for the store to fill. Booleans and enums take 32 bits, and
    // the string is heap memory that the block's user has to free.
    gint32 b, i;
    guint32 u;
    gint64 i64;
    guint64 u64;
    gint32 e;
    gdouble d;
    gchar *s;
};
// The store functions receive only a base pointer, so the byte offset is what leads a table row to
// its field.
#define AT(f) gint(offsetof(AllTypes, f))
// Default, minimum and maximum are texts, in that order, and the last column supplies the enum
// type. No length is passed along with the table, so the closing row with id -1 marks its end.
// Several numbers need more than 32 bits, so a narrowing parse would show: 0x100000000 would be
// cut to 0.
const GstsutilsOption kAllTypes[] = {
    {1, "b", "b", "b", G_TYPE_BOOLEAN, AT(b), "true", nullptr, nullptr, nullptr},
    {2, "i", "i", "i", G_TYPE_INT, AT(i), "5", "-10", "10", nullptr},
    {3, "u", "u", "u", G_TYPE_UINT, AT(u), "7", "0", "0xffffffff", nullptr},
    {4, "i64", "i64", "i64", G_TYPE_INT64, AT(i64), "-5", "-9000000000", "9000000000", nullptr},
    {5, "u64", "u64", "u64", G_TYPE_UINT64, AT(u64), "0x100000000", "0", "0x200000000", nullptr},
    {6, "e", "e", "e", G_TYPE_ENUM, AT(e), "3", nullptr, nullptr, gst_vpudec_get_output_format_type},
    {7, "d", "d", "d", G_TYPE_DOUBLE, AT(d), "1.5", "0", "2", nullptr},
    {8, "s", "s", "s", G_TYPE_STRING, AT(s), "hello", nullptr, nullptr, nullptr},
    {-1, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

TEST_F(VpudecTest, OptionStoreOverEveryType) {
    GType t = g_type_register_static_simple(
        G_TYPE_OBJECT, "VpudecOptionStoreTest", sizeof(GObjectClass),
        [](gpointer k, gpointer) {
            // GObject refuses to install a writable property without a setter or a readable one
            // without a getter, so these empty handlers must be in place before the install call.
            G_OBJECT_CLASS(k)->set_property = [](GObject *, guint, const GValue *, GParamSpec *) {};
            G_OBJECT_CLASS(k)->get_property = [](GObject *, guint, GValue *, GParamSpec *) {};
            gstsutils_options_install_properties_by_options(kAllTypes, G_OBJECT_CLASS(k));
        },
        sizeof(GObject), nullptr, GTypeFlags(0));
    // Taking the class reference is what runs the class initialiser above. The specs belong to the
    // class, so they are read before the reference is dropped.
    GObjectClass *oc = G_OBJECT_CLASS(g_type_class_ref(t));
    auto *p64 = G_PARAM_SPEC_INT64(g_object_class_find_property(oc, "i64"));
    EXPECT_EQ(p64->minimum, -9000000000);
    EXPECT_EQ(p64->default_value, -5);
    EXPECT_EQ(G_PARAM_SPEC_UINT64(g_object_class_find_property(oc, "u64"))->maximum, 0x200000000u);
    EXPECT_EQ(G_PARAM_SPEC_DOUBLE(g_object_class_find_property(oc, "d"))->default_value, 1.5);
    EXPECT_STREQ(G_PARAM_SPEC_STRING(g_object_class_find_property(oc, "s"))->default_value, "hello");
    g_type_class_unref(oc);

    // Zeroing makes the string pointer null before the store first writes to it.
    AllTypes a{};
    // With either the block or the table null the call must simply return; getting past these two
    // lines is the check.
    gstsutils_options_load_default(kAllTypes, nullptr);
    gstsutils_options_load_default(nullptr, &a);
    gstsutils_options_load_default(kAllTypes, &a);
    EXPECT_EQ(a.b, 1);
    EXPECT_EQ(a.i, 5);
    EXPECT_EQ(a.u, 7u);
    EXPECT_EQ(a.i64, -5);
    EXPECT_EQ(a.u64, 0x100000000u);
    EXPECT_EQ(a.e, 3);
    EXPECT_EQ(a.d, 1.5);
    EXPECT_STREQ(a.s, "hello");

    // Out of range values are dropped; the raw text of a string is kept.
    const char *file = "/usr/share/gst-soc-plugins.conf";
    // Values sit just past or just inside the limits: i=11 exceeds 10 and i64 is one below its
    // minimum, so both keep their defaults, while u64=0x1ffffffff is one under its maximum and is
    // taken. The enum value stands in another group and must not be picked up.
    write_option_file("[grp]\ni=11\nu=0x80000000\ni64=-9000000001\nu64=0x1ffffffff\nd=2.5\n"
                      "s=a\\sb\n[other]\ne=1\n");
    EXPECT_FALSE(gstsutils_options_load_from_keyfile(kAllTypes, nullptr, file, "grp"));
    EXPECT_FALSE(gstsutils_options_load_from_keyfile(kAllTypes, &a, nullptr, "grp"));
    EXPECT_FALSE(gstsutils_options_load_from_keyfile(kAllTypes, &a, "/usr/share/none", "grp"));
    // Dropped values do not count as failure; the result is true although i, i64 and d were all
    // out of range.
    EXPECT_TRUE(gstsutils_options_load_from_keyfile(kAllTypes, &a, file, "grp"));
    EXPECT_EQ(a.i, 5);
    EXPECT_EQ(a.u, 0x80000000u);
    EXPECT_EQ(a.i64, -5);
    EXPECT_EQ(a.u64, 0x1ffffffffu);
    EXPECT_EQ(a.d, 1.5);
    EXPECT_EQ(a.e, 3);
    // The key file syntax reads \s as a space, so finding the backslash still there shows that the
    // text was not unescaped.
    EXPECT_STREQ(a.s, "a\\sb");
    gint v = 0;
    EXPECT_TRUE(gstsutils_elementutil_get_int(file, "grp", "i", &v));
    // This direct read knows no range, so it returns the 11 that the option load dropped.
    EXPECT_EQ(v, 11);
    EXPECT_FALSE(gstsutils_elementutil_get_int(file, "grp", "j", &v));
    EXPECT_FALSE(gstsutils_elementutil_get_int(file, "grp", "i", nullptr));

    // A null text changes nothing but clears a string.
    gstsutils_set_value(&a, &kAllTypes[1], nullptr);
    EXPECT_EQ(a.i, 5);
    // Rows are indexed from 0 while ids start at 1, so index 7 is the string option with id 8.
    gstsutils_set_value(&a, &kAllTypes[7], nullptr);
    EXPECT_EQ(a.s, nullptr);

    // Property access by id; an id missing from the table is no error.
    GValue gv = G_VALUE_INIT;
    g_value_init(&gv, G_TYPE_UINT);
    g_value_set_uint(&gv, 0xfffffff0u);
    EXPECT_TRUE(gstsutils_options_set_option(kAllTypes, &a, 3, &gv));
    EXPECT_EQ(a.u, 0xfffffff0u);
    // Clearing the value first proves that the following get fills it in. The number used lies
    // above the signed 32-bit maximum, so a trip through a signed type would be noticed.
    g_value_set_uint(&gv, 0);
    EXPECT_TRUE(gstsutils_options_get_option(kAllTypes, &a, 3, &gv));
    EXPECT_EQ(g_value_get_uint(&gv), 0xfffffff0u);
    EXPECT_TRUE(gstsutils_options_get_option(kAllTypes, &a, 99, &gv));
    EXPECT_TRUE(gstsutils_options_set_option(kAllTypes, &a, 99, &gv));
    // A null block or a null value is an error even for a known id, unlike an unknown id with
    // valid pointers.
    EXPECT_FALSE(gstsutils_options_get_option(kAllTypes, nullptr, 3, &gv));
    EXPECT_FALSE(gstsutils_options_set_option(kAllTypes, nullptr, 3, &gv));
    EXPECT_FALSE(gstsutils_options_get_option(kAllTypes, &a, 3, nullptr));
    // A GValue has to be unset before it can be initialised with another type.
    g_value_unset(&gv);
    g_value_init(&gv, G_TYPE_INT);
    g_value_set_int(&gv, -7);
    EXPECT_TRUE(gstsutils_options_set_option(kAllTypes, &a, 2, &gv));
    EXPECT_EQ(a.i, -7);
    g_value_unset(&gv);

    EXPECT_EQ(gstsutils_options_search_option_by_id(nullptr, 1), nullptr);
    // The search returns a pointer to the row inside the table, not a copy.
    EXPECT_EQ(gstsutils_options_search_option_by_id(kAllTypes, 4), &kAllTypes[3]);
    EXPECT_FALSE(g_string_to_boolean(nullptr));
    // The string was cleared to null above, which g_free accepts; if that check failed, this still
    // releases the text.
    g_free(a.s);
}

}  // namespace
