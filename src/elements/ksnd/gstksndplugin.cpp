// Entry of the plugin "ksnd".
#include "gstksnd.h"

// Registers the ksndsink element at primary rank and sets up the debug category its log macros
// use.
GST_DEBUG_CATEGORY(ksnd_debug);

gboolean ksnd_plugin_init(GstPlugin *plugin) {
    if (!gst_element_register(plugin, "ksndsink", GST_RANK_PRIMARY, GST_TYPE_KSNDSINK))
        return FALSE;
    if (!ksnd_debug) GST_DEBUG_CATEGORY_INIT(ksnd_debug, "ksnd", 0, "ksnd plugins");
    return TRUE;
}

void gstksndplugin_dummy_init(void) {}
