// The "ksnd" plugin: the audio sink "ksndsink", which plays interleaved
// linear PCM through the sound-driver service, and its caps probe.
#pragma once
#include <gst/gst.h>

#include "platform/snddrv.h"

#ifdef __cplusplus
extern "C" {
#endif

// Entry of the plugin "ksnd": registers "ksndsink" (PRIMARY) and creates the
// debug category "ksnd".
gboolean ksnd_plugin_init(GstPlugin *plugin);
void gstksndplugin_dummy_init(void);

GType gst_ksndsink_get_type(void);
#define GST_TYPE_KSNDSINK (gst_ksndsink_get_type())

// Caps probe of an open stream: the template caps (not taken over) narrowed
// by what the device plays; NULL on failure.
GstCaps *gst_ksnd_probe_supported_formats(GstObject *obj, snddrv_pcm_t handle,
                                          const GstCaps *template_caps);
// The probe's three steps over a filled hardware parameter block. Each takes
// over caps and returns caps of its own or NULL.
GstCaps *gst_ksnd_detect_formats(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *caps);
GstCaps *gst_ksnd_detect_rates(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *caps);
GstCaps *gst_ksnd_detect_channels(GstObject *obj, snddrv_pcm_hw_params_t *hw, GstCaps *caps);

// Serve the sink's "card-name" and "device-name": always NULL.
gchar *gst_ksnd_find_card_name(GstObject *obj, const gchar *devcard, snddrv_pcm_t handle);
gchar *gst_ksnd_find_device_name(GstObject *obj, const gchar *device, snddrv_pcm_t handle);

#ifdef __cplusplus
}
#endif
