// mm_isink: the element type, its properties and signals, the frame
// settings taken from caps, the state changes, close and finalize.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "mm_gst_isink_priv.h"
#include "platform/device.h"

// Initialised while the type is registered, so it is ready before the first instance logs.
GST_DEBUG_CATEGORY(mm_gst_isink_debug);

// The last "disp_mode" set. It is one value for the whole process, so setting the property on one
// sink changes it for all; written under mm_gst_isink_disp_mutex.
gint mm_gst_isink_disp_enable = 0;
// Set back to 0 under the same mutex whenever "disp_mode" becomes 0.
gint gbg_disable_disp_count = 0;
GMutex mm_gst_isink_disp_mutex;  // static storage: usable without init, never cleared
// Filled by class_init and indexed by the SIGNAL_ constants.
guint mm_gst_isink_signals[SIGNAL_COUNT];

namespace {

// Set in class_init; change_state and finalize chain up through it.
GstVideoSinkClass *parent_class = nullptr;

// Caps of each pixel format the IPU reads, searched in order. 0.10's
// "422P" and "YUYV" are Y42B and YUY2 in 1.x, and both grey forms GRAY8.
struct FormatMapper {
    // Null ends the table, and every loop over it stops there.
    const char *caps;
    guint32 fourcc;
    // Bits per pixel over all planes together: 12 for NV12 is 8 bits of luma plus 4 of shared
    // chroma.
    gint bpp;
    // Copied with clear_value into the sink when the row is chosen; nonzero only for the GRAY8
    // rows, which are read as NV12.
    gint clear;
    gint clear_value;
};
// The first row that matches wins, so a repeated row is never chosen. The row index also selects
// the parsed caps in mapper_caps, which keeps the two in step.
const FormatMapper g_isink_fmt_mappers[] = {
    {"video/x-raw, format=(string)NV12", IPU_PIX_NV12, 12, 0, 0},
    {"video/x-raw, format=(string)I420", IPU_PIX_I420, 12, 0, 0},
    {"video/x-raw, format=(string)YUY2", IPU_PIX_YUYV, 16, 0, 0},
    {"video/x-raw, format=(string)Y444", IPU_PIX_Y444, 24, 0, 0},
    {"video/x-raw, format=(string)Y42B", IPU_PIX_422P, 16, 0, 0},
    {"video/x-raw, format=(string)Y42B", IPU_PIX_422P, 16, 0, 0},
    {"video/x-raw, format=(string)UYVY", IPU_PIX_UYVY, 16, 0, 0},
    {"video/x-raw, format=(string)YUY2", IPU_PIX_YUYV, 16, 0, 0},
    {"video/x-raw, format=(string)YUY2", IPU_PIX_YUYV, 16, 0, 0},
    {"video/x-raw, format=(string)GRAY8", IPU_PIX_NV12, 12, 1, 128},
    {"video/x-raw, format=(string)GRAY8", IPU_PIX_NV12, 12, 1, 128},
    {"video/x-raw, format=(string)RGB16", IPU_PIX_RGBP, 16, 0, 0},
    {"video/x-raw, format=(string)RGB", IPU_PIX_RGB3, 24, 0, 0},
    {"video/x-raw, format=(string)BGRx", IPU_PIX_RGB4, 32, 0, 0},
    {nullptr, 0, 0, 0, 0},
};

// Each row's caps, parsed once.
GstCaps *mapper_caps(size_t row) {
    // Has one entry more than is parsed: the one for the terminating row stays null.
    static GstCaps *parsed[G_N_ELEMENTS(g_isink_fmt_mappers)];
    static gsize done = 0;
    if (g_once_init_enter(&done)) {
        for (size_t i = 0; g_isink_fmt_mappers[i].caps; i++) {
            parsed[i] = gst_caps_from_string(g_isink_fmt_mappers[i].caps);
            // These caps are kept for the life of the process; the flag tells GStreamer's leak
            // tracer that this is intended.
            GST_MINI_OBJECT_FLAG_SET(parsed[i], GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
        }
        g_once_init_leave(&done, 1);
    }
    // Borrowed: a caller that passes the caps to a function that takes ownership must copy them
    // first.
    return parsed[row];
}

GstPadTemplate *mm_gst_isink_sink_pad_template(void) {
    static GstPadTemplate *templ = nullptr;
    if (g_once_init_enter(&templ)) {
        GstCaps *all = gst_caps_new_empty();
        // A row already covered by the union is skipped, so the second Y42B row adds nothing.
        // gst_caps_merge takes ownership of both arguments, hence the copy that keeps the cached
        // caps alive.
        for (size_t i = 0; g_isink_fmt_mappers[i].caps; i++)
            if (!gst_caps_is_subset(mapper_caps(i), all))
                all = gst_caps_merge(all, gst_caps_copy(mapper_caps(i)));
        GstPadTemplate *t = gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, all);
        gst_caps_unref(all);
        // A new template has a floating reference; sinking it gives the static pointer a reference
        // of its own, so classes that add the template cannot take away the last one.
        gst_object_ref_sink(t);
        GST_OBJECT_FLAG_SET(t, GST_OBJECT_FLAG_MAY_BE_LEAKED);
        g_once_init_leave(&templ, t);
    }
    return templ;
}

// Property ids: 1..10 the element's, then 11 + 9 * display + k.
enum {
    PROP_0,
    PROP_USE_EXTERNAL_BUFFER,
    PROP_RENDER_NOTIFY,
    PROP_CROP_LEFT,
    PROP_CROP_RIGHT,
    PROP_CROP_TOP,
    PROP_CROP_BOTTOM,
    PROP_DISP_MODE,
    PROP_COLORKEY_RED,
    PROP_COLORKEY_GREEN,
    PROP_COLORKEY_BLUE,
    // The first id of display 0. Display 1 starts at 11 + 9 = 20, so its rotation is 20 + 2 = 22.
    PROP_DISPLAY_BASE,
};
// Offsets within one display's block of ids. Their order must match names[] in
// install_display_properties, and DP_COUNT is the stride between displays.
enum {
    DP_DISPLAY,
    DP_MODE,
    DP_ROTATION,
    DP_AXIS_LEFT,
    DP_AXIS_TOP,
    DP_DISP_WIDTH,
    DP_DISP_HEIGHT,
    DP_DISP_CONFIG,
    DP_DISP_DEINTERLACE,
    DP_COUNT,
};

// Signed moves that wrap like the device's 32-bit ints.
gint wrap_add(gint a, gint b) { return gint(guint(a) + guint(b)); }
// Going through guint keeps an overflow defined, where signed int arithmetic would not be.
gint wrap_sub(gint a, gint b) { return gint(guint(a) - guint(b)); }

// Returns the frame-buffer number, not the index in the list. The list ends at the first negative
// fb_num, which class_init writes.
gint find_devid(MmGstISinkClass *klass, const gchar *name) {
    if (!name) return -1;
    for (int i = 0; i < MM_GST_ISINK_DEVICES && klass->devices[i].fb_num >= 0; i++)
        if (strcmp(klass->devices[i].name, name) == 0) return klass->devices[i].fb_num;
    return -1;
}

// Only records values in sink->disp[i] and reconfig_mask; no surface is touched here.
void set_display_property(MmGstISink *sink, int i, int k, const GValue *value) {
    MmIsinkDisplay *d = &sink->disp[i];
    switch (k) {
    // An unknown or null name stores -1, the same value init uses for a display without a device.
    case DP_DISPLAY:
        d->device_id = find_devid(reinterpret_cast<MmGstISinkClass *>(G_OBJECT_GET_CLASS(sink)),
                                  g_value_get_string(value));
        break;
    case DP_MODE: d->mode = g_value_get_int(value); break;
    case DP_ROTATION: d->rotation = g_value_get_int(value); break;
    // Moves the window and keeps its width, as right shifts by the same distance: with left 100
    // and right 740, setting 200 gives right 840.
    case DP_AXIS_LEFT: {
        gint v = g_value_get_int(value);
        d->right = wrap_add(d->right, wrap_sub(v, d->left));
        d->left = v;
        break;
    }
    // The same move for the vertical edges, with the height kept.
    case DP_AXIS_TOP: {
        gint v = g_value_get_int(value);
        d->bottom = wrap_add(d->bottom, wrap_sub(v, d->top));
        d->top = v;
        break;
    }
    // Measured from the present left edge. Since axis-left carries right along, the two properties
    // can be set in either order: width 640 then left 100, or the reverse, both end at 100 and
    // 740.
    case DP_DISP_WIDTH: d->right = wrap_add(d->left, g_value_get_int(value)); break;
    case DP_DISP_HEIGHT: d->bottom = wrap_add(d->top, g_value_get_int(value)); break;
    // Works as a trigger: the value is not looked at, and bit i marks display i for
    // reconfiguration.
    case DP_DISP_CONFIG: sink->reconfig_mask |= 1u << i; break;
    case DP_DISP_DEINTERLACE: d->deinterlace = g_value_get_int(value) ? 2 : 0; break;
    }
}

void set_disp_mode(gint mode) {
    // The lock spans the flag and the ioctl, so another holder of the mutex never sees mode 0 with
    // the stop request still to come.
    g_mutex_lock(&mm_gst_isink_disp_mutex);
    mm_gst_isink_disp_enable = mode;
    if (mode == 0) {
        int fd = _getIPUid(g_ipu_num);
        // 0 means that the IPU could not be opened; the mode is stored all the same.
        if (fd) dev_ioctl(fd, IPU_STOP_DISPLAY, 0);
        gbg_disable_disp_count = 0;
    }
    g_mutex_unlock(&mm_gst_isink_disp_mutex);
}

// Stores values for later, apart from "disp_mode", which acts at once. The crop and
// external-buffer values are read when caps arrive; a crop changed in between makes frame_changed
// report a difference at the next caps.
void mm_gst_isink_set_property(GObject *object, guint prop_id, const GValue *value,
                               GParamSpec *) {
    MmGstISink *sink = MM_GST_ISINK(object);
    switch (prop_id) {
    case PROP_USE_EXTERNAL_BUFFER: sink->use_external_buffer = g_value_get_boolean(value); break;
    case PROP_RENDER_NOTIFY: sink->render_notify = g_value_get_boolean(value); break;
    case PROP_CROP_LEFT: sink->crop_left_prop = g_value_get_int(value); break;
    case PROP_CROP_RIGHT: sink->crop_right_prop = g_value_get_int(value); break;
    case PROP_CROP_TOP: sink->crop_top_prop = g_value_get_int(value); break;
    case PROP_CROP_BOTTOM: sink->crop_bottom_prop = g_value_get_int(value); break;
    case PROP_DISP_MODE: set_disp_mode(g_value_get_int(value)); break;
    case PROP_COLORKEY_RED: sink->colorkey_red = g_value_get_int(value); break;
    case PROP_COLORKEY_GREEN: sink->colorkey_green = g_value_get_int(value); break;
    case PROP_COLORKEY_BLUE: sink->colorkey_blue = g_value_get_int(value); break;
    default:
        if (prop_id >= PROP_DISPLAY_BASE &&
            prop_id < PROP_DISPLAY_BASE + DP_COUNT * MM_GST_ISINK_DISPLAYS) {
            // Undoes the numbering of the ids: id 22 gives n = 11, so display 11 / 9 = 1 and
            // offset 11 % 9 = 2, the rotation.
            guint n = prop_id - PROP_DISPLAY_BASE;
            set_display_property(sink, int(n / DP_COUNT), int(n % DP_COUNT), value);
        }
        break;
    }
}

// Readers get the type's default: the element reports none of its values.
void mm_gst_isink_get_property(GObject *, guint, GValue *, GParamSpec *) {}

// The frame settings caps give, before realign mode changes them, and the
// table row of their format (null for none) in *row when row is not null.
MmIsinkFrameSetting frame_of(const MmGstISink *sink, GstCaps *caps, const FormatMapper **row) {
    MmIsinkFrameSetting f = {};
    const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    // gst_structure_get_int leaves its target alone when the field is absent, so these zeros are
    // the values of missing fields.
    gint width = 0, height = 0, cl = 0, ct = 0, cr = 0, cb = 0;
    if (s) {
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        gst_structure_get_int(s, "crop-left", &cl);
        gst_structure_get_int(s, "crop-top", &ct);
        gst_structure_get_int(s, "crop-right", &cr);
        gst_structure_get_int(s, "crop-bottom", &cb);
    }
    f.width = width;
    f.height = height;
    // The crop in the caps and the crop set as a property add up.
    f.crop_left = wrap_add(cl, sink->crop_left_prop);
    f.crop_top = wrap_add(ct, sink->crop_top_prop);
    // Caps and properties give margins, while the setting keeps exclusive edges: width 1920 with a
    // total right margin of 16 gives 1904.
    f.crop_right = wrap_sub(width, wrap_add(cr, sink->crop_right_prop));
    f.crop_bottom = wrap_sub(height, wrap_add(cb, sink->crop_bottom_prop));
    // Stays null, with fourcc 0, when there are no caps or no row covers them.
    const FormatMapper *found = nullptr;
    for (size_t i = 0; caps && g_isink_fmt_mappers[i].caps; i++)
        if (gst_caps_is_subset(caps, mapper_caps(i))) {
            // The caps must lie wholly inside the row's caps; extra fields such as width only
            // narrow them and do not prevent a match.
            found = &g_isink_fmt_mappers[i];
            break;
        }
    if (found) f.fourcc = found->fourcc;
    if (row) *row = found;
    return f;
}

// Whether caps give another frame size, crop or format than the settings
// taken (as they were before realign mode changed them).
bool frame_changed(MmGstISink *sink, GstCaps *caps) {
    // Realign mode rewrites the setting, for example height 1080 to 1088, so comparing that with
    // unchanged caps would report a change every time.
    const MmIsinkFrameSetting &f = sink->realign ? sink->negotiated : sink->setting;
    const MmIsinkFrameSetting n = frame_of(sink, caps, nullptr);
    return f.width != n.width || f.height != n.height || f.crop_left != n.crop_left ||
           f.crop_top != n.crop_top || f.crop_right != n.crop_right ||
           f.crop_bottom != n.crop_bottom || f.fourcc != n.fourcc;
}

gboolean mm_gst_isink_setcaps(GstBaseSink *bsink, GstCaps *caps) {
    MmGstISink *sink = MM_GST_ISINK(bsink);
    // Settings are taken once, and again when the frames change size, crop
    // or format (a change of "field" alone keeps them). External frames
    // announced for the old settings are not handed out for the new ones.
    if (sink->setting_done && frame_changed(sink, caps)) {
        while (MmIsinkExternalFrame *f = mm_gst_isink_pop_free_frame(sink)) g_free(f);
        // The old frames are drained before this because mm_gst_isink_init_setting below appends
        // the new ones to the same queue, where the two could not be told apart.
        sink->setting_done = 0;
    }
    if (!sink->setting_done) mm_gst_isink_init_setting(sink, caps);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gint sfd = 0;
    if (s && gst_structure_get_int(s, "sfd", &sfd)) {
        GST_INFO_OBJECT(sink, "sfd = %d.", sfd);
        // A maximum lateness of -1 means no limit: the base sink then drops no frame for being
        // late.
        if (sfd == 1) gst_base_sink_set_max_lateness(bsink, -1);
    } else {
        GST_INFO_OBJECT(sink, ">>I_SINK: no sfd field found in caps.");
    }
    return TRUE;
}

GstStateChangeReturn mm_gst_isink_change_state(GstElement *element, GstStateChange transition) {
    MmGstISink *sink = MM_GST_ISINK(element);
    // Done before the parent runs, so the first caps of the new run are always taken in full.
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) sink->setting_done = 0;
    // The parent goes first. On the way down it deactivates the pads and so stops streaming; only
    // then may the pool, the surfaces and the held buffer be let go.
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
    switch (transition) {
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        // The peer configures and activates the pool it is offered; the
        // next stream start gets a new one.
        mm_gst_isink_release_pool(sink);
        break;
    case GST_STATE_CHANGE_READY_TO_NULL:
        // Runs whatever the parent returned, so the display resources are let go even when ret
        // reports a failure.
        mm_gst_isink_close(sink);
        sink->setting_done = 0;
        break;
    default:
        break;
    }
    return ret;
}

