// The system's queue: the stock queue with the system's default limits and
// the leaky wait, a 100 ms sleep before each buffer that reaches a leaky
// queue holding at least its maximum time.
#include "adapt/adapt.h"
#include "adapt_priv.h"
#include "platform/tkse.h"

namespace {

constexpr guint default_max_buffers = 1000;
constexpr guint default_max_bytes = 52428800;
constexpr guint64 default_max_time = 10 * GST_SECOND;
constexpr int leaky_wait_ms = 100;

GType queue_type = 0;

struct PadRef {
    GstPad *pad;
    ~PadRef() {
        if (pad) gst_object_unref(pad);
    }
};

bool pad_flushing(GstPad *pad) {
    GST_OBJECT_LOCK(pad);
    bool flushing = GST_PAD_IS_FLUSHING(pad);
    GST_OBJECT_UNLOCK(pad);
    return flushing;
}

// Runs in the upstream thread before the stock chain step, with no queue
// lock held. The stock chain step refuses the buffer itself when the source
// side has stopped (its src pad's last flow result) or the queue flushes.
GstPadProbeReturn leaky_wait(GstPad *pad, GstPadProbeInfo *info, gpointer user_data) {
    auto *queue = static_cast<GstElement *>(user_data);
    gint leaky = 0;
    guint64 max_time = 0, level = 0;
    g_object_get(queue, "leaky", &leaky, "max-size-time", &max_time, "current-level-time", &level,
                 nullptr);
    if (leaky == 0 || max_time == 0 || level < max_time) return GST_PAD_PROBE_OK;
    PadRef src{gst_element_get_static_pad(queue, "src")};
    if (pad_flushing(pad) || !src.pad || gst_pad_get_last_flow_return(src.pad) != GST_FLOW_OK)
        return GST_PAD_PROBE_OK;
    tkse_dly_tsk(leaky_wait_ms);
    if (!pad_flushing(pad)) return GST_PAD_PROBE_OK;
    GST_DEBUG_OBJECT(queue, "flushed during the leaky wait, buffer dropped");
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(GST_PAD_PROBE_INFO_DATA(info)));
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_FLUSHING;
    return GST_PAD_PROBE_HANDLED;
}

void set_default(GObjectClass *klass, const char *name, guint64 value) {
    GParamSpec *pspec = g_object_class_find_property(klass, name);
    if (G_IS_PARAM_SPEC_UINT(pspec))
        G_PARAM_SPEC_UINT(pspec)->default_value = static_cast<guint>(value);
    else if (G_IS_PARAM_SPEC_UINT64(pspec))
        G_PARAM_SPEC_UINT64(pspec)->default_value = value;
}

// The parameter specs are the stock queue's own; only this type is ever
// created from the factory, so their defaults are set in place.
void queue_class_init(gpointer klass, gpointer) {
    auto *oc = G_OBJECT_CLASS(klass);
    set_default(oc, "max-size-buffers", default_max_buffers);
    set_default(oc, "max-size-bytes", default_max_bytes);
    set_default(oc, "max-size-time", default_max_time);
}

void queue_init(GTypeInstance *instance, gpointer) {
    g_object_set(instance, "max-size-buffers", default_max_buffers, "max-size-bytes",
                 default_max_bytes, "max-size-time", default_max_time, nullptr);
    PadRef sink{gst_element_get_static_pad(GST_ELEMENT(instance), "sink")};
    if (sink.pad)
        gst_pad_add_probe(sink.pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          leaky_wait, instance, nullptr);
}

}  // namespace

extern "C" GType pbk_queue_get_type(void) { return queue_type; }

gboolean pbk_queue_register(GstPlugin *plugin) {
    if (!queue_type) {
        GType parent = g_type_from_name("GstQueue");
        if (!parent) {
            GST_WARNING("the stock queue type is not registered");
            return FALSE;
        }
        GTypeQuery q;
        g_type_query(parent, &q);
        GTypeInfo info = {};
        info.class_size = static_cast<guint16>(q.class_size);
        info.class_init = queue_class_init;
        info.instance_size = static_cast<guint16>(q.instance_size);
        info.instance_init = queue_init;
        queue_type = g_type_register_static(parent, "PbkQueue", &info, GTypeFlags(0));
    }
    // Same plugin object as the stock entry: the existing factory is updated
    // in place and stays in this plugin.
    return gst_element_register(plugin, "queue", GST_RANK_NONE, queue_type);
}
