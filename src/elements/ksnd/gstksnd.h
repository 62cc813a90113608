// Internals shared by the files of the ksnd plugin.
#pragma once
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include "ksnd/ksnd.h"

GST_DEBUG_CATEGORY_EXTERN(ksnd_debug);
#define GST_CAT_DEFAULT ksnd_debug

// Device channel orders: three channels, and the first n of four to eight.
extern const GstAudioChannelPosition ksnd_layout3[3];
extern const GstAudioChannelPosition ksnd_layout8[8];