// Surfaces are not destroyed here: mm_gst_isink_close does that on the way to NULL, the state an
// element has to be in before it is disposed of.
void mm_gst_isink_finalize(GObject *object) {
    MmGstISink *sink = MM_GST_ISINK(object);
    gst_buffer_replace(&sink->held, nullptr);  // an element never opened keeps its last frame
    mm_gst_isink_release_pool(sink);
    while (MmIsinkExternalFrame *f = mm_gst_isink_pop_free_frame(sink)) g_free(f);
    // Only after the loop above, since popping a frame takes this lock.
    g_mutex_clear(&sink->frames_lock);
    printf("\033[1;32m[--->FINALIZE %s\n\033[0m", "isink");
    // Last, because the parent's finalize ends the life of the object's remaining parts.
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

// GObject runs this before class_init, and once more for each class derived from this one.
void mm_gst_isink_base_init(gpointer klass) {
    GstElementClass *ec = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(ec, "IPU-based video sink", "Sink/Video",
                                          "Display video on different displays by using IPU",
                                          "Multimedia team <multimedia@soc.example>");
    gst_element_class_add_pad_template(ec, mm_gst_isink_sink_pad_template());
}

// "disp_mode" is not a canonical name, so names are never static.
GParamFlags rw() { return GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB); }

