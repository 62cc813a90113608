// Start-up of the media framework for the engine: the fixed plugin table and
// the system's queue.
#pragma once
#include <gst/gst.h>

#ifdef __cplusplus
extern "C" {
#endif

// Environment variable naming the directory of the framework's stock plugin
// files (default: the framework's plugin directory of this build).
#define PBK_STOCK_PLUGINSDIR_ENV "PBK_STOCK_PLUGINSDIR"

// One entry of the fixed plugin table: plugin file name and descriptor.
typedef struct {
    const char *file_name;
    const GstPluginDesc *desc;
} FixedPluginEntry;

// The eight plugins in registration order, then a pair of nulls. An entry of
// the system's own plugins whose element library is not linked into the
// program has a null plugin_init.
extern const FixedPluginEntry gst_fixed_plugins_tbl[];

// Initialises GStreamer once per process with no program arguments, without
// a registry scan, and registers the table's plugins in table order. FALSE
// (with *err set when possible) on failure; a plugin that cannot be
// registered is left out and is no failure.
gboolean pbk_adapt_gst_init(GError **err);

// The system's queue type (factory "queue"); 0 until the core elements are
// registered.
GType pbk_queue_get_type(void);

#ifdef __cplusplus
}
#endif
