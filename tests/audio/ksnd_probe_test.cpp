// Caps probe steps over parameter blocks that the test fills.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ksnd_test.h"

namespace {

// The bounds are signed so that a case can hold a negative value as a card might report it. fill()
// casts them to the block's unsigned fields, where -1 becomes 4294967295.
struct Block {
    uint32_t mask;
    int32_t rate_min, rate_max, ch_min, ch_max;
};

// The state has to be set as well as the ranges: a block left all zero counts as never filled and
// every query on it fails, which FailingQueriesReleaseTheirCaps relies on.
snddrv_pcm_hw_params_t fill(const Block &b) {
    snddrv_pcm_hw_params_t hw{};
    hw.state = SNDDRV_HW_SPACE;
    hw.format_mask = b.mask;
    hw.rate_min = uint32_t(b.rate_min);
    hw.rate_max = uint32_t(b.rate_max);
    hw.channels_min = uint32_t(b.ch_min);
    hw.channels_max = uint32_t(b.ch_max);
    return hw;
}

// Reads the caps from the factory, so no element is created and no device is touched. The caller
// owns the returned reference and must either unref it or hand it to a detect step, which takes it
// over.
GstCaps *template_caps() {
    EXPECT_TRUE(ksnd_test_register());
    GstElementFactory *f = gst_element_factory_find("ksndsink");
    EXPECT_NE(f, nullptr);
    GstCaps *caps = nullptr;
    for (const GList *l = gst_element_factory_get_static_pad_templates(f); l; l = l->next)
        caps = gst_static_pad_template_get_caps(static_cast<GstStaticPadTemplate *>(l->data));
    gst_object_unref(f);
    return caps;
}

// Runs the three steps in a chain, each narrowing the caps that the one before returned. A step
// consumes its input even when it fails, so after a null the rest are skipped and there is nothing
// to release here.
GstCaps *probe(const Block &b) {
    snddrv_pcm_hw_params_t hw = fill(b);
    GstCaps *caps = gst_ksnd_detect_formats(nullptr, &hw, template_caps());
    if (caps) caps = gst_ksnd_detect_rates(nullptr, &hw, caps);
    if (caps) caps = gst_ksnd_detect_channels(nullptr, &hw, caps);
    return caps;
}

// One structure of the expected caps.
std::string s(const std::string &format, const std::string &rate, const std::string &channels,
              const char *mask = nullptr) {
    std::string r = "audio/x-raw, format=(string)" + format +
                    ", layout=(string)interleaved, rate=(int)" + rate + ", channels=(int)" + channels;
    // Plain one and two channel entries go without a mask, while the 16-channel entry carries an
    // explicit mask of zero; leaving the field out there would make the comparison fail.
    if (mask) r += std::string(", channel-mask=(bitmask)") + mask;
    return r;
}

// The expected structures are listed in the order the probe must return them. An empty list stands
// for empty caps, which is a valid result and differs from the null of a failed probe.
struct Case {
    const char *name;
    Block block;
    std::vector<std::string> expect;
};

constexpr uint32_t S16 = SNDDRV_FMT_S16_LE;
const std::string R = "[8000,48000]";

const Case kCases[] = {
    {"only signed 16-bit", {S16, 8000, 48000, 1, 2}, {s("S16LE", R, "[1,2]")}},
    {"formats in template order",
     {S16 | SNDDRV_FMT_S8 | SNDDRV_FMT_S32_LE | SNDDRV_FMT_S24_3LE | SNDDRV_FMT_S24_LE, 8000,
      48000, 1, 2},
     {s("S32LE", R, "[1,2]"), s("S24LE", R, "[1,2]"), s("S24_32LE", R, "[1,2]"),
      s("S16LE", R, "[1,2]"), s("S8", R, "[1,2]")}},
    // One format code each: the row of its width and depth.
    {"8-bit only", {SNDDRV_FMT_S8, 8000, 48000, 1, 2}, {s("S8", R, "[1,2]")}},
    {"24 bits in 32 only", {SNDDRV_FMT_S24_LE, 8000, 48000, 1, 2}, {s("S24_32LE", R, "[1,2]")}},
    {"packed 24-bit only", {SNDDRV_FMT_S24_3LE, 8000, 48000, 1, 2}, {s("S24LE", R, "[1,2]")}},
    {"32-bit only", {SNDDRV_FMT_S32_LE, 8000, 48000, 1, 2}, {s("S32LE", R, "[1,2]")}},
    {"unsigned-only card plays nothing", {SNDDRV_FMT_U16_LE | SNDDRV_FMT_U8, 8000, 48000, 1, 2}, {}},
    {"unbounded rates", {S16, 0, 0, 1, 2}, {s("S16LE", "[4000,2147483647]", "[1,2]")}},
    {"fixed rate", {S16, 48000, 48000, 1, 2}, {s("S16LE", "48000", "[1,2]")}},
    {"rates below the floor", {S16, 2000, 3000, 1, 2}, {s("S16LE", "4000", "[1,2]")}},
    {"one to six channels",
     {S16, 8000, 48000, 1, 6},
     {s("S16LE", R, "[1,2]"), s("S16LE", R, "3", "0x000000000000000b"),
      s("S16LE", R, "4", "0x0000000000000033"), s("S16LE", R, "6", "0x000000000000003f")}},
    {"swapped bounds",
     {S16, 8000, 48000, 3, 1},
     {s("S16LE", R, "[1,2]"), s("S16LE", R, "3", "0x000000000000000b")}},
    {"negative minimum",
     {S16, 8000, 48000, -1, 2},
     {s("S16LE", R, "[1,2]"), s("S16LE", R, "3", "0x000000000000000b"),
      s("S16LE", R, "4", "0x0000000000000033"), s("S16LE", R, "6", "0x000000000000003f"),
      s("S16LE", R, "8", "0x0000000000000c3f")}},
    {"pro card", {S16, 8000, 48000, 12, 16}, {s("S16LE", R, "16", "0x0000000000000000")}},
    {"large minimum, negative maximum",
     {S16, 8000, 48000, 10, -1},
     {s("S16LE", R, "8", "0x0000000000000c3f")}},
    {"stereo only", {S16, 8000, 48000, 2, 2}, {s("S16LE", R, "2")}},
    {"two to five channels",
     {S16, 8000, 48000, 2, 5},
     {s("S16LE", R, "2"), s("S16LE", R, "3", "0x000000000000000b"),
      s("S16LE", R, "4", "0x0000000000000033")}},
};

TEST(KsndProbe, Table) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        GstCaps *got = probe(c.block);
        ASSERT_NE(got, nullptr);
        std::string want_s;
        for (const auto &st : c.expect) want_s += (want_s.empty() ? "" : "; ") + st;
        // No expected structures means empty caps, which are made directly instead of being parsed
        // from text.
        GstCaps *want = c.expect.empty() ? gst_caps_new_empty() : gst_caps_from_string(want_s.c_str());
        ASSERT_NE(want, nullptr) << want_s;
        gchar *g = gst_caps_to_string(got);
        EXPECT_TRUE(gst_caps_is_strictly_equal(got, want)) << "got  " << g << "\nwant " << want_s;
        // Structure order is part of the result.
        ASSERT_EQ(gst_caps_get_size(got), gst_caps_get_size(want)) << g;
        // Compares by position. The size check before it must be fatal, or an index could run past
        // the end of the expected caps.
        for (guint i = 0; i < gst_caps_get_size(got); i++)
            EXPECT_TRUE(gst_structure_is_equal(gst_caps_get_structure(got, i),
                                               gst_caps_get_structure(want, i)))
                << "structure " << i << " of " << g;
        g_free(g);
        gst_caps_unref(got);
        gst_caps_unref(want);
    }
}

