// Option store: a table of options describes an option block (a record of
// values at byte offsets), installs the options as properties, gives their
// defaults, loads overrides from a key file and serves property access.
#pragma once
#include <glib-object.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GstsutilsOption {
    gint id;  // property id; -1 ends a table
    const gchar *name;
    const gchar *nick;
    const gchar *desc;
    GType gtype;  // boolean, int, uint, long, ulong, int64, uint64, enum, double or string
    gint offset;  // bytes into the option block
    const gchar *def;
    const gchar *min;  // numbers only
    const gchar *max;
    GType (*enum_type)(void);
} GstsutilsOption;

void gstsutils_options_install_properties_by_options(const GstsutilsOption *table,
                                                     GObjectClass *oclass);
void gstsutils_options_load_default(const GstsutilsOption *table, gpointer block);
// The file name is a path of the device (mapped under the platform's file
// system); FALSE when it cannot be loaded.
gboolean gstsutils_options_load_from_keyfile(const GstsutilsOption *table, gpointer block,
                                             const gchar *filename, const gchar *group);
void gstsutils_set_value(gpointer block, const GstsutilsOption *option, const gchar *text);
gboolean gstsutils_options_get_option(const GstsutilsOption *table, gpointer block, guint id,
                                      GValue *value);
gboolean gstsutils_options_set_option(const GstsutilsOption *table, gpointer block, guint id,
                                      const GValue *value);
const GstsutilsOption *gstsutils_options_search_option_by_id(const GstsutilsOption *table,
                                                             guint id);
gboolean g_string_to_boolean(const gchar *text);
gboolean gstsutils_elementutil_get_int(const gchar *filename, const gchar *group,
                                       const gchar *key, gint *value);

#ifdef __cplusplus
}
#endif
