// Internals of "mm_isink" shared by its files: the element (properties,
// signals, settings, state changes), its allocation step and pool, and the
// render step with the device tables.
#pragma once

#include <gst/video/gstvideosink.h>

#include "isink/isink.h"
#include "isink/vss.h"
#include "platform/ipudev.h"

GST_DEBUG_CATEGORY_EXTERN(mm_gst_isink_debug);
#define GST_CAT_DEFAULT mm_gst_isink_debug

#define MM_GST_ISINK(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), MM_TYPE_GST_ISINK, MmGstISink))
#define MM_GST_ISINK_DISPLAYS 4
#define MM_GST_ISINK_DEVICES 7
#define MM_GST_ISINK_REALIGN_BUFFERS 6

// Frame settings from the caps; right and bottom are exclusive edges.
typedef struct {
    gint crop_left;
    gint crop_right;
    gint crop_top;
    gint crop_bottom;
    gint width;   // buffer width and height, pixels
    gint height;
    guint32 fourcc;
    gint unused;
} MmIsinkFrameSetting;

// One output display; right and bottom are edges.
typedef struct {
    gint left;
    gint right;
    gint top;
    gint bottom;
    gint rotation;  // low byte: IPU rotation code
    gint device_id;  // -1 none
    gint mode;
    gint deinterlace;  // 0 or 2
    gpointer surface;  // video-surface handle, NULL none
} MmIsinkDisplay;

typedef struct _MmGstISink {
    GstVideoSink parent;

    gint setting_done;
    MmIsinkFrameSetting setting;
    MmIsinkFrameSetting negotiated;  // realign mode only
    gint par_n, par_d;
    gint buffers_required;
    gint frame_size;  // bytes
    gint clear_flag;
    gint clear_value;
    MmIsinkDisplay disp[MM_GST_ISINK_DISPLAYS];
    GstBuffer *held;  // last drawn, one reference
    gint crop_left_prop, crop_right_prop, crop_top_prop, crop_bottom_prop;
    gint colorkey;
    gint colorkey_red, colorkey_green, colorkey_blue;
    guint32 reconfig_mask;
    GQueue free_frames;      // MmIsinkExternalFrame *, under frames_lock
    GMutex frames_lock;      // the release function runs in any thread
    gboolean render_notify;
    gboolean use_external_buffer;
    gint realign;

    GstBufferPool *pool;  // the pool offered last, until PAUSED to READY
} MmGstISink;

typedef struct _MmGstISinkClass {
    GstVideoSinkClass parent_class;
    VideoDeviceDesc devices[MM_GST_ISINK_DEVICES];
    void (*show_video_frame)(MmGstISink *sink, gpointer record);
    void (*allocate_video_frames)(MmGstISink *sink, gpointer record);
} MmGstISinkClass;

enum { SIGNAL_SHOW_VIDEO_FRAME, SIGNAL_ALLOCATE_VIDEO_FRAMES, SIGNAL_COUNT };
extern guint mm_gst_isink_signals[SIGNAL_COUNT];

// The display switch and its mutex (process-wide).
extern gint mm_gst_isink_disp_enable;
extern gint gbg_disable_disp_count;
extern GMutex mm_gst_isink_disp_mutex;

// Render state shared with close.
extern gint g_fb_unblank;
extern gint g_fb_size;
extern guint32 g_fb_area;

// Element (mm_gst_isink.cpp).
void mm_gst_isink_init_setting(MmGstISink *sink, GstCaps *caps);
void mm_gst_isink_close(MmGstISink *sink);
void mm_gst_isink_push_free_frame(MmGstISink *sink, MmIsinkExternalFrame *frame);
MmIsinkExternalFrame *mm_gst_isink_pop_free_frame(MmGstISink *sink);

// Allocation step and pool (mm_gst_isink_pool.cpp). buffer_alloc gives a
// buffer of size bytes for caps (normal mode: a new hardware buffer of the
// larger of size and the frame size); it takes the frame settings from caps
// when none are taken yet.
GstFlowReturn mm_gst_isink_buffer_alloc(MmGstISink *sink, guint size, GstCaps *caps,
                                        GstBuffer **out);
void mm_gst_isink_free_hwbuffer(gpointer meta);
void mm_gst_isink_free_external_frame(gpointer meta);
// A marked buffer carrying frame (size bytes at its CPU address, or no
// memory at all for size 0); the frame holds a reference to the sink.
GstBuffer *mm_gst_isink_wrap_external_frame(MmGstISink *sink, MmIsinkExternalFrame *frame,
                                            guint size);
gboolean mm_gst_isink_propose_allocation(GstBaseSink *bsink, GstQuery *query);
// Deactivates and drops the pool offered last.
void mm_gst_isink_release_pool(MmGstISink *sink);

// Render step and devices (mm_gst_isink_render.cpp).
GstFlowReturn mm_gst_isink_show_frame(GstBaseSink *bsink, GstBuffer *buffer);
int _get_framebuf_fd(int index);
guint32 _get_framebuf_adr(int index);
int _getIPUid(int index);
int _fbufopen(const char *name, guint32 *addr);
void mm_gst_isink_copy_frame_i420_uv(guint8 *dst, const MmIsinkFrameSetting *dst_set,
                                     const guint8 *src, const MmIsinkFrameSetting *src_set);