TEST(KsndProbe, FailingQueriesReleaseTheirCaps) {
    GstCaps *t0 = template_caps();
    // A static template keeps a reference to its caps, so their count would not start at one. The
    // private copy has exactly one reference, which makes the counts below exact.
    GstCaps *tmpl = gst_caps_copy(t0);
    gst_caps_unref(t0);
    snddrv_pcm_hw_params_t empty{};  // never filled: every query fails
    // The second reference keeps the caps alive through the call so that their count can be read
    // afterwards: it goes in as 2 and must come out as 1.
    GstCaps *held = gst_caps_ref(tmpl);
    EXPECT_EQ(gst_ksnd_detect_channels(nullptr, &empty, tmpl), nullptr);
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(held), 1);
    // Brings the count back to 2, because the channel query has used up the reference that tmpl
    // stood for.
    tmpl = gst_caps_ref(held);
    EXPECT_EQ(gst_ksnd_detect_rates(nullptr, &empty, tmpl), nullptr);
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(held), 1);
    gst_caps_unref(held);
    // A probe on a handle that is not open fails as a whole.
    GstCaps *t = template_caps();
    // Unlike the detect steps, the whole probe leaves the caller's reference alone, so it is still
    // released here after the failure.
    EXPECT_EQ(gst_ksnd_probe_supported_formats(nullptr, 42, t), nullptr);
    gst_caps_unref(t);
}

}  // namespace
