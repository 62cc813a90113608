#include "standins.h"

#include <gst/base/gstbasesink.h>
#include <gst/base/gstbasetransform.h>

#include <atomic>
#include <map>
#include <mutex>

namespace standin {
namespace {

std::mutex g_mu;
std::vector<Seek> g_seeks;
std::map<std::string, int> g_isink_props;
std::map<std::string, int> g_isink_sets;
int g_seek_mode = -1;
std::atomic<int> g_live{0};
std::atomic<bool> g_fail_position{false};
std::atomic<int64_t> g_fake_position{-1};
std::atomic<bool> g_refuse_seeks{false};
std::atomic<bool> g_hold_buffers{false};
std::atomic<int> g_max_video_width{0};
// Holds no reference, so finalize_common clears it when that element goes away.
GstElement *g_audio_sink = nullptr;  // weak

const char *const kIsinkProps[] = {"disp_mode", "axis-left", "axis-top",
                                   "disp-width", "disp-height", "rotation"};

GType parent_type(const char *factory) {
    GstElementFactory *f = gst_element_factory_find(factory);
    if (!f) return G_TYPE_INVALID;
    // A factory knows its element type only once its plugin is loaded. Loading returns a reference
    // of its own, so both are released.
    GstPluginFeature *loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(f));
    GType t = loaded ? gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded))
                     : G_TYPE_INVALID;
    if (loaded) gst_object_unref(loaded);
    gst_object_unref(f);
    return t;
}

// Per-class parent functions, looked up through the parent class.
void finalize_common(GObject *obj) {
    g_live--;
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (g_audio_sink == GST_ELEMENT(obj)) g_audio_sink = nullptr;
    }
    GObjectClass *parent = G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(obj)));
    parent->finalize(obj);
}

// Lies below the ids from 100 up that isink_class_init gives out, so the shared accessors can tell
// this property from the sink's.
constexpr guint kSeekModeId = 99;

// Property names are kept in their canonical form ("disp-mode").
std::string canonical(std::string name) {
    for (char &c : name)
        if (c == '_') c = '-';
    return name;
}

void set_prop(GObject *obj, guint id, const GValue *v, GParamSpec *ps) {
    std::lock_guard<std::mutex> l(g_mu);
    if (id == kSeekModeId)
        g_seek_mode = g_value_get_int(v);
    else {
        g_isink_props[ps->name] = g_value_get_int(v);
        g_isink_sets[ps->name]++;
    }
}

void get_prop(GObject *obj, guint id, GValue *v, GParamSpec *ps) {
    std::lock_guard<std::mutex> l(g_mu);
    if (id == kSeekModeId)
        g_value_set_int(v, g_seek_mode);
    else
        g_value_set_int(v, g_isink_props.count(ps->name) ? g_isink_props[ps->name] : 0);
}

GstPadProbeReturn seek_probe(GstPad *, GstPadProbeInfo *info, gpointer) {
    GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_SEEK) {
        Seek s{};
        GstFormat fmt;
        GstSeekType st, et;
        gint64 stop;
        gst_event_parse_seek(ev, &s.rate, &fmt, &s.flags, &st, &s.target, &et, &stop);
        s.at_us = g_get_monotonic_time();
        std::lock_guard<std::mutex> l(g_mu);
        g_seeks.push_back(s);
    }
    // The probe only watches; passing the event on lets the seek take place.
    return GST_PAD_PROBE_OK;
}

GstElementClass *g_ksnd_parent = nullptr;

gboolean ksnd_query(GstElement *e, GstQuery *q) {
    if (GST_QUERY_TYPE(q) == GST_QUERY_POSITION) {
        // A forced failure wins over a fake position. A negative fake position means none, and the
        // query goes to fakesink as usual.
        if (g_fail_position) return FALSE;
        if (g_fake_position >= 0) {
            gst_query_set_position(q, GST_FORMAT_TIME, g_fake_position);
            return TRUE;
        }
    }
    return g_ksnd_parent->query(e, q);
}

gboolean ksnd_send_event(GstElement *e, GstEvent *ev) {
    if (GST_EVENT_TYPE(ev) == GST_EVENT_SEEK && g_refuse_seeks) {
        gst_event_unref(ev);
        return FALSE;
    }
    return g_ksnd_parent->send_event(e, ev);
}

void sink_instance_init(GTypeInstance *inst, gpointer) {
    g_live++;
    // fakesink doesn't wait for the clock by default and would run through a file at full speed;
    // with sync on, playback takes real time.
    g_object_set(inst, "sync", TRUE, nullptr);
}

// A blocking probe that stays: the buffer waits until the pad is flushing.
GstPadProbeReturn hold_probe(GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }

void ksnd_instance_init(GTypeInstance *inst, gpointer cls) {
    sink_instance_init(inst, cls);
    GstPad *pad = GST_BASE_SINK_PAD(inst);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, seek_probe, nullptr, nullptr);
    if (g_hold_buffers)
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                          hold_probe, nullptr, nullptr);
    std::lock_guard<std::mutex> l(g_mu);
    g_audio_sink = GST_ELEMENT(inst);
}

