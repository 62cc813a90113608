// The video sink "mm_isink" (plugin "isinksoc"): draws each frame with one
// IPU task into frame buffer g_fb_num, inside display 0's window, and hands
// upstream a pool of hardware buffers marked with GstBufMeta.
//
// The engine drives it through properties ("axis-left", "axis-top",
// "disp-width", "disp-height", "rotation", "disp_mode") and the globals of
// isink/display.h. An application may supply frames of its own with the
// "use-external-buffer" property and the "allocate-video-frames" signal, and
// observe drawn frames with "render-notify" and "show-video-frame".
#pragma once

#include <gst/gst.h>

#include "isink/display.h"
#include "isink/hwbuf.h"

G_BEGIN_DECLS

GType mm_gst_isink_get_type(void);
#define MM_TYPE_GST_ISINK (mm_gst_isink_get_type())

// Entry of the plugin "isinksoc": registers "mm_isink" at rank 257.
gboolean mm_gst_isink_plugin_init(GstPlugin *plugin);
void mm_gst_isink_dummy_init(void);

// Helpers of the element that nothing in the system calls.
// Device id of the display device called name, -1 for NULL or none.
gint mm_gst_isink_find_devid_by_name(GstElement *element, const gchar *name);
// A device's size in its video mode mode (its maximum without modes); 0 for
// an unknown device or mode.
gint mm_gst_isink_get_default_width(GstElement *element, gint devid, gint mode);
gint mm_gst_isink_get_default_height(GstElement *element, gint devid, gint mode);
// Microseconds from a to b, each {seconds, microseconds}.
gint64 mm_gst_isink_diff_time(const gint64 a[2], const gint64 b[2]);
// Sets frame buffer 0's colour key from "colorkey-red", "-green", "-blue".
void mm_gst_isink_fb0_set_colorkey(GstElement *element);

// An application-supplied frame (14 words on the device; native pointer
// sizes here). The sink fills width to crop_bottom; the application that
// accepts the frame fills paddr and the plane addresses.
typedef struct {
    gpointer reserved0;
    GstElement *isink;  // the sink, one reference while the frame is handed out
    gint width;         // buffer width and height
    gint height;
    gint crop_left;
    gint crop_right;   // width minus the right edge
    gint crop_top;
    gint crop_bottom;  // height minus the bottom edge
    guint32 paddr;     // physical address of the frame
    gpointer reserved9;
    gpointer reserved10;
    gpointer vaddr;  // CPU address of the Y plane (the frame)
    gpointer uaddr;  // CPU addresses of the U and V planes
    gpointer vplane;
} MmIsinkExternalFrame;

// Argument of "allocate-video-frames" (through MmIsinkSignalRecord.data).
typedef struct {
    gint count;
    guint32 fourcc;
    MmIsinkExternalFrame *frames[];  // count of them
} MmIsinkFrameList;

// The one argument of both signals. A handler of "allocate-video-frames"
// sets result to 1 to accept the frames; one that does not must not keep
// them. For "show-video-frame" data is the drawn buffer's
// GstBufMeta.private_data, or NULL.
typedef struct {
    guint8 result;
    gint one;  // always 1
    gpointer data;
} MmIsinkSignalRecord;

G_END_DECLS