void install_int(GObjectClass *oc, guint id, const gchar *name, const gchar *nick,
                 const gchar *blurb, gint min, gint max, gint def) {
    g_object_class_install_property(oc, id, g_param_spec_int(name, nick, blurb, min, max, def, rw()));
}

void install_display_properties(GObjectClass *oc, MmGstISinkClass *klass) {
    // Indexed by the DP_ offsets; a new entry has to go in at the same place in both.
    static const char *const names[DP_COUNT] = {"display",     "mode",       "rotation",
                                                "axis-left",   "axis-top",   "disp-width",
                                                "disp-height", "disp-config", "disp-deinterlace"};
    for (int i = 0; i < MM_GST_ISINK_DISPLAYS; i++) {
        const guint base = PROP_DISPLAY_BASE + DP_COUNT * i;
        // Names of displays 1..3 are made once and kept for the process.
        const gchar *n[DP_COUNT];
        for (int k = 0; k < DP_COUNT; k++) {
            // Display 0 keeps the plain names; the others get their number, such as "axis-left-1".
            gchar *name = i == 0 ? nullptr : g_strdup_printf("%s-%d", names[k], i);
            // The name also serves as nick, and G_PARAM_STATIC_NICK makes the spec keep that
            // pointer without a copy. The interned string lives as long as the process, so the
            // temporary can be freed.
            n[k] = name ? g_intern_string(name) : names[k];
            g_free(name);
        }
        // Only display 0 accepts negative positions, which put part of its window beyond the left
        // or top edge.
        const gint axis_min = i == 0 ? G_MININT : 0;
        const GParamFlags flags = rw();
        g_object_class_install_property(
            oc, base + DP_DISPLAY,
            g_param_spec_string(n[DP_DISPLAY], n[DP_DISPLAY], "get/set the device of the output",
                                i == 0 ? klass->devices[0].name : "NULL", flags));
        g_object_class_install_property(
            oc, base + DP_MODE,
            g_param_spec_int(n[DP_MODE], n[DP_MODE], "get/set the device mode of the output", 0, 3,
                             0, flags));
        g_object_class_install_property(
            oc, base + DP_ROTATION,
            g_param_spec_int(n[DP_ROTATION], n[DP_ROTATION], "get/set the rotation of the output",
                             0, 7, 0, flags));
        g_object_class_install_property(
            oc, base + DP_AXIS_LEFT,
            g_param_spec_int(n[DP_AXIS_LEFT], n[DP_AXIS_LEFT], "get/set the left of the output",
                             axis_min, G_MAXINT, 0, flags));
        g_object_class_install_property(
            oc, base + DP_AXIS_TOP,
            g_param_spec_int(n[DP_AXIS_TOP], n[DP_AXIS_TOP], "get/set the right of the output",
                             axis_min, G_MAXINT, 0, flags));
        g_object_class_install_property(
            oc, base + DP_DISP_WIDTH,
            g_param_spec_int(n[DP_DISP_WIDTH], n[DP_DISP_WIDTH], "get/set the width of the device",
                             0, G_MAXINT, 0, flags));
        g_object_class_install_property(
            oc, base + DP_DISP_HEIGHT,
            g_param_spec_int(n[DP_DISP_HEIGHT], n[DP_DISP_HEIGHT],
                             "get/set the height of the device", 0, G_MAXINT, 0, flags));
        g_object_class_install_property(
            oc, base + DP_DISP_CONFIG,
            g_param_spec_int(n[DP_DISP_CONFIG], n[DP_DISP_CONFIG],
                             i == 0 ? "trigger reconfig for display0"
                                    : "trigger reconfig for display",
                             0, 1, 0, flags));
        g_object_class_install_property(
            oc, base + DP_DISP_DEINTERLACE,
            g_param_spec_int(n[DP_DISP_DEINTERLACE], n[DP_DISP_DEINTERLACE], "deinterlace mode",
                             0, 1, 0, flags));
    }
}

