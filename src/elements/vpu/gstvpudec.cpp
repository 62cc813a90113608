// The element "vpudec" and the entry of the plugin "vpusoc": type and class,
// pad templates with the codec table, properties, instance init, state
// change and finalize.
#include "gstvpudec.h"

#include <stdio.h>

// Ties one decoder element's life cycle to the VPU wrapper. Class set-up publishes the option
// table as properties and installs the handlers; instance init builds both pads, fills the option
// block and loads the wrapper, which finalize unloads again. The core exists only between the
// READY to PAUSED step and the way back, so it is opened before the parent starts the pads and
// closed after the parent has stopped them. Stream data does not pass through the functions here:
// the pads hand buffers and events to the chain and event functions.
GST_DEBUG_CATEGORY(vpudec_debug);
#define GST_CAT_DEFAULT vpudec_debug

// One above PRIMARY, so autoplugging tries this element before decoders of plain PRIMARY rank.
#define VPUDEC_RANK (GST_RANK_PRIMARY + 1)
// Must differ from every id in the option table, because both property handlers test it before
// they turn to the table.
#define PROP_SEEK_MODE 100

extern "C" {

gint32 seek_mode_enable = 0;
gint32 seek_on = 0;

// Row order matters: the WVC1 row is narrower than the plain wmvversion=3 row after it. Swapped,
// the sink template would find WVC1 already covered and drop it.
const VpudecCodecMap vpu_mappers[] = {
    {VPU_CODEC_MPEG4, "video/mpeg, mpegversion=(int)4"},
    {VPU_CODEC_H264, "video/x-h264"},
    {VPU_CODEC_H263, "video/x-h263"},
    {VPU_CODEC_MPEG2, "video/mpeg, systemstream=(boolean)false, mpegversion=(int){1,2}"},
    {VPU_CODEC_VC1_AP, "video/x-wmv, wmvversion=(int)3, format=(string)WVC1"},
    {VPU_CODEC_VC1, "video/x-wmv, wmvversion=(int)3"},
    {VPU_CODEC_XVID, "video/x-xvid"},
    {VPU_CODEC_VP8, "video/x-vp8"},
    {VPU_CODEC_JPEG, "image/jpeg"},
    {-1, nullptr},
};

}  // extern "C"

namespace {

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format=(string)NV12; video/x-raw, format=(string)I420; "
                    "video/x-raw, format=(string)YV12; video/x-raw, format=(string)TNVP; "
                    "video/x-raw, format=(string)TNVF"));

// The codec table's caps in table order; a row already covered by the
// earlier rows is left out.
GstPadTemplate *gst_vpudec_sink_pad_template() {
    // Built once under the once-guard and then shared: class init and each instance init get the
    // same template.
    static GstPadTemplate *templ = nullptr;
    if (g_once_init_enter(&templ)) {
        GstCaps *caps = gst_caps_from_string(vpu_mappers[0].caps);
        for (const VpudecCodecMap *m = vpu_mappers + 1; m->caps; ++m) {
            GstCaps *row = gst_caps_from_string(m->caps);
            if (!row) continue;
            // Appending hands the row over to caps, so only a dropped row is released here.
            if (gst_caps_is_subset(row, caps)) gst_caps_unref(row);
            else gst_caps_append(caps, row);
        }
        GstPadTemplate *t = gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps);
        gst_caps_unref(caps);
        g_once_init_leave(&templ, t);
    }
    return templ;
}

}  // namespace

G_DEFINE_TYPE_WITH_CODE(GstVpuDec, gst_vpudec, GST_TYPE_ELEMENT,
                        if (!vpudec_debug) GST_DEBUG_CATEGORY_INIT(vpudec_debug, "vpudec", 0,
                                                                   "VPU video "));
#define parent_class gst_vpudec_parent_class