// The decoder's caps while a width limit is set: H.264 up to that width.
GstPadProbeReturn width_probe(GstPad *, GstPadProbeInfo *info, gpointer) {
    GstQuery *q = GST_PAD_PROBE_INFO_QUERY(info);
    const int max = g_max_video_width;
    if (max <= 0 || GST_QUERY_TYPE(q) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
    GstCaps *filter = nullptr;
    gst_query_parse_caps(q, &filter);
    GstCaps *caps =
        gst_caps_new_simple("video/x-h264", "width", GST_TYPE_INT_RANGE, 1, max, nullptr);
    if (filter) {
        GstCaps *both = gst_caps_intersect(filter, caps);
        gst_caps_unref(caps);
        caps = both;
    }
    gst_query_set_caps_result(q, caps);
    gst_caps_unref(caps);
    return GST_PAD_PROBE_HANDLED;
}

void vpudec_instance_init(GTypeInstance *inst, gpointer) {
    g_live++;
    gst_pad_add_probe(GST_BASE_TRANSFORM_SINK_PAD(inst), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
                      width_probe, nullptr, nullptr);
}

void ksnd_class_init(gpointer cls, gpointer) {
    G_OBJECT_CLASS(cls)->finalize = finalize_common;
    g_ksnd_parent = GST_ELEMENT_CLASS(g_type_class_peek_parent(cls));
    GST_ELEMENT_CLASS(cls)->query = ksnd_query;
    GST_ELEMENT_CLASS(cls)->send_event = ksnd_send_event;
}

void isink_class_init(gpointer cls, gpointer) {
    GObjectClass *oc = G_OBJECT_CLASS(cls);
    oc->finalize = finalize_common;
    oc->set_property = set_prop;
    oc->get_property = get_prop;
    guint id = 100;
    for (const char *n : kIsinkProps)
        g_object_class_install_property(
            oc, id++, g_param_spec_int(n, n, n, G_MININT, G_MAXINT, 0, G_PARAM_READWRITE));
}

void vpudec_class_init(gpointer cls, gpointer) {
    GObjectClass *oc = G_OBJECT_CLASS(cls);
    oc->finalize = finalize_common;
    oc->set_property = set_prop;
    oc->get_property = get_prop;
    g_object_class_install_property(
        oc, kSeekModeId, g_param_spec_int("seek_mode", "seek_mode", "seek_mode", 0, 1, 0,
                                  G_PARAM_READWRITE));
}

GType derive(const char *name, const char *parent, GClassInitFunc ci, GInstanceInitFunc ii) {
    // A type name can be registered only once per process, so later calls reuse the type.
    GType existing = g_type_from_name(name);
    if (existing) return existing;
    GType pt = parent_type(parent);
    GTypeQuery q;
    g_type_query(pt, &q);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(q.class_size);
    info.class_init = ci;
    info.instance_size = static_cast<guint16>(q.instance_size);
    info.instance_init = ii;
    return g_type_register_static(pt, name, &info, GTypeFlags(0));
}

void replace(const char *factory, GType type, bool wanted) {
    GstRegistry *reg = gst_registry_get();
    if (GstPluginFeature *old = gst_registry_lookup_feature(reg, factory)) {
        gst_registry_remove_feature(reg, old);
        gst_object_unref(old);
    }
    // If not wanted, the name stays unregistered and creating the element fails.
    if (wanted) gst_element_register(nullptr, factory, GST_RANK_NONE, type);
}

}  // namespace

void register_elements(unsigned which) {
    GType ksnd = derive("PbkTestKsndSink", "fakesink", ksnd_class_init, ksnd_instance_init);
    GType isink = derive("PbkTestISink", "fakesink", isink_class_init, sink_instance_init);
    GType vpu = derive("PbkTestVpuDec", "identity", vpudec_class_init, vpudec_instance_init);
    replace("ksndsink", ksnd, which & KSND);
    replace("mm_isink", isink, which & ISINK);
    replace("vpudec", vpu, which & VPUDEC);
}

std::vector<Seek> seeks() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_seeks;
}

void clear_seeks() {
    std::lock_guard<std::mutex> l(g_mu);
    g_seeks.clear();
}

int isink_prop(const std::string &name) {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_isink_props.find(canonical(name));
    // Minus one tells "never set" from a stored 0.
    return it == g_isink_props.end() ? -1 : it->second;
}

int isink_prop_sets(const std::string &name) {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_isink_sets.find(canonical(name));
    return it == g_isink_sets.end() ? 0 : it->second;
}

int vpudec_seek_mode() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_seek_mode;
}

int live_instances() { return g_live; }

bool post_error() {
    GstElement *e = nullptr;
    {
        std::lock_guard<std::mutex> l(g_mu);
        // Takes a reference under the lock, so the element outlives the post below even if the
        // pipeline lets go of it.
        if (g_audio_sink) e = GST_ELEMENT(gst_object_ref(g_audio_sink));
    }
    if (!e) return false;
    GError *err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "stand-in error");
    // Posting takes over the message, which has its own copy of the error; err is still freed
    // here. The result is false when the element has no bus.
    gboolean ok = gst_element_post_message(e, gst_message_new_error(GST_OBJECT(e), err, "test"));
    g_error_free(err);
    gst_object_unref(e);
    return ok;
}

void fail_position(bool on) { g_fail_position = on; }

void fake_position(int64_t ns) { g_fake_position = ns; }

void refuse_seeks(bool on) { g_refuse_seeks = on; }
void hold_buffers(bool on) { g_hold_buffers = on; }
void max_video_width(int width) { g_max_video_width = width; }

}  // namespace standin
