// Caps probe of an open sound-driver stream: formats, then rates, then
// channel configurations. Each step takes over the caps it is given.
#include <string.h>

#include "gstksnd.h"

// Narrows a set of template caps to what an open stream can play, by asking its hardware
// parameters for formats, then sample rates, then channel counts. gst_ksnd_probe_supported_formats
// runs the three steps in that order on a copy of the template. A step consumes the caps reference
// it receives and returns caps for the next one; the rate and channel steps return null after a
// failed query, which ends the chain. The two channel tables here supply the masks in the last
// step, and the sink uses the same tables to reorder samples for the device.
const GstAudioChannelPosition ksnd_layout3[3] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_LFE1,
};
// A count of n uses the first n entries, so moving an entry changes the masks of the smaller
// layouts too. Six channels, for example, end at LFE1 and leave out the side pair.
const GstAudioChannelPosition ksnd_layout8[8] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,   GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,    GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1,
    GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT,    GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,
};

namespace {

// Width is the storage size and depth the significant bits: 24 bits in a 32-bit word is {32, 24},
// packed 24-bit is {24, 24}. The last two fields are the codes tested for the signed and the
// unsigned variant.
struct PcmFormat {
    gint32 width, depth, sformat, uformat;
};
// Caps width and depth to the service's format codes, searched in order.
const PcmFormat pcmformats[] = {
    {8, 8, 1, 0}, {16, 16, 4, 0}, {32, 24, 64, 0}, {24, 24, 16384, 0}, {32, 32, 1024, 0},
};

// Floor for the lowest rate offered, whatever smaller minimum the driver reports.
constexpr gint kMinRate = 4000;
// Upper bound used when the reported maximum is zero or does not fit a signed 32-bit value.
constexpr gint kMaxRate = G_MAXINT32;
// Upper bound for ordinary devices; a device whose minimum is already above it is handled
// separately in the channel step.
constexpr gint kMaxChannels = 8;

// The integer formats of a structure's "format" field, in order.
void integer_formats(const GstStructure *s, GArray *out) {
    const GValue *v = gst_structure_get_value(s, "format");
    // Without the field the array stays empty, and the caller skips the structure.
    if (!v) return;
    // Unknown, non-string and floating-point entries are dropped silently, so a mixed list still
    // yields its integer formats.
    auto add = [out](const GValue *f) {
        if (!G_VALUE_HOLDS_STRING(f)) return;
        GstAudioFormat fmt = gst_audio_format_from_string(g_value_get_string(f));
        const GstAudioFormatInfo *info = gst_audio_format_get_info(fmt);
        if (fmt != GST_AUDIO_FORMAT_UNKNOWN && GST_AUDIO_FORMAT_INFO_IS_INTEGER(info))
            g_array_append_val(out, fmt);
    };
    // Caps hold either a list of format names or a single plain string; both go through the same
    // filter.
    if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); i++) add(gst_value_list_get_value(v, i));
    } else {
        add(v);
    }
}

// Sets "format" to the formats of a structure's width and depth that pass
// the sign and byte-order choice; FALSE when none does.
gboolean narrow_formats(GstStructure *s, GArray *fmts, gint width, gint depth, gboolean keep_signed,
                        gboolean keep_unsigned) {
    GValue list = G_VALUE_INIT;
    g_value_init(&list, GST_TYPE_LIST);
    for (guint i = 0; i < fmts->len; i++) {
        const GstAudioFormatInfo *info = gst_audio_format_get_info(g_array_index(fmts, GstAudioFormat, i));
        // A structure's formats can differ in size, while the driver was asked about one width and
        // depth, so the others must not be kept.
        if (info->width != width || info->depth != depth) continue;
        gboolean sgn = GST_AUDIO_FORMAT_INFO_IS_SIGNED(info);
        // With only signed support, { S16LE, S16BE, U16LE, U16BE } loses both unsigned names here
        // and S16BE at the byte-order test, leaving S16LE.
        if ((sgn && !keep_signed) || (!sgn && !keep_unsigned)) continue;
        // Above 8 bits only the processor's byte order (little endian).
        if (width > 8 && !GST_AUDIO_FORMAT_INFO_IS_LITTLE_ENDIAN(info)) continue;
        GValue f = G_VALUE_INIT;
        g_value_init(&f, G_TYPE_STRING);
        // The name lives in the library's static format table, so the value can point at it
        // without a copy.
        g_value_set_static_string(&f, info->name);
        // The list takes over the contents of f, so f must not be unset afterwards.
        gst_value_list_append_and_take_value(&list, &f);
    }
    guint n = gst_value_list_get_size(&list);
    // A single survivor is stored as a plain string, not as a list of one. With none, s keeps its
    // old field and the caller has to discard it.
    if (n == 1)
        gst_structure_set_value(s, "format", gst_value_list_get_value(&list, 0));
    else if (n > 1)
        gst_structure_set_value(s, "format", &list);
    // Setting the field copied the value, so the local list is still owned here.
    g_value_unset(&list);
    return n > 0;
}