namespace {

void gst_vpudec_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    GstVpuDec *dec = GST_VPUDEC(object);
    if (id == PROP_SEEK_MODE) {
        // Writes the process-wide variable, so setting it on one element changes it for all of
        // them.
        seek_mode_enable = g_value_get_int(value);
        return;
    }
    if (!gstsutils_options_set_option(g_vpudec_option_table, &dec->options, id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void gst_vpudec_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    GstVpuDec *dec = GST_VPUDEC(object);
    if (id == PROP_SEEK_MODE) {
        g_value_set_int(value, seek_mode_enable);
        return;
    }
    if (!gstsutils_options_get_option(g_vpudec_option_table, &dec->options, id, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

GstStateChangeReturn gst_vpudec_state_change(GstElement *element, GstStateChange transition) {
    GstVpuDec *dec = GST_VPUDEC(element);
    // Must come before the parent's step, which activates the pads: from then on a buffer can
    // reach the chain function.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !vpudec_core_init(dec))
        return GST_STATE_CHANGE_FAILURE;
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
    // The parent stayed in READY: nothing of the init may outlive it.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && ret == GST_STATE_CHANGE_FAILURE)
        vpudec_core_deinit(dec);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        // The parent has deactivated the pads by now, so no streaming thread is still inside the
        // chain function when the core goes away.
        vpudec_core_deinit(dec);
        if (dec->options.profile)
            printf("total decode time " VPUDEC_TIME_FORMAT "\n", VPUDEC_TIME_ARGS(dec->decode_time));
    }
    return ret;
}

void gst_vpudec_finalize(GObject *object) {
    GstVpuDec *dec = GST_VPUDEC(object);
    // Pairs with the VPU_DecLoad of instance init, once per element.
    VPU_DecUnLoad();
    gst_vpudec_drop_held_events(dec);
    g_mutex_clear(&dec->lock);
    // Has to be last, since the parent's finalize ends the use of the instance's fields.
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

}  // namespace

static void gst_vpudec_class_init(GstVpuDecClass *klass) {
    GObjectClass *oc = G_OBJECT_CLASS(klass);
    GstElementClass *ec = GST_ELEMENT_CLASS(klass);
    // Both property handlers are set before any property is installed, as GObject refuses a
    // writable property on a class without a setter.
    oc->set_property = GST_DEBUG_FUNCPTR(gst_vpudec_set_property);
    oc->get_property = GST_DEBUG_FUNCPTR(gst_vpudec_get_property);
    oc->finalize = GST_DEBUG_FUNCPTR(gst_vpudec_finalize);
    ec->change_state = GST_DEBUG_FUNCPTR(gst_vpudec_state_change);

    gstsutils_options_install_properties_by_options(g_vpudec_option_table, oc);
    g_object_class_install_property(
        oc, PROP_SEEK_MODE,
        g_param_spec_int("seek_mode", "seek_mode", "", 0, G_MAXINT, 0, G_PARAM_READWRITE));

    gst_element_class_add_pad_template(ec, gst_vpudec_sink_pad_template());
    gst_element_class_add_static_pad_template(ec, &src_template);
    gst_element_class_set_static_metadata(ec, "VPU-based video decoder", "Codec/Decoder/Video",
                                          "Decode compressed video to raw data by using VPU",
                                          "Media playback team <playback@device.invalid>");
}

static void gst_vpudec_init(GstVpuDec *dec) {
    dec->sinkpad = gst_pad_new_from_template(gst_vpudec_sink_pad_template(), "sink");
    gst_pad_set_chain_function(dec->sinkpad, GST_DEBUG_FUNCPTR(gst_vpudec_chain));
    gst_pad_set_event_function(dec->sinkpad, GST_DEBUG_FUNCPTR(gst_vpudec_sink_event));
    gst_element_add_pad(GST_ELEMENT(dec), dec->sinkpad);

    dec->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_event_function(dec->srcpad, GST_DEBUG_FUNCPTR(gst_vpudec_src_event));
    gst_element_add_pad(GST_ELEMENT(dec), dec->srcpad);
    gst_pad_use_fixed_caps(dec->srcpad);

    // Later steps win: zeroes, then the two values below, then the table's defaults, then the key
    // file, and finally properties set by the application.
    dec->options = VpudecOptions{};
    dec->options.damaged_threshold = 30;
    dec->options.retry_limit = 50;
    gstsutils_options_load_default(g_vpudec_option_table, &dec->options);
    // The result is ignored: without a loadable file the defaults stand.
    gstsutils_options_load_from_keyfile(g_vpudec_option_table, &dec->options, VPUDEC_OPTION_FILE,
                                        VPUDEC_OPTION_GROUP);
    g_mutex_init(&dec->lock);
    VPU_DecLoad();  // opens the driver for the process; a failure shows at core init
}

extern "C" {

// No encoder element is built: the plugin answers for "vpudec" alone.
gboolean mm_vpu_plugin_init(GstPlugin *plugin) {
    return gst_element_register(plugin, "vpudec", VPUDEC_RANK, GST_TYPE_VPUDEC);
}

void mm_vpu_dummy_init(void) {}

}  // extern "C"
