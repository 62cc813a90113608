// The one pipeline: build with preroll and duration, release, state waits,
// demuxer pad handling, the main-loop thread, mute and position.
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>

#include "adapt/adapt.h"
#include "pbk_player.h"
#include "platform/tkse.h"

namespace {

// Counted in microseconds like pbk_now_us. The limit is tested between polls, so a wait can run
// over it by about a second.
constexpr int64_t kWaitLimitUs = 30000LL * 1000;  // 30,000 ms
constexpr int kPollSleepMs = 200;

// The state wait in progress, for PBK_AbortStateWaits (all under wait_lock).
std::mutex wait_lock;
std::condition_variable wait_wake;
GstElement *waiting_pipeline;  // referenced by the waiter while it is set
bool waits_aborted;

bool pbk_waits_aborted() {
    std::lock_guard<std::mutex> g(wait_lock);
    return waits_aborted;
}

void pbk_set_waiting(GstElement *pipeline) {
    std::lock_guard<std::mutex> g(wait_lock);
    waiting_pipeline = pipeline;
}

// The 200 ms sleep between polls; cut short when the waits are aborted.
void pbk_poll_sleep() {
    std::unique_lock<std::mutex> g(wait_lock);
    wait_wake.wait_for(g, std::chrono::milliseconds(kPollSleepMs), [] { return waits_aborted; });
}

// An element without a parent still has its floating reference. ref_sink turns that into a normal
// one and the unref then frees the element.
void pbk_unref_one(GstElement *e) {
    if (!e) return;
    if (GST_OBJECT_PARENT(e)) return;  // owned by the pipeline
    gst_object_unref(gst_object_ref_sink(e));
}

// Undo of a failed build: no watch, nothing made kept.
int pbk_make_failed(PBK_GST_OBJ *obj) {
    // The watch goes before the elements, so bus_call is not left attached to a pipeline that was
    // never finished.
    if (obj->bus_watch_id != 0) {
        g_source_remove(obj->bus_watch_id);
        obj->bus_watch_id = 0;
    }
    pbk_gst_obj_unref_elements(obj);
    return 0;
}

GstElement *pbk_make(const char *factory, const char *name) {
    return gst_element_factory_make(factory, name);
}

// The bin takes over each element it accepts. After a failure the remaining ones have no parent,
// which is how pbk_unref_one knows to free them.
bool pbk_add(GstElement *pipeline, std::initializer_list<GstElement *> elements) {
    for (GstElement *e : elements)
        if (!gst_bin_add(GST_BIN(pipeline), e)) return false;
    return true;
}

// Links neighbours in the order given, so {a, b, c} makes a-b and b-c, and stops at the first pair
// that doesn't fit.
bool pbk_link_chain(std::initializer_list<GstElement *> elements) {
    GstElement *prev = nullptr;
    for (GstElement *e : elements) {
        if (prev && !gst_element_link(prev, e)) return false;
        prev = e;
    }
    return true;
}

// The picture size of a video pad's H.264 structure; with both sides, the
// window fitted to it goes to the IPU control device and the sink.
void pbk_take_video_size(PBK_PLAYER *p, const GstStructure *s) {
    int w = 0, h = 0;
    bool has_w = gst_structure_get_int(s, "width", &w);
    bool has_h = gst_structure_get_int(s, "height", &h);
    if (has_w) p->video_width = w;
    if (has_h) p->video_height = h;
    if (!has_w || !has_h) return;
    pbk_calc_resized_area(&p->display_setting, &p->resized_area, w, h);
    pbk_gst_notify_display_area(&p->gst_obj, &p->resized_area, p->display_setting.rotation_deg);
}

void on_pad_added(GstElement *, GstPad *pad, gpointer data) {
    PBK_PLAYER *p = static_cast<PBK_PLAYER *>(data);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    // The last structure that names a stream decides where the pad goes.
    GstElement *target_queue = nullptr;
    const GstStructure *video = nullptr;  // of a video pad
    bool have_candidate = false;
    for (guint i = 0; caps && i < gst_caps_get_size(caps); i++) {
        const GstStructure *s = gst_caps_get_structure(caps, i);
        const char *name = gst_structure_get_name(s);
        if (g_str_has_prefix(name, "video/x-h264")) {
            video = s;
            target_queue = p->gst_obj.video_queue;
            have_candidate = true;
        } else if (g_str_has_prefix(name, "audio/mpeg")) {
            video = nullptr;
            target_queue = p->gst_obj.audio_queue;
            have_candidate = true;
        }
    }
    bool linked = false;
    if (have_candidate && target_queue) {
        GstPad *peer = gst_element_get_static_pad(target_queue, "sink");
        if (peer) {
            // A refused link (as MP3 caps at the AAC branch, or a second
            // video track at the taken video branch) leaves the pad unlinked;
            // a queue left unlinked is found at no-more-pads.
            GstPadLinkReturn r = gst_pad_link(pad, peer);
            linked = !GST_PAD_LINK_FAILED(r);
            if (!linked)
                GST_WARNING_OBJECT(pad, "not linked to %s: %s", GST_ELEMENT_NAME(target_queue),
                                   gst_pad_link_get_name(r));
            gst_object_unref(peer);
        }
    }
    // The window is fitted to the picture that is drawn: that of the video
    // pad just linked (nothing flows on it before this handler returns), or
    // in a file without a video branch that of the build's first video pad.
    if (video &&
        (target_queue ? linked : g_atomic_int_compare_and_exchange(&p->unlinked_video_fitted, 0, 1)))
        pbk_take_video_size(p, video);
    if (caps) gst_caps_unref(caps);
}

bool pbk_queue_unlinked(GstElement *queue) {
    if (!queue) return false;  // no such branch
    GstPad *sink = gst_element_get_static_pad(queue, "sink");
    bool unlinked = sink && !gst_pad_is_linked(sink);
    if (sink) gst_object_unref(sink);
    return unlinked;
}

// All of the demuxer's pads are announced (at every READY to PAUSED): with a
// queue left unlinked its sink can never preroll. The state wait is made to
// fail at once; the state itself is left to the thread that waits.
void on_no_more_pads(GstElement *demuxer, gpointer data) {
    PBK_PLAYER *p = static_cast<PBK_PLAYER *>(data);
    if (!pbk_queue_unlinked(p->gst_obj.audio_queue) && !pbk_queue_unlinked(p->gst_obj.video_queue))
        return;
    g_atomic_int_set(&p->preroll_impossible, 1);
    GstObject *pipeline = gst_object_get_parent(GST_OBJECT(demuxer));
    if (pipeline) {
        gst_element_abort_state(GST_ELEMENT(pipeline));
        gst_object_unref(pipeline);
    }
}

}  // namespace

