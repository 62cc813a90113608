// Pad events of "vpudec". Down the sink pad: caps (the set-up), flush stop
// (every frame back to the VPU), end of stream (the drain), segments (the
// timestamp manager's resync). Up the src pad: QoS reports (frame-drop
// level and the VPU's skip mode) and seeks (the seek mode's arming).
#include "gstvpudec.h"

#define GST_CAT_DEFAULT vpudec_debug

namespace {

void flush_stop(GstVpuDec *dec) {
    int ret = vpudec_call(dec, [&] { return VPU_DecFlushAll(dec->context.handle); });
    if (ret != VPU_DEC_OK) vpudec_report_failure(dec, "VPU_DecFlushAll", ret);
    for (gint i = 0; dec->frames && i < dec->frame_count; ++i) {
        if (dec->frames[i].vpu_frame) gst_vpudec_give_back_frame(dec, &dec->frames[i]);
    }
    dec->queued_frames = 0;
    dec->first_frame_pending = TRUE;
    // In seek mode a flush is a seek's. The seek armed the seek mode on its
    // way up while frames of the old position were still being decoded, and
    // a key frame among them may have taken the arming; the key frame to
    // show is the new position's.
    if (seek_mode_enable) seek_on = 1;
    // A segment held from before the flush is followed by a new one.
    gst_vpudec_drop_held_events(dec);
}

// FALSE when the segment is not in time format (then it is dropped).
gboolean new_segment(GstVpuDec *dec, GstEvent *event) {
    const GstSegment *seg = nullptr;
    gst_event_parse_segment(event, &seg);
    if (seg->format != GST_FORMAT_TIME) {
        GST_WARNING_OBJECT(dec, "Unsupport newsegment format %d", seg->format);
        return FALSE;
    }
    dec->tsm_mode = (seg->rate > 2.0 || seg->rate < 0.0) ? 1 : 0;
    dec->new_segment = TRUE;
    dec->segment_start = gint64(seg->start);
    resyncTSManager(dec->tsm, TSM_TIMESTAMP(seg->start), dec->tsm_mode);
    GST_INFO_OBJECT(dec,
                    "Get newsegment event from " VPUDEC_TIME_FORMAT "to " VPUDEC_TIME_FORMAT
                    " pos " VPUDEC_TIME_FORMAT,
                    VPUDEC_TIME_ARGS(seg->start), VPUDEC_TIME_ARGS(seg->stop),
                    VPUDEC_TIME_ARGS(seg->position));
    return TRUE;
}

// QoS level by lateness in microseconds (positive: late).
guint32 qos_level(GstVpuDec *dec, gint32 d) {
    if (d <= -10000) return 0;
    if (d <= 200000) {
        GST_INFO_OBJECT(dec, "The time of decoding is %d ms away the system time,drop B frames",
                        d / 1000);
        return 7;
    }
    if (d <= 2000000) {
        GST_INFO_OBJECT(dec, "The time of decoding is %d ms away the system time,Enable L2 strategy",
                        d / 1000);
        return 0x200;
    }
    GST_INFO_OBJECT(dec, "The time of decoding is %d ms away the system time,drop B&P frames.",
                    d / 1000);
    return 0x203;
}

void qos(GstVpuDec *dec, GstEvent *event) {
    GstQOSType type;
    gdouble proportion = 0;
    GstClockTimeDiff diff = 0;
    GstClockTime timestamp = 0;
    gst_event_parse_qos(event, &type, &proportion, &diff, &timestamp);
    if (type == GST_QOS_TYPE_THROTTLE) return;  // a throttle request, no lateness report
    const gint32 d = gint32(diff / 1000);
    dec->drop_level = qos_level(dec, d) & dec->options.framedrop_level_mask;
    const gint32 policy = (dec->drop_level & 0x100)   ? VPU_DEC_SKIP_PB
                          : (dec->drop_level & 0x200) ? VPU_DEC_SKIP_B
                                                      : VPU_DEC_SKIP_NONE;
    if (policy != dec->drop_policy) {
        GST_INFO_OBJECT(dec, "change drop policy from %d to %d", dec->drop_policy, policy);
        dec->drop_policy = policy;
        gst_vpudec_setconfig(dec);
    }
}

}  // namespace

extern "C" {

void gst_vpudec_push_held_events(GstVpuDec *dec) {
    while (GstEvent *e = static_cast<GstEvent *>(g_queue_pop_head(&dec->held_events)))
        gst_pad_push_event(dec->srcpad, e);
}

void gst_vpudec_drop_held_events(GstVpuDec *dec) {
    while (GstEvent *e = static_cast<GstEvent *>(g_queue_pop_head(&dec->held_events)))
        gst_event_unref(e);
}

gboolean gst_vpudec_sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    GstVpuDec *dec = GST_VPUDEC(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        // The set-up answers the caps; the src caps come only from the
        // stream start, so the event goes no further.
        GstCaps *caps = nullptr;
        gst_event_parse_caps(event, &caps);
        gboolean ok = gst_vpudec_setcaps(pad, caps);
        gst_event_unref(event);
        return ok;
    }
    case GST_EVENT_FLUSH_STOP:
        flush_stop(dec);
        break;
    case GST_EVENT_EOS:
        GST_INFO_OBJECT(dec, "EOS received");
        gst_vpudec_chain(pad, parent, nullptr);
        // A stream that never started has no caps: what was held is void.
        gst_vpudec_drop_held_events(dec);
        break;
    case GST_EVENT_SEGMENT:
        if (!new_segment(dec, event)) {
            gst_event_unref(event);
            return FALSE;
        }
        [[fallthrough]];
    case GST_EVENT_TAG:
        // Until the stream start has set the src caps.
        if (!gst_pad_has_current_caps(dec->srcpad)) {
            g_queue_push_tail(&dec->held_events, event);
            return TRUE;
        }
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

gboolean gst_vpudec_src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    GstVpuDec *dec = GST_VPUDEC(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_QOS:
        if (dec->options.framedrop) qos(dec, event);
        return gst_pad_push_event(dec->sinkpad, event);
    case GST_EVENT_SEEK:
        if (seek_mode_enable) seek_on = 1;
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

}  // extern "C"
