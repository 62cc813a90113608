// Options of "vpudec": the option table over VpudecOptions, the output
// format enum and the caps offered downstream for each output format.
#include <stddef.h>

#include "gstvpudec.h"

// These tables describe the decoder's settings as data. Each option row ties an id and a property
// name to a byte offset inside VpudecOptions, so code that walks the table can reach a field
// without naming it. The output-format row gets its type from a function that registers the enum
// on first use. The rows of the caps map follow the order of that enum's entries, so a format
// added to one needs a matching row in the other.
#define VPUDEC_CAPS_NV12 "video/x-raw, format=(string)NV12"
#define VPUDEC_CAPS_I420 "video/x-raw, format=(string)I420"
#define VPUDEC_CAPS_YV12 "video/x-raw, format=(string)YV12"
#define VPUDEC_CAPS_TNVP "video/x-raw, format=(string)TNVP"
#define VPUDEC_CAPS_TNVF "video/x-raw, format=(string)TNVF"

#define OPT(field) ((gint)offsetof(VpudecOptions, field))

extern "C" {

// Defaults and bounds are strings whatever the option's type, and rows without a range leave the
// bounds null. The row with id -1 ends the table, so new options go before it. The mask's default
// and upper bound, 0x3ff, is 0x100 + 0x200 + 0xff, every bit its help text names.
const GstsutilsOption g_vpudec_option_table[] = {
    {1, "low-latency", "low latency", "set low latency mode enable/disable for streaming case",
     G_TYPE_BOOLEAN, OPT(low_latency), "false", nullptr, nullptr, nullptr},
    {2, "framerate-nu", "framerate numerator", "set framerate numerator", G_TYPE_INT,
     OPT(framerate_nu), "30", "1", "2147483647", nullptr},
    {3, "framerate-de", "framerate denominator", "set framerate denominator", G_TYPE_INT,
     OPT(framerate_de), "1", "1", "2147483647", nullptr},
    {4, "framedrop", "frame drop", "enable adaptive frame drop for smoothly playback",
     G_TYPE_BOOLEAN, OPT(framedrop), "true", nullptr, nullptr, nullptr},
    {5, "frame-plus", "addtionlal frames", "set number of addtional frames for smoothly playback",
     G_TYPE_INT, OPT(frame_plus), "6", "1", "2147483647", nullptr},
    {6, "output-format", "output format", "set raw format for output", G_TYPE_ENUM,
     OPT(output_format), "0", nullptr, nullptr, gst_vpudec_get_output_format_type},
    {7, "framedrop-level-mask", "framedrop level mask",
     "set enable mask for drop policy 0x100: drop B/P frame; 0x200: drop B frame; 0xff mask of "
     "frame not display",
     G_TYPE_UINT, OPT(framedrop_level_mask), "0x3ff", "0", "0x3ff", nullptr},
    {8, "experimental-tsm", "experimental tsm", "enable/disable experimental timestamp algorithm",
     G_TYPE_BOOLEAN, OPT(experimental_tsm), "true", nullptr, nullptr, nullptr},
    {9, "profile", "profile", "enable profile on vpudec", G_TYPE_BOOLEAN, OPT(profile), "false",
     nullptr, nullptr, nullptr},
    {-1, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// The extra column leaves room for the null that ends each row, even the five-entry auto row.
const gchar *const g_format_caps_map[VPUDEC_OUT_FORMATS][VPUDEC_FORMAT_CAPS_MAX + 1] = {
    {VPUDEC_CAPS_NV12, VPUDEC_CAPS_I420, VPUDEC_CAPS_YV12, VPUDEC_CAPS_TNVP, VPUDEC_CAPS_TNVF,
     nullptr},
    {VPUDEC_CAPS_I420, nullptr},
    {VPUDEC_CAPS_YV12, nullptr},
    {VPUDEC_CAPS_NV12, nullptr},
    {VPUDEC_CAPS_TNVP, nullptr},
    {VPUDEC_CAPS_TNVF, nullptr},
};

GType gst_vpudec_get_output_format_type(void) {
    // Static because g_enum_register_static keeps a pointer to this array instead of copying it.
    static const GEnumValue output_format_enum[] = {
        {VPUDEC_OUT_AUTO, "auto", "auto"},
        {VPUDEC_OUT_I420, "I420", "i420"},
        {VPUDEC_OUT_YV12, "YV12", "yv12"},
        {VPUDEC_OUT_NV12, "NV12", "nv12"},
        {VPUDEC_OUT_TILE, "tiled format", "tile"},
        {VPUDEC_OUT_TILEFIELD, "tiled field format", "tilefield"},
        {0, nullptr, nullptr},
    };
    static gsize type = 0;
    // Only the first caller registers the type. Threads arriving meanwhile wait here until the
    // value is published, since one type name can't be registered twice.
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("vpudec_outputformat", output_format_enum));
    return (GType)type;
}

}  // extern "C"