void pbk_gst_obj_unref_elements(PBK_GST_OBJ *obj) {
    GstElement *elements[] = {obj->file_source,   obj->demuxer,      obj->video_queue,
                              obj->video_decoder, obj->video_sink,   obj->audio_queue,
                              obj->audio_decoder, obj->audio_converter, obj->audio_sink,
                              obj->volume};
    // The elements are looked at before the pipeline is released, because dropping the pipeline
    // can free its children and leave these pointers dangling.
    for (GstElement *e : elements) pbk_unref_one(e);
    if (obj->pipeline) gst_object_unref(obj->pipeline);
    // The watch id outlives the clearing because it names a GLib source, not an element; both
    // callers remove that source and zero the id beforehand.
    uint32_t watch = obj->bus_watch_id;
    memset(obj, 0, sizeof *obj);
    obj->bus_watch_id = watch;
}

int pbk_make_gst_obj(PBK_PLAYER *p, PBK_GST_OBJ *obj) {
    if (obj->pipeline) return 0;
    g_atomic_int_set(&p->preroll_impossible, 0);
    g_atomic_int_set(&p->unlinked_video_fitted, 0);
    const bool video = p->media_kind == PBK_MEDIA_VIDEO;

    obj->pipeline = gst_pipeline_new("qplayer");
    if (obj->pipeline) gst_object_ref_sink(obj->pipeline);
    obj->file_source = pbk_make("filesrc", "file-source");
    obj->demuxer = pbk_make("qtdemux", "qt-demuxer");
    obj->audio_queue = pbk_make("queue", "audio_queue");
    obj->audio_decoder = pbk_make("faad", "aac-decoder");
    obj->audio_converter = pbk_make("audioconvert", "audioconvert");
    obj->audio_sink = pbk_make("ksndsink", "audio-output");
    obj->volume = pbk_make("volume", "audio-volume");
    if (!obj->pipeline || !obj->file_source || !obj->demuxer || !obj->audio_queue ||
        !obj->audio_decoder || !obj->audio_converter || !obj->audio_sink || !obj->volume)
        return pbk_make_failed(obj);
    if (video) {
        obj->video_queue = pbk_make("queue", "video_queue");
        obj->video_decoder = pbk_make("vpudec", "vpu-decoder");
        obj->video_sink = pbk_make("mm_isink", "video-output");
        if (!obj->video_queue || !obj->video_decoder || !obj->video_sink)
            return pbk_make_failed(obj);
    }

    if (!pbk_add(obj->pipeline, {obj->file_source, obj->demuxer, obj->audio_queue,
                                 obj->audio_decoder, obj->audio_converter, obj->volume,
                                 obj->audio_sink}) ||
        (video &&
         !pbk_add(obj->pipeline, {obj->video_queue, obj->video_decoder, obj->video_sink})))
        return pbk_make_failed(obj);

    if (!gst_element_link(obj->file_source, obj->demuxer) ||
        !pbk_link_chain({obj->audio_queue, obj->audio_decoder, obj->audio_converter,
                         obj->volume, obj->audio_sink}) ||
        (video && !pbk_link_chain({obj->video_queue, obj->video_decoder, obj->video_sink})))
        return pbk_make_failed(obj);

    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(obj->pipeline));
    if (!bus) return pbk_make_failed(obj);
    obj->bus_watch_id = gst_bus_add_watch(bus, bus_call, p);
    // Each streaming thread takes the GLib thread priority as it starts.
    gst_bus_set_sync_handler(bus, pbk_adapt_bus_sync_handler, nullptr, nullptr);
    gst_object_unref(bus);

    g_object_set(obj->file_source, "location", p->file_path, nullptr);
    if (video) g_object_set(obj->video_queue, "leaky", 2, nullptr);
    g_signal_connect(obj->demuxer, "pad-added", G_CALLBACK(on_pad_added), p);
    g_signal_connect(obj->demuxer, "no-more-pads", G_CALLBACK(on_no_more_pads), p);

    pbk_gst_notify_audio_mute(obj, 1);
    gint64 duration = 0;
    if (!pbk_request_pause(p) ||
        !gst_element_query_duration(obj->pipeline, GST_FORMAT_TIME, &duration) ||
        !pbk_request_stop(p)) {
        pbk_wait_request_complete(p, GST_STATE_NULL, obj->pipeline);
        return pbk_make_failed(obj);
    }
    p->duration = duration;
    return 1;
}