// Returns a copy owned by the caller. The old channel count is removed so that each configuration
// can set its own.
GstStructure *get_channel_free_structure(const GstStructure *in) {
    GstStructure *s = gst_structure_copy(in);
    gst_structure_remove_field(s, "channels");
    return s;
}

// Appends one structure with a fixed channel count; the caps take ownership of it. Without
// positions, a count above two gets a zero mask, which marks the channels as unpositioned.
void append_channels(GstCaps *caps, const GstStructure *in, gint n,
                     const GstAudioChannelPosition *pos) {
    GstStructure *s = get_channel_free_structure(in);
    gst_structure_set(s, "channels", G_TYPE_INT, n, NULL);
    if (n > 2) {
        // 1.x caps of three or more channels carry their positions as a mask.
        guint64 mask = 0;
        // FALSE accepts positions that are not in the framework's order, as in the device tables.
        // The mask records only which positions exist: front left, front right and LFE1 give bits
        // 0, 1 and 3, which is 0xB.
        if (pos) gst_audio_channel_positions_to_mask(pos, n, FALSE, &mask);
        gst_structure_set(s, "channel-mask", GST_TYPE_BITMASK, mask, NULL);
    }
    gst_caps_append_structure(caps, s);
}

// Splits a range of channel counts into structures, because counts above two need a mask of their
// own. A range of 1 to 8 becomes [1, 2], 3, 4, 6 and 8; a fixed 6 becomes just 6.
void caps_add_channel_configuration(GstCaps *caps, const GstStructure *in, gint min_chans,
                                    gint max_chans) {
    // Fixed mono or stereo needs neither a range nor a mask.
    if (min_chans == max_chans && max_chans <= 2) {
        append_channels(caps, in, max_chans, nullptr);
        return;
    }
    if (min_chans == 2) {
        append_channels(caps, in, 2, nullptr);
    } else if (min_chans == 1 && max_chans >= 2) {
        GstStructure *s = get_channel_free_structure(in);
        gst_structure_set(s, "channels", GST_TYPE_INT_RANGE, 1, 2, NULL);
        gst_caps_append_structure(caps, s);
    }
    if (max_chans >= 3 && min_chans <= 3) append_channels(caps, in, 3, ksnd_layout3);
    // Steps by two from the larger of 4 and the minimum: 1 to 6 gives 4 and 6, while a fixed 5
    // gives 5 alone.
    for (gint c = MAX(4, min_chans); c <= 8; c += 2)
        if (c <= max_chans) append_channels(caps, in, c, ksnd_layout8);
    // No channel order is known above eight, so each count is offered unpositioned.
    for (gint c = MAX(9, min_chans); c <= max_chans; c++) append_channels(caps, in, c, nullptr);
}

}  // namespace

