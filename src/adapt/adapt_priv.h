// Internals shared by the framework start-up files.
#pragma once
#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(pbk_adapt_debug);
#define GST_CAT_DEFAULT pbk_adapt_debug

// Registers every linked plugin of the fixed plugin table, in table order.
void pbk_register_fixed_plugins();

// Derives the system's queue from the stock one and gives it the factory
// "queue" of plugin (the core elements, whose stock entry has run). FALSE
// when the stock queue type is missing.
gboolean pbk_queue_register(GstPlugin *plugin);

// The silent log function's set-up: before the framework's initialisation
// (the stock function removed, "GST_DEBUG_FILE" created or emptied) and
// after it (the system's function installed).
void pbk_debug_log_before_init(void);
void pbk_debug_log_after_init(void);
