// Option store over an option table.
#include "gstsutils.h"

#include <string.h>

#include "platform/device.h"

namespace {

// Moves option values between text, a caller's option block and GObject properties, driven by one
// table whose rows give type, byte offset, default and limits. slot turns a row's offset into a
// typed pointer, so its T must match the width that the row's type has in the block. Defaults and
// key file entries arrive as text through gstsutils_set_value, which checks limits; property
// writes arrive as GValues, with limits set by the param specs built from the same rows. Load the
// defaults first and the key file second, since a rejected entry keeps what the block already
// held.
template <class T>
T *slot(gpointer block, const GstsutilsOption *o) {
    return reinterpret_cast<T *>(static_cast<char *>(block) + o->offset);
}

// Base 0 lets the text choose its radix: "0x10" gives 16 and "010" gives 8. The fallback serves
// null text only; text without digits gives 0.
gint64 parse_int(const gchar *text, gint64 fallback) {
    return text ? g_ascii_strtoll(text, nullptr, 0) : fallback;
}
// Covers the upper half of the guint64 range, where the signed parser would stop at G_MAXINT64.
guint64 parse_uint(const gchar *text, guint64 fallback) {
    return text ? g_ascii_strtoull(text, nullptr, 0) : fallback;
}
gdouble parse_double(const gchar *text, gdouble fallback) {
    return text ? g_strtod(text, nullptr) : fallback;
}

// The loaded key file of a device path, or null.
GKeyFile *load_keyfile(const gchar *filename) {
    char path[512];
    dev_map_path(filename, path, sizeof path);
    GKeyFile *kf = g_key_file_new();
    // No error is requested, so a missing file and a malformed one both end as null. On success
    // the caller owns the key file and must free it.
    if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(kf);
        return nullptr;
    }
    return kf;
}

}  // namespace