// Keeps the order of the input structures, and with it their preference. A structure with no
// supported format is left out, so the result can be empty but is not null.
GstCaps *gst_ksnd_detect_formats(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *in_caps) {
    guint32 mask = 0;
    snddrv_pcm_hw_params_get_format_mask(hw, &mask);
    GstCaps *caps = gst_caps_new_empty();
    GArray *fmts = g_array_new(FALSE, FALSE, sizeof(GstAudioFormat));
    for (guint i = 0; i < gst_caps_get_size(in_caps); i++) {
        GstStructure *s = gst_caps_get_structure(in_caps, i);
        // The array is shared by all passes and must be emptied, or formats of the previous
        // structure would leak into this one.
        g_array_set_size(fmts, 0);
        if (gst_structure_has_name(s, "audio/x-raw")) integer_formats(s, fmts);
        if (fmts->len == 0) {
            GST_WARNING_OBJECT(obj, "skipping non-int format");
            continue;
        }
        // The first integer format sets the width and depth for the whole structure. This relies
        // on the template listing one size per structure.
        const GstAudioFormatInfo *info = gst_audio_format_get_info(g_array_index(fmts, GstAudioFormat, 0));
        gint width = info->width, depth = info->depth;
        if (width == 0 || width % 8 != 0) continue;
        const PcmFormat *row = nullptr;
        for (const auto &f : pcmformats) {
            if (f.width == width && f.depth == depth) {
                row = &f;
                break;
            }
        }
        if (!row) continue;
        // Signed and unsigned support are tested separately; one of them is enough to keep the
        // structure.
        gboolean sgn = snddrv_pcm_hw_params_test_format_mask(&mask, row->sformat) != 0;
        gboolean uns = snddrv_pcm_hw_params_test_format_mask(&mask, row->uformat) != 0;
        if (!sgn && !uns) continue;
        // s still belongs to in_caps, so the narrowing is done on a copy, which is either appended
        // or freed.
        GstStructure *copy = gst_structure_copy(s);
        if (!narrow_formats(copy, fmts, width, depth, sgn, uns)) {
            gst_structure_free(copy);
            continue;
        }
        gst_caps_append_structure(caps, copy);
    }
    g_array_free(fmts, TRUE);
    gst_caps_unref(in_caps);
    return caps;
}

GstCaps *gst_ksnd_detect_rates(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *in_caps) {
    GST_LOG_OBJECT(obj, "probing sample rates ...");
    guint32 umin = 0, umax = 0;
    gint32 dir = 0;
    if (snddrv_pcm_hw_params_get_rate_min(hw, &umin, &dir) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query minimum sample rate");
        gst_caps_unref(in_caps);
        return nullptr;
    }
    if (snddrv_pcm_hw_params_get_rate_max(hw, &umax, &dir) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query maximum sample rate");
        gst_caps_unref(in_caps);
        return nullptr;
    }
    gint min_rate = gint(umin), max_rate = gint(umax);
    gint lo = MAX(min_rate, kMinRate);
    // A maximum under the floor collapses to the lower bound. A device of 1000 to 3000 gives 4000
    // for both ends, while 1 to 48000 gives 4000 to 48000.
    gint hi = max_rate <= 0 ? kMaxRate : max_rate < kMinRate ? lo : max_rate;
    GST_DEBUG_OBJECT(obj, "Min. rate = %u (%d)", lo, min_rate);
    GST_DEBUG_OBJECT(obj, "Max. rate = %u (%d)", hi, max_rate);
    // This consumes in_caps and may return a different object, so only caps may be used from here
    // on.
    GstCaps *caps = gst_caps_make_writable(in_caps);
    for (guint i = 0; i < gst_caps_get_size(caps); i++) {
        GstStructure *s = gst_caps_get_structure(caps, i);
        // An integer range needs its start below its end, so equal bounds are written as a fixed
        // value.
        if (lo == hi)
            gst_structure_set(s, "rate", G_TYPE_INT, lo, NULL);
        else
            gst_structure_set(s, "rate", GST_TYPE_INT_RANGE, lo, hi, NULL);
    }
    return caps;
}

