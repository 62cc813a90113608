// The decoder element "vpudec": instance record, option block, output frame
// layout, memory blocks and frame entries, and the functions that the
// element's files share.
#pragma once
#include <gst/gst.h>
#include <time.h>

#include "gstsutils.h"
#include "tsmanager.h"
#include "vpu/vpu_wrapper.h"
#include "vpu/vpudec.h"

G_BEGIN_DECLS

GST_DEBUG_CATEGORY_EXTERN(vpudec_debug);

#define GST_VPUDEC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_VPUDEC, GstVpuDec))

// Option block: twelve 32-bit words; the option table's offsets index it.
typedef struct VpudecOptions {
    gint32 frame_plus;         // "frame-plus"
    gint32 output_format;      // "output-format"
    gint32 alloc_retry;        // frame-allocation retry budget; no option sets it
    gint32 damaged_threshold;  // damaged frames withheld while 1..30 in a row
    gint32 retry_limit;        // idle decode passes before an input buffer is given up
    gint32 framedrop;          // "framedrop"
    gint32 low_latency;        // "low-latency"
    guint32 framedrop_level_mask;  // "framedrop-level-mask"
    gint32 framerate_nu;       // "framerate-nu"
    gint32 framerate_de;       // "framerate-de"
    gint32 experimental_tsm;   // "experimental-tsm"
    gint32 profile;            // "profile"
} VpudecOptions;

// Output frame layout.
typedef struct VpudecOutSpec {
    gint32 width, height;  // crop rectangle
    gint32 pad_left, pad_right, pad_top, pad_bottom;
    gint32 width_align, height_align, buf_align;
    gint32 frame_size, mv_size, y_size, uv_size, field_y_size, field_uv_size;
    gint32 par_d, par_n;
    GstStructure *structure;  // owned; chosen at caps time
    guint32 fourcc;           // its "format"
} VpudecOutSpec;

// A block of memory owned by the element.
typedef struct VpudecMem {
    gpointer mem;       // ordinary memory, or the VpuDmaDesc of contiguous memory
    GstElement *owner;  // decoder-owned frame buffers only: keeps the element alive
    void (*release)(struct VpudecMem *mem);  // frees mem and the record
    struct VpudecMem *next;
} VpudecMem;

// One frame of the frame table.
typedef struct VpudecFrame {
    GstBuffer *buffer;               // the table's reference
    VpuFrameBufferDesc *vpu_frame;   // while in the display queue; null while the VPU has it
    gint32 index;
    guint8 *data;                    // virtual address of the luma plane
    gint32 serial;                   // display_serial when it last entered the display queue
} VpudecFrame;

typedef struct GstVpuDec {
    GstElement element;
    GstPad *sinkpad;
    GstPad *srcpad;
    GstBuffer *codec_data;
    VpuMemRequest mem_req;
    VpuDecOpenParams open_params;
    VpuDecStreamInfo stream_info;
    struct {
        VpuDecHandle handle;  // null while no decoder is open
    } context;
    VpudecMem *mem_list;
    gint32 frame_count;
    VpudecFrame *frames;
    VpudecOptions options;
    VpudecOutSpec out_spec;
    TSManager *tsm;
    gint32 tsm_mode;
    gboolean new_segment;
    gint64 segment_start;
    gint32 damaged_count;
    GMutex lock;  // held around every call into the VPU wrapper
    gint32 drop_policy;
    guint32 drop_level;
    guint64 frames_in;
    guint64 frames_out;
    guint64 frames_shown;
    gint32 display_serial;
    gint32 queued_frames;
    gboolean first_frame_pending;
    gint32 field_type;
    gboolean new_tsm;
    gint64 predicted_ts;
    guint64 decode_time;  // ns inside wrapper calls while "profile" is on
    // 1.x: the video sink's pool from the ALLOCATION query, active while its
    // buffers are in the frame table; deactivated at core deinit.
    GstBufferPool *pool;
    // 1.x: SEGMENT and TAG events that came before the src caps, pushed
    // right after them (sticky events go out as stream-start, caps, segment).
    GQueue held_events;
    // The motion-vector area on mem_list, released at the next stream start.
    VpudecMem *mv_mem;
    // height_align holds the interlaced stream's doubled value.
    gboolean height_align_doubled;
} GstVpuDec;

typedef struct GstVpuDecClass {
    GstElementClass parent_class;
} GstVpuDecClass;

// Output formats ("vpudec_outputformat").
enum {
    VPUDEC_OUT_AUTO = 0,
    VPUDEC_OUT_I420 = 1,
    VPUDEC_OUT_YV12 = 2,
    VPUDEC_OUT_NV12 = 3,
    VPUDEC_OUT_TILE = 4,
    VPUDEC_OUT_TILEFIELD = 5,
};
#define VPUDEC_OUT_FORMATS 6
#define VPUDEC_FORMAT_CAPS_MAX 5

// Options (vpudec_options.cpp).
extern const GstsutilsOption g_vpudec_option_table[];
// Per output format, the caps texts offered downstream in order, null-ended.
extern const gchar *const g_format_caps_map[VPUDEC_OUT_FORMATS][VPUDEC_FORMAT_CAPS_MAX + 1];
GType gst_vpudec_get_output_format_type(void);
#define VPUDEC_OPTION_FILE "/usr/share/gst-soc-plugins.conf"
#define VPUDEC_OPTION_GROUP "vpudec"

// Codec table: wrapper codec number and caps text, ended by {-1, NULL}.
typedef struct VpudecCodecMap {
    gint codec;
    const gchar *caps;
} VpudecCodecMap;
extern const VpudecCodecMap vpu_mappers[];

