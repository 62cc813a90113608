// Framework start-up for the audio sink tests: GStreamer with the "ksnd"
// plugin registered in this process.
#pragma once
#include <gst/gst.h>
#include <stdlib.h>

#include <string>

#include "ksnd/ksnd.h"

// Stock plugins come from their files only: no registry of every plugin on
// the machine.
inline bool ksnd_test_register() {
    setenv("GST_REGISTRY_DISABLE", "yes", 1);
    gst_init(nullptr, nullptr);
    for (const char *name : {"libgstcoreelements.so", "libgstaudiotestsrc.so"}) {
        GstPlugin *p = gst_plugin_load_file((std::string(PBK_STOCK_PLUGINSDIR) + "/" + name).c_str(),
                                            nullptr);
        if (!p) return false;
        gst_object_unref(p);
    }
    static bool ok = gst_plugin_register_static(
        GST_VERSION_MAJOR, GST_VERSION_MINOR, "ksnd", "KSND plugin library", ksnd_plugin_init,
        "0.10.35", "LGPL", "gst-plugins-base", "GStreamer Base Plug-ins source release",
        "Unknown package origin");
    return ok;
}
