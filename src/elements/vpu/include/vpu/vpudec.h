// The plugin "vpusoc": the video decoder element "vpudec", which decodes
// compressed video with the VPU into frame buffers lent by the video sink.
#pragma once
#include <gst/gst.h>

#ifdef __cplusplus
extern "C" {
#endif

// Entry of the plugin "vpusoc": registers "vpudec" (rank 257).
gboolean mm_vpu_plugin_init(GstPlugin *plugin);
void mm_vpu_dummy_init(void);

GType gst_vpudec_get_type(void);
#define GST_TYPE_VPUDEC (gst_vpudec_get_type())

#ifdef __cplusplus
}
#endif