// Process-wide seek mode (shared by every instance, never reset).
extern gint32 seek_mode_enable;
extern gint32 seek_on;

// Core (vpudec_core.cpp).
gboolean vpudec_core_init(GstVpuDec *dec);
void vpudec_core_deinit(GstVpuDec *dec);
// A VPU step timed out: resets the VPU and posts the time-out error.
void vpudec_core_timed_out(GstVpuDec *dec);
gboolean gst_vpudec_setcaps(GstPad *pad, GstCaps *caps);
void gst_vpudec_setconfig(GstVpuDec *dec);
gboolean vpudec_prealloc_memories(GstVpuDec *dec, VpuMemRequest *req);
VpudecMem *vpudec_core_mem_alloc_dma_buffer(gint size, guint32 *phys, guint8 **virt);
void vpudec_free_memories(GstVpuDec *dec);
void vpudec_core_mem_free_normal_buffer(VpudecMem *mem);
void vpudec_core_mem_free_dma_buffer(VpudecMem *mem);
GstStructure *vpudec_find_compatible_structure_for_strings(const gchar *const *texts,
                                                           GstCaps *caps);

// Output frames (vpudec_frames.cpp).
gboolean gst_vpudec_core_start(GstVpuDec *dec);
gboolean gst_vpudec_set_downstream_pad(GstVpuDec *dec, gint n);
gboolean gst_vpudec_check_and_set_output_spec(GstVpuDec *dec, gint width, gint height);
gboolean gst_vpudec_core_create_and_register_frames(GstVpuDec *dec, gint n);
// Each pair is {physical, virtual}.
typedef struct VpudecAddr {
    guint32 phys;
    guint8 *virt;
} VpudecAddr;
void gst_vpudec_assign_frame_pointers(const VpudecOutSpec *spec, VpuFrameBufferDesc *desc,
                                      VpudecAddr frame, VpudecAddr mv);
VpudecFrame *gst_vpudec_get_frame(GstVpuDec *dec, const VpuFrameBufferDesc *desc);
// A picture of another size inside the registered frames (a smaller one
// after a change of size): its crop and aspect go into the src caps. FALSE
// when the caps are refused.
gboolean gst_vpudec_follow_picture_size(GstVpuDec *dec, const VpuFrameExtra *extra);
// Release of a decoder-owned frame buffer's memory: data is its GstBufMeta.
void gst_vpudec_free_internal_frame(gpointer data);
// Core deinit: drops the frame table and deactivates the sink's pool.
void gst_vpudec_release_frames(GstVpuDec *dec);

// Decode loop (vpudec_chain.cpp).
GstFlowReturn gst_vpudec_show_frame(GstVpuDec *dec, VpudecFrame *entry, VpuFrameBufferDesc *frame,
                                    gint pic_type);
void gst_vpudec_core_check_display_queue(GstVpuDec *dec);
// Hands a frame of the display queue back to the VPU (a failure is only
// logged); the caller keeps queued_frames.
void gst_vpudec_give_back_frame(GstVpuDec *dec, VpudecFrame *entry);

// Pad events (vpudec_events.cpp): the held SEGMENT and TAG events go out
// after the src caps, or are dropped.
void gst_vpudec_push_held_events(GstVpuDec *dec);
void gst_vpudec_drop_held_events(GstVpuDec *dec);

// Pad functions.
gboolean gst_vpudec_sink_event(GstPad *pad, GstObject *parent, GstEvent *event);
gboolean gst_vpudec_src_event(GstPad *pad, GstObject *parent, GstEvent *event);
GstFlowReturn gst_vpudec_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer);

// "%u:%02u:%02u.%09u" of a time in ns; all bits set prints 99:99:99.999999999.
#define VPUDEC_TIME_FORMAT "%u:%02u:%02u.%09u"
#define VPUDEC_TIME_ARGS(t)                                                           \
    (guint)((t) == G_MAXUINT64 ? 99 : (guint64)(t) / (GST_SECOND * 60 * 60)),          \
        (guint)((t) == G_MAXUINT64 ? 99 : ((guint64)(t) / (GST_SECOND * 60)) % 60),    \
        (guint)((t) == G_MAXUINT64 ? 99 : ((guint64)(t) / GST_SECOND) % 60),           \
        (guint)((t) == G_MAXUINT64 ? 999999999 : (guint64)(t) % GST_SECOND)

G_END_DECLS

#ifdef __cplusplus
// The debug line of a failed wrapper call.
inline void vpudec_report_failure(GstVpuDec *dec, const char *func, int ret) {
    GST_CAT_ERROR_OBJECT(vpudec_debug, dec, "Func %s failed!! with ret %d", func, ret);
}

// One call into the VPU wrapper: under the element's lock, timed into
// decode_time while "profile" is on.
template <class Call>
int vpudec_call(GstVpuDec *dec, Call call) {
    gboolean timed = dec->options.profile;
    struct timespec before = {}, after = {};
    g_mutex_lock(&dec->lock);
    if (timed) clock_gettime(CLOCK_REALTIME, &before);
    int ret = call();
    if (timed) clock_gettime(CLOCK_REALTIME, &after);
    g_mutex_unlock(&dec->lock);
    if (timed) {
        dec->decode_time += (guint64)((gint64)(after.tv_sec - before.tv_sec) * 1000000000LL +
                                      (after.tv_nsec - before.tv_nsec));
    }
    return ret;
}
#endif
