// Start-up of the media framework for the engine.
#pragma once
#include <gst/gst.h>

#ifdef __cplusplus
extern "C" {
#endif

// Initialises GStreamer once per process with no program arguments and
// registers the built-in plugins. FALSE (with *err set when possible) on
// failure.
gboolean pbk_adapt_gst_init(GError **err);

#ifdef __cplusplus
}
#endif