int pbk_clean_gst_obj(PBK_PLAYER *p, PBK_GST_OBJ *obj) {
    // If NULL isn't reached nothing is released, so the object stays whole and the release can be
    // tried again. Without a pipeline the function succeeds.
    if (obj->pipeline && !pbk_wait_request_complete(p, GST_STATE_NULL, obj->pipeline)) return 0;
    if (obj->bus_watch_id != 0) {
        g_source_remove(obj->bus_watch_id);
        obj->bus_watch_id = 0;
    }
    pbk_gst_obj_unref_elements(obj);
    return 1;
}

int pbk_wait_request_complete(PBK_PLAYER *p, GstState target, GstElement *pipeline) {
    if (!pipeline) return 0;
    // Hold the pipeline while the engine mutex is given back.
    gst_object_ref(pipeline);
    pbk_set_waiting(pipeline);
    int result = 0;
    if (gst_element_set_state(pipeline, target) != GST_STATE_CHANGE_FAILURE) {
        const int64_t start = pbk_now_us();
        for (;;) {
            // Once aborted, a poll does not wait: an abort after this read
            // makes the poll fail at once.
            const bool aborted = pbk_waits_aborted();
            GstState cur = GST_STATE_VOID_PENDING;
            GstStateChangeReturn r =
                gst_element_get_state(pipeline, &cur, nullptr, aborted ? 0 : GST_SECOND);
            if (r == GST_STATE_CHANGE_FAILURE) break;
            if (cur == target) {
                result = 1;
                break;
            }
            if (r == GST_STATE_CHANGE_SUCCESS && target > cur) break;
            if (aborted || pbk_now_us() - start > kWaitLimitUs) break;
            pthread_mutex_unlock(&p->mutex);
            pbk_poll_sleep();
            pthread_mutex_lock(&p->mutex);
        }
    }
    pbk_set_waiting(nullptr);
    gst_object_unref(pipeline);
    return result;
}