GstCaps *gst_ksnd_detect_channels(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *in_caps) {
    GST_LOG_OBJECT(obj, "probing channels ...");
    guint32 umin = 0, umax = 0;
    if (snddrv_pcm_hw_params_get_channels_min(hw, &umin) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query minimum channel count");
        gst_caps_unref(in_caps);
        return nullptr;
    }
    if (snddrv_pcm_hw_params_get_channels_max(hw, &umax) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query maximum channel count");
        gst_caps_unref(in_caps);
        return nullptr;
    }
    gint min_chans = gint(umin), max_chans = gint(umax);
    gint lo, hi;
    // A count above the signed 32-bit range turns negative in the cast. A negative minimum is read
    // as unknown and gives 1 to 8; a negative maximum alone gives 8.
    if (min_chans < 0) {
        lo = 1;
        hi = kMaxChannels;
    } else {
        lo = min_chans;
        hi = max_chans < 0 ? kMaxChannels : max_chans;
        if (lo > hi) {
            GST_WARNING_OBJECT(obj,
                               "minimum channels > maximum channels (%d > %d), please fix your "
                               "soundcard drivers",
                               min_chans, max_chans);
            gint t = lo;
            lo = hi;
            hi = t;
        }
        // When even the minimum exceeds eight, only the maximum is offered: 10 to 26 channels
        // becomes a fixed 26. Otherwise the range is cut to 1 to 8, so 2 to 32 becomes 2 to 8.
        if (lo > kMaxChannels) {
            GST_DEBUG_OBJECT(obj, "min_chans = %u, looks like a pro card", lo);
            lo = hi;
        } else {
            lo = MAX(lo, 1);
            hi = MIN(hi, kMaxChannels);
        }
    }
    GST_DEBUG_OBJECT(obj, "Min. channels = %d (%d)", lo, min_chans);
    GST_DEBUG_OBJECT(obj, "Max. channels = %d (%d)", hi, max_chans);

    GstCaps *caps = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(in_caps); i++) {
        const GstStructure *s = gst_caps_get_structure(in_caps, i);
        const GValue *v = gst_structure_get_value(s, "channels");
        gint smin = lo, smax = hi;
        if (v && G_VALUE_HOLDS_INT(v)) {
            smin = smax = g_value_get_int(v);
        } else if (v && GST_VALUE_HOLDS_INT_RANGE(v)) {
            // An open-ended template range shrinks to the device's limits. On a device of 2 to 6
            // channels, 1 to MAX becomes 2 to 6, which yields 2, 3, 4 and 6.
            smin = CLAMP(gst_value_get_int_range_min(v), lo, hi);
            smax = CLAMP(gst_value_get_int_range_max(v), lo, hi);
        }
        caps_add_channel_configuration(caps, s, smin, smax);
    }
    gst_caps_unref(in_caps);
    return caps;
}

// The caller keeps template_caps and owns the result. Null means that the allocation, the
// parameter query or one of the steps failed.
GstCaps *gst_ksnd_probe_supported_formats(GstObject *obj, snddrv_pcm_t handle,
                                          const GstCaps *template_caps) {
    snddrv_pcm_hw_params_t *hw = static_cast<snddrv_pcm_hw_params_t *>(g_try_malloc0(sizeof *hw));
    if (!hw) {
        GST_ERROR_OBJECT(obj, "failed to allocate memory");
        return nullptr;
    }
    GstCaps *caps = nullptr;
    if (snddrv_pcm_get_hw_params(handle, hw) < 0) {
        GST_ERROR_OBJECT(obj, "failed to query formats");
    } else {
        // The format step releases its input, so it gets a copy and the caller's template stays
        // intact.
        caps = gst_ksnd_detect_formats(obj, hw, gst_caps_copy(template_caps));
        if (caps) caps = gst_ksnd_detect_rates(obj, hw, caps);
        if (caps) caps = gst_ksnd_detect_channels(obj, hw, caps);
        if (!caps) GST_ERROR_OBJECT(obj, "failed to query formats (subroutine error)");
    }
    g_free(hw);
    return caps;
}

// Both lookups return null for any device, and the sink's name properties then read as NULL.
gchar *gst_ksnd_find_card_name(GstObject *, const gchar *, snddrv_pcm_t) { return nullptr; }
gchar *gst_ksnd_find_device_name(GstObject *, const gchar *, snddrv_pcm_t) { return nullptr; }
