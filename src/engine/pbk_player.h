// Engine internals: the player record, the element block and the functions
// shared by the engine's own files (requests, pipeline, trick play, display).
#pragma once

#include <gst/gst.h>
#include <pthread.h>
#include <stdint.h>

#include "engine/pbk.h"

// Media kinds.
#define PBK_MEDIA_NONE 0
#define PBK_MEDIA_VIDEO 1
#define PBK_MEDIA_AUDIO 2

// State-machine requests.
#define PBK_REQ_INIT 0
#define PBK_REQ_SET_VIDEO_FILE 1
#define PBK_REQ_PLAY 2
#define PBK_REQ_PLAY_AT 3
#define PBK_REQ_STOP 4
#define PBK_REQ_PAUSE 5
#define PBK_REQ_FAST_PLAY 6
#define PBK_REQ_SET_DISPLAY_AREA 8
#define PBK_REQ_GET_RESIZED_AREA 9
#define PBK_REQ_GET_CURRENT_PLAY_TIME 10
#define PBK_REQ_GET_TOTAL_PLAY_TIME 11
#define PBK_REQ_COUNT 12

// pending_event values.
#define PBK_PENDING_NONE 0
#define PBK_PENDING_EOS 1
#define PBK_PENDING_ERROR 2

#define PBK_PATH_MAX 256
#define PBK_NS_PER_SEC 1000000000LL

// Element block of the one pipeline (null pointers when absent).
typedef struct {
    GstElement *pipeline;
    GstElement *file_source;
    GstElement *demuxer;
    GstElement *video_queue;
    GstElement *video_decoder;
    GstElement *video_sink;
    GstElement *audio_queue;
    GstElement *audio_decoder;
    GstElement *audio_converter;
    GstElement *audio_sink;
    GstElement *volume;
    uint32_t bus_watch_id;
} PBK_GST_OBJ;

typedef struct {
    uint8_t status;
    uint8_t pending_event;
    int32_t play_rate;
    PBK_ASYNC_EVENT_CALLBACK event_callback;
    uint32_t dirty_mask;
    uint32_t complete_mask;
    char file_path[PBK_PATH_MAX];
    PBK_DISPLAY_SETTING display_setting;
    uint8_t media_kind;
    int32_t video_width;
    int32_t video_height;
    PBK_RECT resized_area;
    int64_t duration;
    PBK_GST_OBJ gst_obj;
    pthread_mutex_t mutex;  // the engine mutex, usable from process start
    // Set (atomically) by the demuxer's thread when it has announced all its
    // pads while a queue stays unlinked: the preroll can never complete.
    gint preroll_impossible;
    // Set (atomically) by the demuxer's thread when it has fitted the window
    // to the first video pad of a file without a video branch; cleared at
    // the build.
    gint unlinked_video_fitted;
} PBK_PLAYER;

typedef struct {
    GMainLoop *loop;
    GThread *thread;
} PBK_GLIB_OBJ;

typedef struct {
    int32_t rate;
    int64_t start;
    int64_t lower;
    int64_t upper;
} PBK_SEEK_PARAM;

extern PBK_PLAYER g_pbk_player;
extern PBK_GLIB_OBJ g_pbk_glib_obj;

// State machine: the next status for a request in a status, or -1 when
// refused; *check tells whether the settings check runs first.
int pbk_state_lookup(uint8_t status, int req, int *check);
// Settings check (may release and rebuild the pipeline). 1 pass, 0 refuse.
int pbk_check_settings(PBK_PLAYER *p);

// Event handlers (bus watch or trick-play thread); take the engine mutex.
void pbk_event_eos(PBK_PLAYER *p);
void pbk_event_error(PBK_PLAYER *p);
void pbk_notify_async_event(PBK_PLAYER *p, int event);
gboolean bus_call(GstBus *bus, GstMessage *msg, gpointer data);

// Pipeline.
int pbk_make_gst_obj(PBK_PLAYER *p, PBK_GST_OBJ *obj);
int pbk_clean_gst_obj(PBK_PLAYER *p, PBK_GST_OBJ *obj);
void pbk_gst_obj_unref_elements(PBK_GST_OBJ *obj);
int pbk_wait_request_complete(PBK_PLAYER *p, GstState target, GstElement *pipeline);
int pbk_request_stop(PBK_PLAYER *p);
int pbk_request_pause(PBK_PLAYER *p);
int pbk_request_play(PBK_PLAYER *p, int seconds);
void pbk_gst_notify_audio_mute(PBK_GST_OBJ *obj, int on);
int pbk_get_current_playtime(PBK_PLAYER *p, int64_t *position);
gpointer pbk_g_main_loop_func_entry(gpointer data);
// Sets an int property on an element when the element exists.
void pbk_set_int_prop(GstElement *e, const char *name, int value);

// Trick play.
int pbk_set_playback_rate(PBK_PLAYER *p, int rate);
extern int pbk_seek_active;

// Display fitting and video-sink control.
void pbk_calc_resized_area(PBK_DISPLAY_SETTING *ds, PBK_RECT *out, int pw, int ph);
int pbk_gst_notify_display_area(PBK_GST_OBJ *obj, const PBK_RECT *area, int rotation_deg);
void pbk_gst_notify_set_display_mode(PBK_GST_OBJ *obj, int mode);
void pbk_set_display_mode_on(GstElement *video_sink, int mode);

// Monotonic microseconds for elapsed-time measurements.
static inline int64_t pbk_now_us(void) { return g_get_monotonic_time(); }