void PBK_AbortStateWaits(void) {
    std::lock_guard<std::mutex> g(wait_lock);
    waits_aborted = true;
    if (waiting_pipeline) gst_element_abort_state(waiting_pipeline);
    wait_wake.notify_all();
}

// READY and not NULL, so the pipeline can start again without a rebuild.
int pbk_request_stop(PBK_PLAYER *p) {
    return pbk_wait_request_complete(p, GST_STATE_READY, p->gst_obj.pipeline);
}

int pbk_request_pause(PBK_PLAYER *p) {
    return pbk_wait_request_complete(p, GST_STATE_PAUSED, p->gst_obj.pipeline);
}

int pbk_request_play(PBK_PLAYER *p, int seconds) {
    // -1 means play on from the current position, without a seek.
    if (seconds == -1) return pbk_wait_request_complete(p, GST_STATE_PLAYING, p->gst_obj.pipeline);
    if (!pbk_wait_request_complete(p, GST_STATE_PAUSED, p->gst_obj.pipeline)) return 0;
    // Read again after the wait, since the mutex was free in between. The seek is made in PAUSED,
    // when the demuxer knows the streams, and the flush discards data queued for the old position.
    GstElement *pipeline = p->gst_obj.pipeline;
    if (!pipeline ||
        !gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                                 static_cast<gint64>(seconds) * PBK_NS_PER_SEC))
        return 0;
    return pbk_wait_request_complete(p, GST_STATE_PLAYING, p->gst_obj.pipeline);
}

void pbk_set_int_prop(GstElement *e, const char *name, int value) {
    // Covers audio files, which have no video sink, and sinks lacking the property, for which
    // g_object_set would log a warning.
    if (!e || !g_object_class_find_property(G_OBJECT_GET_CLASS(e), name)) return;
    g_object_set(e, name, value, nullptr);
}

void pbk_gst_notify_audio_mute(PBK_GST_OBJ *obj, int on) {
    if (obj->volume) g_object_set(obj->volume, "mute", on ? TRUE : FALSE, nullptr);
    // The 50 ms pause is made even when there is no volume element.
    tkse_dly_tsk(50);
}

// *position is written only on success, so PBK_GetCurrentPlayTime can call this repeatedly with
// the same variable.
int pbk_get_current_playtime(PBK_PLAYER *p, int64_t *position) {
    gint64 pos = 0;
    if (!p->gst_obj.pipeline ||
        !gst_element_query_position(p->gst_obj.pipeline, GST_FORMAT_TIME, &pos))
        return 0;
    *position = pos;
    return 1;
}

gpointer pbk_g_main_loop_func_entry(gpointer data) {
    PBK_GLIB_OBJ *g = static_cast<PBK_GLIB_OBJ *>(data);
    // Stays in this call until the loop is told to quit; bus messages are dispatched from here.
    if (g && g->loop) g_main_loop_run(g->loop);
    return nullptr;
}
