// Pad events of "vpudec".
#include "gstvpudec.h"

#define GST_CAT_DEFAULT vpudec_debug

extern "C" {

gboolean gst_vpudec_sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        // The set-up answers the caps; the src caps come only from the
        // stream start, so the event goes no further.
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        gboolean ok = gst_vpudec_setcaps(pad, caps);
        gst_event_unref(event);
        return ok;
    }
    return gst_pad_event_default(pad, parent, event);
}

gboolean gst_vpudec_src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    return gst_pad_event_default(pad, parent, event);
}

}  // extern "C"
