// Framework start-up for the audio sink tests: GStreamer with the "ksnd"
// plugin registered in this process.
#pragma once
#include <gst/gst.h>

#include "ksnd/ksnd.h"

inline bool ksnd_test_register() {
    gst_init(nullptr, nullptr);
    static bool ok = gst_plugin_register_static(
        GST_VERSION_MAJOR, GST_VERSION_MINOR, "ksnd", "KSND plugin library", ksnd_plugin_init,
        "0.10.35", "LGPL", "gst-plugins-base", "GStreamer Base Plug-ins source release",
        "Unknown package origin");
    return ok;
}