extern "C" {

// Matches two exact spellings: "True", "1" and null all give FALSE.
gboolean g_string_to_boolean(const gchar *text) {
    return text && (strcmp(text, "true") == 0 || strcmp(text, "TRUE") == 0);
}

const GstsutilsOption *gstsutils_options_search_option_by_id(const GstsutilsOption *table,
                                                             guint id) {
    if (!table) return nullptr;
    // The end row is tested before the comparison, so an id of G_MAXUINT, equal to (guint)-1,
    // finds nothing. With duplicate ids the first row wins.
    for (const GstsutilsOption *o = table; o->id != -1; ++o)
        if ((guint)o->id == id) return o;
    return nullptr;
}

// Builds one read-write param spec per row. A missing limit becomes the widest value the slot
// holds and a missing numeric default becomes 0, so a row with min "1" needs a def of its own or
// GLib refuses the spec. The table must not be null here.
void gstsutils_options_install_properties_by_options(const GstsutilsOption *table,
                                                     GObjectClass *oclass) {
    const GParamFlags rw = G_PARAM_READWRITE;
    for (const GstsutilsOption *o = table; o->id >= 0; ++o) {
        GParamSpec *spec = nullptr;
        // Reducing to the fundamental type lets a registered enum or other derived type reach its
        // case.
        switch (G_TYPE_FUNDAMENTAL(o->gtype)) {
        case G_TYPE_BOOLEAN:
            spec = g_param_spec_boolean(o->name, o->nick, o->desc, g_string_to_boolean(o->def), rw);
            break;
        case G_TYPE_INT:
            spec = g_param_spec_int(o->name, o->nick, o->desc, (gint)parse_int(o->min, G_MININT),
                                    (gint)parse_int(o->max, G_MAXINT),
                                    (gint)parse_int(o->def, 0), rw);
            break;
        // parse_int works in 64 bits, so G_MAXUINT (4294967295) survives until the cast.
        case G_TYPE_UINT:
            spec = g_param_spec_uint(o->name, o->nick, o->desc, (guint)parse_int(o->min, 0),
                                     (guint)parse_int(o->max, G_MAXUINT),
                                     (guint)parse_int(o->def, 0), rw);
            break;
        // The block keeps a long in 32 bits, hence the gint limits; a wider range would accept
        // values that the slot cuts off.
        case G_TYPE_LONG:
            spec = g_param_spec_long(o->name, o->nick, o->desc, (glong)parse_int(o->min, G_MININT),
                                     (glong)parse_int(o->max, G_MAXINT),
                                     (glong)parse_int(o->def, 0), rw);
            break;
        case G_TYPE_ULONG:
            spec = g_param_spec_ulong(o->name, o->nick, o->desc, (gulong)parse_int(o->min, 0),
                                      (gulong)parse_int(o->max, G_MAXUINT),
                                      (gulong)parse_int(o->def, 0), rw);
            break;
        case G_TYPE_INT64:
            spec = g_param_spec_int64(o->name, o->nick, o->desc, parse_int(o->min, G_MININT64),
                                      parse_int(o->max, G_MAXINT64), parse_int(o->def, 0), rw);
            break;
        case G_TYPE_UINT64:
            spec = g_param_spec_uint64(o->name, o->nick, o->desc, parse_uint(o->min, 0),
                                       parse_uint(o->max, G_MAXUINT64), parse_uint(o->def, 0), rw);
            break;
        case G_TYPE_ENUM:
            if (o->enum_type)
                spec = g_param_spec_enum(o->name, o->nick, o->desc, o->enum_type(),
                                         (gint)parse_int(o->def, 0), rw);
            break;
        case G_TYPE_DOUBLE:
            spec = g_param_spec_double(o->name, o->nick, o->desc, parse_double(o->min, -G_MAXDOUBLE),
                                       parse_double(o->max, G_MAXDOUBLE),
                                       parse_double(o->def, 0), rw);
            break;
        case G_TYPE_STRING:
            spec = g_param_spec_string(o->name, o->nick, o->desc, o->def, rw);
            break;
        default:
            break;
        }
        // spec is still null for an unsupported type, an enum without enum_type, or limits and
        // default that GLib refused; such a row gets no property.
        if (spec) g_object_class_install_property(oclass, (guint)o->id, spec);
    }
}

// Parses text by the row's type and writes it to the block. A number outside the limits leaves the
// slot alone: with min "0", max "10" and 5 stored, "12" keeps the 5.
void gstsutils_set_value(gpointer block, const GstsutilsOption *o, const gchar *text) {
    if (G_TYPE_FUNDAMENTAL(o->gtype) == G_TYPE_STRING) {
        // The block owns its strings. The old one is freed before the copy, so the slot must hold
        // null or a g_malloc'ed string, and text must not point into it. Null text clears the
        // slot.
        gchar **s = slot<gchar *>(block, o);
        g_free(*s);
        *s = g_strdup(text);
        return;
    }
    // For the other types null means "not given" and keeps the current value.
    if (!text) return;
    switch (G_TYPE_FUNDAMENTAL(o->gtype)) {
    case G_TYPE_BOOLEAN:
        *slot<gint32>(block, o) = g_string_to_boolean(text);
        break;
    case G_TYPE_INT:
    case G_TYPE_LONG: {
        gint32 v = (gint32)parse_int(text, 0);
        if ((gint32)parse_int(o->min, G_MININT) <= v && v <= (gint32)parse_int(o->max, G_MAXINT))
            *slot<gint32>(block, o) = v;
        break;
    }
    case G_TYPE_UINT:
    case G_TYPE_ULONG: {
        guint32 v = (guint32)parse_int(text, 0);
        if ((guint32)parse_int(o->min, 0) <= v && v <= (guint32)parse_int(o->max, G_MAXUINT))
            *slot<guint32>(block, o) = v;
        break;
    }
    case G_TYPE_INT64: {
        gint64 v = parse_int(text, 0);
        if (parse_int(o->min, G_MININT64) <= v && v <= parse_int(o->max, G_MAXINT64))
            *slot<gint64>(block, o) = v;
        break;
    }
    case G_TYPE_UINT64: {
        guint64 v = parse_uint(text, 0);
        if (parse_uint(o->min, 0) <= v && v <= parse_uint(o->max, G_MAXUINT64))
            *slot<guint64>(block, o) = v;
        break;
    }
    case G_TYPE_ENUM: {
        if (!o->enum_type) break;
        gint32 v = (gint32)parse_int(text, 0);
        // Enum text is the number, not the nick. The class reference keeps the value list loaded
        // during the lookup, and a number the enum doesn't define is dropped.
        GEnumClass *ec = static_cast<GEnumClass *>(g_type_class_ref(o->enum_type()));
        if (g_enum_get_value(ec, v)) *slot<gint32>(block, o) = v;
        g_type_class_unref(ec);
        break;
    }
    case G_TYPE_DOUBLE: {
        gdouble v = parse_double(text, 0);
        // Both comparisons are false for a NaN, so it never reaches the slot.
        if (parse_double(o->min, -G_MAXDOUBLE) <= v && v <= parse_double(o->max, G_MAXDOUBLE))
            *slot<gdouble>(block, o) = v;
        break;
    }
    default:  // flags and float are not supported
        break;
    }
}

// Rows without a def keep what the block holds, so presets made beforehand survive. The block must
// be initialised first, because string rows free their old pointer.
void gstsutils_options_load_default(const GstsutilsOption *table, gpointer block) {
    if (!table || !block) return;
    for (const GstsutilsOption *o = table; o->id != -1; ++o) gstsutils_set_value(block, o, o->def);
}

// Overrides only the options named in the group. TRUE means that the file was loaded, even if the
// group is absent or a value was rejected.
gboolean gstsutils_options_load_from_keyfile(const GstsutilsOption *table, gpointer block,
                                             const gchar *filename, const gchar *group) {
    if (!filename || !block) return FALSE;
    GKeyFile *kf = load_keyfile(filename);
    if (!kf) return FALSE;
    for (const GstsutilsOption *o = table; o && o->id != -1; ++o) {
        if (!g_key_file_has_key(kf, group, o->name, nullptr)) continue;
        // The raw text is fetched, without key file unescaping or typing, so it follows the same
        // parsing rules as the table's defaults.
        gchar *text = g_key_file_get_value(kf, group, o->name, nullptr);
        gstsutils_set_value(block, o, text);
        g_free(text);
    }
    g_key_file_free(kf);
    return TRUE;
}

// Copies a slot into value, which must already be initialised to the row's type, as GObject does
// before it calls a property getter.
gboolean gstsutils_options_get_option(const GstsutilsOption *table, gpointer block, guint id,
                                      GValue *value) {
    if (!value || !block) return FALSE;
    const GstsutilsOption *o = gstsutils_options_search_option_by_id(table, id);
    // An id outside the table counts as handled and leaves value untouched; FALSE is left for null
    // arguments and unsupported types.
    if (!o) return TRUE;
    switch (G_TYPE_FUNDAMENTAL(o->gtype)) {
    case G_TYPE_BOOLEAN: g_value_set_boolean(value, *slot<gint32>(block, o)); break;
    case G_TYPE_INT: g_value_set_int(value, *slot<gint32>(block, o)); break;
    case G_TYPE_UINT: g_value_set_uint(value, *slot<guint32>(block, o)); break;
    case G_TYPE_LONG: g_value_set_long(value, *slot<gint32>(block, o)); break;
    case G_TYPE_ULONG: g_value_set_ulong(value, *slot<guint32>(block, o)); break;
    case G_TYPE_INT64: g_value_set_int64(value, *slot<gint64>(block, o)); break;
    case G_TYPE_UINT64: g_value_set_uint64(value, *slot<guint64>(block, o)); break;
    case G_TYPE_ENUM: g_value_set_enum(value, *slot<gint32>(block, o)); break;
    case G_TYPE_DOUBLE: g_value_set_double(value, *slot<gdouble>(block, o)); break;
    // g_value_set_string duplicates the text, so the block keeps its own string.
    case G_TYPE_STRING: g_value_set_string(value, *slot<gchar *>(block, o)); break;
    default: return FALSE;
    }
    return TRUE;
}

gboolean gstsutils_options_set_option(const GstsutilsOption *table, gpointer block, guint id,
                                      const GValue *value) {
    if (!value || !block) return FALSE;
    const GstsutilsOption *o = gstsutils_options_search_option_by_id(table, id);
    if (!o) return TRUE;
    // No range checks: the param spec has checked the value.
    switch (G_TYPE_FUNDAMENTAL(o->gtype)) {
    case G_TYPE_BOOLEAN: *slot<gint32>(block, o) = g_value_get_boolean(value); break;
    case G_TYPE_INT: *slot<gint32>(block, o) = g_value_get_int(value); break;
    case G_TYPE_UINT: *slot<guint32>(block, o) = g_value_get_uint(value); break;
    case G_TYPE_LONG: *slot<gint32>(block, o) = (gint32)g_value_get_long(value); break;
    case G_TYPE_ULONG: *slot<guint32>(block, o) = (guint32)g_value_get_ulong(value); break;
    case G_TYPE_INT64: *slot<gint64>(block, o) = g_value_get_int64(value); break;
    case G_TYPE_UINT64: *slot<guint64>(block, o) = g_value_get_uint64(value); break;
    case G_TYPE_ENUM: *slot<gint32>(block, o) = g_value_get_enum(value); break;
    case G_TYPE_DOUBLE: *slot<gdouble>(block, o) = g_value_get_double(value); break;
    // Strings take the text path because it frees the old string and stores a copy; the GValue
    // still owns the one it returns.
    case G_TYPE_STRING: gstsutils_set_value(block, o, g_value_get_string(value)); break;
    default: return FALSE;
    }
    return TRUE;
}

// Reads a single integer without an option table. The value is written only when the key exists,
// so a caller can preset its own default.
gboolean gstsutils_elementutil_get_int(const gchar *filename, const gchar *group,
                                       const gchar *key, gint *value) {
    if (!filename || !key || !value) return FALSE;
    GKeyFile *kf = load_keyfile(filename);
    if (!kf) return FALSE;
    gboolean found = g_key_file_has_key(kf, group, key, nullptr);
    if (found) *value = g_key_file_get_integer(kf, group, key, nullptr);
    g_key_file_free(kf);
    return found;
}

}  // extern "C"