void mm_gst_isink_class_init(gpointer g_class, gpointer) {
    MmGstISinkClass *klass = static_cast<MmGstISinkClass *>(g_class);
    GObjectClass *oc = G_OBJECT_CLASS(g_class);
    GstElementClass *ec = GST_ELEMENT_CLASS(g_class);
    GstBaseSinkClass *bc = GST_BASE_SINK_CLASS(g_class);
    // Must be set before any instance exists, as the overrides below depend on it.
    parent_class = static_cast<GstVideoSinkClass *>(g_type_class_peek_parent(g_class));

    oc->set_property = mm_gst_isink_set_property;
    oc->get_property = mm_gst_isink_get_property;
    oc->finalize = mm_gst_isink_finalize;
    ec->change_state = GST_DEBUG_FUNCPTR(mm_gst_isink_change_state);
    bc->set_caps = GST_DEBUG_FUNCPTR(mm_gst_isink_setcaps);
    // 1.x asks for buffers with the ALLOCATION query.
    bc->propose_allocation = GST_DEBUG_FUNCPTR(mm_gst_isink_propose_allocation);
    // GstVideoSink's show_frame would draw at preroll too; only render draws.
    bc->render = GST_DEBUG_FUNCPTR(mm_gst_isink_show_frame);

    // The device list first: its first name is the default of "display".
    memset(klass->devices, 0, sizeof klass->devices);
    // The first failing query ends the list, and its -1 is the end mark for the searches. Without
    // it the zeroed entries behind would pass for devices with number 0. A full list has no mark,
    // so the searches also stop at MM_GST_ISINK_DEVICES.
    for (int i = 0; i < MM_GST_ISINK_DEVICES; i++)
        if (queryVideoDevice(i, &klass->devices[i]) != 0) {
            klass->devices[i].fb_num = -1;
            break;
        }

    // These two switches cannot be read at all, whereas the other properties are declared
    // readable.
    const GParamFlags wo = GParamFlags(G_PARAM_WRITABLE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
    g_object_class_install_property(
        oc, PROP_USE_EXTERNAL_BUFFER,
        g_param_spec_boolean("use-external-buffer", "use-external-buffer",
                             "set to make isink use external buffer", FALSE, wo));
    g_object_class_install_property(
        oc, PROP_RENDER_NOTIFY,
        g_param_spec_boolean("render-notify", "render-notify",
                             "set to make isink callback when render", FALSE, wo));
    const char *crop_blurb = "get/set the height of the image to be displayed";
    install_int(oc, PROP_CROP_LEFT, "crop-left", "crop-left", crop_blurb, 0, G_MAXINT, 0);
    install_int(oc, PROP_CROP_RIGHT, "crop-right", "crop-right", crop_blurb, 0, G_MAXINT, 0);
    install_int(oc, PROP_CROP_TOP, "crop-top", "crop-top", crop_blurb, 0, G_MAXINT, 0);
    install_int(oc, PROP_CROP_BOTTOM, "crop-bottom", "crop-bottom", crop_blurb, 0, G_MAXINT, 0);
    install_int(oc, PROP_DISP_MODE, "disp_mode", "disp_mode", "", 0, G_MAXINT, 0);
    install_int(oc, PROP_COLORKEY_RED, "colorkey-red", "colorkey red", "set red for colorkey", 0,
                255, 1);
    install_int(oc, PROP_COLORKEY_GREEN, "colorkey-green", "colorkey green",
                "set green for colorkey", 0, 255, 2);
    install_int(oc, PROP_COLORKEY_BLUE, "colorkey-blue", "colorkey blue", "set blue for colorkey",
                0, 255, 3);
    install_display_properties(oc, klass);

    const GType type = G_TYPE_FROM_CLASS(g_class);
    // Both signals pass one pointer, to an MmIsinkSignalRecord. With G_SIGNAL_RUN_LAST the class's
    // own handler runs after those connected normally.
    mm_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME] = g_signal_new(
        "show-video-frame", type, G_SIGNAL_RUN_LAST,
        G_STRUCT_OFFSET(MmGstISinkClass, show_video_frame), nullptr, nullptr,
        g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
    mm_gst_isink_signals[SIGNAL_ALLOCATE_VIDEO_FRAMES] = g_signal_new(
        "allocate-video-frames", type, G_SIGNAL_RUN_LAST,
        G_STRUCT_OFFSET(MmGstISinkClass, allocate_video_frames), nullptr, nullptr,
        g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
}

void mm_gst_isink_init(GTypeInstance *instance, gpointer g_class) {
    MmGstISink *sink = reinterpret_cast<MmGstISink *>(instance);
    MmGstISinkClass *klass = static_cast<MmGstISinkClass *>(g_class);
    memset(&sink->setting, 0, sizeof sink->setting);
    // Leaves every surface null, which mm_gst_isink_close takes as nothing to destroy.
    memset(sink->disp, 0, sizeof sink->disp);
    for (MmIsinkDisplay &d : sink->disp) {
        d.device_id = -1;
        d.deinterlace = 0;
    }
    // Display 0 starts on the first device found, or on -1 when there is none. The other displays
    // stay without a device until their "display-N" property names one.
    sink->disp[0].device_id = klass->devices[0].fb_num;
    sink->held = nullptr;
    g_queue_init(&sink->free_frames);
    g_mutex_init(&sink->frames_lock);
    sink->reconfig_mask = 0;
    sink->render_notify = FALSE;
    sink->use_external_buffer = FALSE;
    // GObject does not apply the defaults of these properties by itself, so the three values
    // repeat those given in class_init and have to change together with them.
    sink->colorkey_red = 1;
    sink->colorkey_green = 2;
    sink->colorkey_blue = 3;
    sink->pool = nullptr;
}

// Bits of an 8-bit value shifted to the top of a field of n bits, repeated
// below to fill the byte again.
guint32 expand_field(guint32 v, int bits) {
    // The mask lets a caller pass a packed value whose higher fields are still present.
    v &= (1u << bits) - 1;
    guint32 b = v << (8 - bits);
    // The top bits refill the low end, so the full range is reached: for 5 bits, 0x1F becomes 0xF8
    // | 0x07 = 0xFF, and 0x10 becomes 0x80 | 0x04 = 0x84.
    return b | b >> bits;
}

}  // namespace

void mm_gst_isink_init_setting(MmGstISink *sink, GstCaps *caps) {
    // Everything derived from caps is cleared first, so a field missing from the new caps cannot
    // keep its value from the previous ones.
    sink->realign = 0;
    memset(&sink->setting, 0, sizeof sink->setting);
    memset(&sink->negotiated, 0, sizeof sink->negotiated);
    sink->par_n = sink->par_d = 0;
    sink->buffers_required = 0;
    sink->frame_size = 0;
    sink->clear_flag = sink->clear_value = 0;

    const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    gint nbuf = 0;
    if (s) {
        // Both parts stay 0 when the caps give no pixel aspect ratio.
        gst_structure_get_fraction(s, "pixel-aspect-ratio", &sink->par_n, &sink->par_d);
        gst_structure_get_int(s, "num-buffers-required", &nbuf);
    }
    MmIsinkFrameSetting *f = &sink->setting;
    const FormatMapper *row = nullptr;
    *f = frame_of(sink, caps, &row);
    const gint width = f->width, height = f->height;
    // 0 when the caps name no count, which together with external buffers selects realign mode
    // below.
    sink->buffers_required = nbuf;

    gint bpp = 0;
    if (row) {
        bpp = row->bpp;
        sink->clear_flag = row->clear;
        sink->clear_value = row->clear_value;
    }
    // Caps of no known format, or a size beyond an int, give no frame size.
    const gint64 size = gint64(width) * height * bpp / 8;
    // For 1920x1080 NV12 this is 1920 * 1080 * 12 / 8 = 3110400 bytes. The product is made in 64
    // bits so that a large size is seen as too large instead of wrapping.
    sink->frame_size = size > 0 && size <= G_MAXINT ? gint(size) : 0;

    if (sink->use_external_buffer) {
        // Upstream asked for no particular number of buffers, so the sink picks the count and lays
        // the frames out itself: just the visible picture, moved to the origin.
        if (sink->buffers_required == 0) {
            sink->realign = 1;
            sink->buffers_required = MM_GST_ISINK_REALIGN_BUFFERS;
            // Saved before the changes below; frame_changed compares later caps with this copy.
            sink->negotiated = sink->setting;
            // Taken before the edges are overwritten, since everything below depends on the
            // visible size.
            const gint cw = f->crop_right - f->crop_left, ch = f->crop_bottom - f->crop_top;
            // Rounds the width up to a multiple of 64 and, below, the height to one of 16: a
            // visible 1900x1070 gives a buffer of 1920x1072, with the crop edges at 1900 and 1070.
            f->width = (cw + 63) / 64 * 64;
            f->crop_right = cw;
            f->crop_left = 0;
            f->height = (ch + 15) / 16 * 16;
            f->crop_bottom = ch;
            f->crop_top = 0;
        }
        // A negative count from the caps is treated as 0; the signal is still sent, with an empty
        // list.
        const gint n = sink->buffers_required > 0 ? sink->buffers_required : 0;
        // One block holds the header and the n pointers. The frames are separate allocations, so
        // they outlive the list.
        auto *list = static_cast<MmIsinkFrameList *>(
            g_malloc0(sizeof(MmIsinkFrameList) + sizeof(MmIsinkExternalFrame *) * size_t(n)));
        list->count = n;
        list->fourcc = f->fourcc;
        for (gint i = 0; i < n; i++) {
            // Zeroed, so the addresses that the application is to supply start out as null.
            MmIsinkExternalFrame *fr = g_new0(MmIsinkExternalFrame, 1);
            fr->width = f->width;
            fr->height = f->height;
            fr->crop_left = f->crop_left;
            // Turns the edge back into a margin: buffer width 1920 and edge 1900 give 20.
            fr->crop_right = f->width - f->crop_right;
            fr->crop_top = f->crop_top;
            fr->crop_bottom = f->height - f->crop_bottom;
            list->frames[i] = fr;
        }
        // The result starts at 0, so the frames count as refused when no handler is connected or
        // none answers. The record can live on the stack because g_signal_emit returns only after
        // the handlers have run.
        MmIsinkSignalRecord rec = {0, 1, list};
        g_signal_emit(sink, mm_gst_isink_signals[SIGNAL_ALLOCATE_VIDEO_FRAMES], 0, &rec);
        // Accepted frames join the free queue and belong to the sink until they are popped.
        for (gint i = 0; i < n; i++) {
            // Frames the handler did not accept are nobody's: freed here.
            if (rec.result == 1) mm_gst_isink_push_free_frame(sink, list->frames[i]);
            else g_free(list->frames[i]);
        }
        // Freed in either case, so a handler may keep accepted frames but never the list itself.
        g_free(list);
    }
    // Set last; from here on, caps that describe the same frames leave the settings alone.
    sink->setting_done = 1;
}

// May run more than once: surfaces, the unblank flag and the held buffer are each reset after use.
// The surfaces go first, before the frame memory is cleared.
void mm_gst_isink_close(MmGstISink *sink) {
    for (MmIsinkDisplay &d : sink->disp)
        if (d.surface) {
            destroyVideoSurface(d.surface);
            d.surface = nullptr;
        }
    // An area of 0 means that there is no frame memory to clear.
    if (g_fb_area) memset(reinterpret_cast<void *>(uintptr_t(g_fb_area)), 0, size_t(g_fb_size));
    if (g_fb_unblank) {
        // Only frame buffer 1 is blanked again; for another one just the flag is reset.
        if (g_fb_num == 1) {
            int fd = _get_framebuf_fd(1);
            if (fd) dev_ioctl(fd, FB_SET_BLANK, FB_BLANK_MODE_NORMAL);
        }
        g_fb_unblank = 0;
    }
    // Kept until now so that the last frame's memory stays valid while the surfaces and the
    // display are being shut down.
    gst_buffer_replace(&sink->held, nullptr);
}

// The queue takes ownership of the frame. Adding at the tail and taking from the head hands frames
// out in the order they came in.
void mm_gst_isink_push_free_frame(MmGstISink *sink, MmIsinkExternalFrame *frame) {
    g_mutex_lock(&sink->frames_lock);
    g_queue_push_tail(&sink->free_frames, frame);
    g_mutex_unlock(&sink->frames_lock);
}

// The caller owns the result. Null means that the queue is empty, which is what ends the draining
// loops in setcaps and finalize.
MmIsinkExternalFrame *mm_gst_isink_pop_free_frame(MmGstISink *sink) {
    g_mutex_lock(&sink->frames_lock);
    auto *f = static_cast<MmIsinkExternalFrame *>(g_queue_pop_head(&sink->free_frames));
    g_mutex_unlock(&sink->frames_lock);
    return f;
}

extern "C" {

GType mm_gst_isink_get_type(void) {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        static const GTypeInfo info = {
            sizeof(MmGstISinkClass), mm_gst_isink_base_init, nullptr, mm_gst_isink_class_init,
            nullptr, nullptr, sizeof(MmGstISink), 0, mm_gst_isink_init, nullptr};
        // Derives from GstVideoSink, whose class and instance structures must therefore open
        // MmGstISinkClass and MmGstISink.
        GType t = g_type_register_static(GST_TYPE_VIDEO_SINK, "MmGstISink", &info, GTypeFlags(0));
        GST_DEBUG_CATEGORY_INIT(mm_gst_isink_debug, "mm_isink", 0, "Isink");
        g_once_init_leave(&type, t);
    }
    return type;
}

gboolean mm_gst_isink_plugin_init(GstPlugin *plugin) {
    // 257 is one above GST_RANK_PRIMARY (256), so automatic selection tries this sink before those
    // of primary rank.
    return gst_element_register(plugin, "mm_isink", 257, MM_TYPE_GST_ISINK);
}

void mm_gst_isink_dummy_init(void) {}

gint mm_gst_isink_find_devid_by_name(GstElement *element, const gchar *name) {
    // The cast is unchecked: element has to be an mm_isink instance.
    return find_devid(reinterpret_cast<MmGstISinkClass *>(G_OBJECT_GET_CLASS(element)), name);
}

// Searches by frame-buffer number. The result points into the class structure, so it is not to be
// freed.
static const VideoDeviceDesc *find_device(GstElement *element, gint devid) {
    auto *klass = reinterpret_cast<MmGstISinkClass *>(G_OBJECT_GET_CLASS(element));
    for (int i = 0; i < MM_GST_ISINK_DEVICES && klass->devices[i].fb_num >= 0; i++)
        if (klass->devices[i].fb_num == devid) return &klass->devices[i];
    return nullptr;
}

gint mm_gst_isink_get_default_width(GstElement *element, gint devid, gint mode) {
    const VideoDeviceDesc *d = find_device(element, devid);
    if (!d) return 0;
    if (d->mode_num == 0) return d->max_width;
    // The test against 3 keeps the index inside modes[] even if mode_num were larger.
    return mode >= 0 && mode < d->mode_num && mode < 3 ? d->modes[mode].width : 0;
}

gint mm_gst_isink_get_default_height(GstElement *element, gint devid, gint mode) {
    const VideoDeviceDesc *d = find_device(element, devid);
    if (!d) return 0;
    // A device without modes gives its maximum height whatever mode is asked for.
    if (d->mode_num == 0) return d->max_height;
    return mode >= 0 && mode < d->mode_num && mode < 3 ? d->modes[mode].height : 0;
}

gint64 mm_gst_isink_diff_time(const gint64 a[2], const gint64 b[2]) {
    // From {10, 900000} to {11, 100000} it gives 1000000 + 100000 - 900000 = 200000. The result is
    // negative when b is the earlier time.
    return (b[0] - a[0]) * 1000000 + b[1] - a[1];
}

void mm_gst_isink_fb0_set_colorkey(GstElement *element) {
    MmGstISink *sink = MM_GST_ISINK(element);
    int fd = dev_open("/dev/fb0", O_RDWR);
    // Without the device nothing changes, and sink->colorkey keeps its old value.
    if (fd < 0) return;
    fb_var_info var;
    // If the query below fails, the depth reads as 0 and the key is used unconverted.
    memset(&var, 0, sizeof var);
    if (dev_ioctl(fd, FB_GET_VAR_INFO, &var) < 0) printf("get vscreen info failed.\n");
    // One byte per colour, red highest: the defaults 1, 2 and 3 give 0x010203. The property range
    // of 0 to 255 keeps the bytes from running into each other.
    const guint32 rgb = guint32(sink->colorkey_red) << 16 | guint32(sink->colorkey_green) << 8 |
                        guint32(sink->colorkey_blue);
    fb_color_key key = {1, 0};
    if (var.bits_per_pixel == 16) {
        const guint32 packed = (rgb >> 8 & 0xF800) | (rgb >> 3 & 0x7E0) | (rgb & 0x1F);
        key.color_key = expand_field(packed >> 11, 5) << 16 | expand_field(packed >> 5, 6) << 8 |
                        expand_field(packed, 5);
        GST_INFO_OBJECT(sink, "%08X:%08X:%8X", rgb, packed, key.color_key);
    } else {
        // 24 and 32 bits take the key as it is; other depths the same.
        key.color_key = rgb;
    }
    // Remembers the key as it is sent, even if the driver then refuses it.
    sink->colorkey = gint(key.color_key);
    // A failure is only printed; the alpha request still follows and the descriptor is still
    // closed.
    if (dev_ioctl(fd, FB_SET_COLOR_KEY, &key) < 0) printf("set color key failed.\n");
    fb_global_alpha alpha = {1, 255};
    if (dev_ioctl(fd, FB_SET_GLOBAL_ALPHA, &alpha) < 0) printf("set color key failed.\n");
    printf("\033[1;31mset color key\n\033[0m");
    dev_close(fd);
}

}  // extern "C"
