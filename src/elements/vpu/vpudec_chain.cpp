// Decode loop of "vpudec": each input buffer goes to the VPU wrapper, then
// decode passes follow its result bits; decoded frames are stamped by the
// timestamp manager and pushed, or dropped (damaged, QoS level, seek mode).
// A frame goes back to the VPU once downstream has let go of its buffer.
#include "gstvpudec.h"

#define GST_CAT_DEFAULT vpudec_debug

// The caps field "field" of an output buffer, by the frame's field type.
static const gint g_fieldmap[6] = {0, 3, 4, 1, 2, 0};

namespace {

// 1.x buffers carry no caps: a frame whose "field" differs from the src
// pad's caps gets new src caps before it is pushed.
void set_field_caps(GstVpuDec *dec, gint field) {
    GstCaps *caps = gst_pad_get_current_caps(dec->srcpad);
    if (!caps) return;
    gint current = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "field", &current);
    if (current != field) {
        GstCaps *next = gst_caps_copy(caps);
        gst_caps_set_simple(next, "field", G_TYPE_INT, field, nullptr);
        gst_pad_set_caps(dec->srcpad, next);
        gst_caps_unref(next);
    }
    gst_caps_unref(caps);
}

// The key frame shown for a seek may lie before the segment: the seek's
// data starts at a key frame at or before its target, but a demuxer that
// cannot align the segment to it (a fragmented file's) starts the segment
// at the target itself. The sink would clip that frame, and a later one
// waits on the clock for up to a key-frame interval, longer than the next
// seek leaves it. So the segment sent on starts at the frame.
void start_segment_at(GstVpuDec *dec, GstClockTime ts) {
    if (!GST_CLOCK_TIME_IS_VALID(ts) || gint64(ts) >= dec->segment_start) return;
    GstEvent *sent = gst_pad_get_sticky_event(dec->srcpad, GST_EVENT_SEGMENT, 0);
    if (!sent) return;
    const GstSegment *cur = nullptr;
    gst_event_parse_segment(sent, &cur);
    if (cur->format == GST_FORMAT_TIME && cur->rate > 0 && ts < cur->start) {
        GstSegment seg;
        gst_segment_copy_into(cur, &seg);
        const guint64 back = seg.start - ts;
        seg.time = seg.time >= back ? seg.time - back : 0;
        seg.start = seg.position = ts;
        GstEvent *e = gst_event_new_segment(&seg);
        gst_event_set_seqnum(e, gst_event_get_seqnum(sent));
        dec->segment_start = gint64(ts);
        gst_pad_push_event(dec->srcpad, e);
    }
    gst_event_unref(sent);
}

// The input of one chain call: the buffer mapped, the codec data with it.
struct Input {
    VpuDecInput rec{};
    GstBuffer *buffer = nullptr;
    GstMapInfo map{}, codec{};
    GstBuffer *codec_data = nullptr;

    Input(GstVpuDec *dec, GstBuffer *buf) : buffer(buf) {
        if (!buf) {
            // The drain call: the end-of-stream marker.
            rec.data = reinterpret_cast<unsigned char *>(1);
            return;
        }
        if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
            rec.data = map.data;
            rec.length = int(map.size);
        } else {
            buffer = nullptr;  // nothing mapped: released unmapped
            gst_buffer_unref(buf);
        }
        if (dec->codec_data && gst_buffer_map(dec->codec_data, &codec, GST_MAP_READ)) {
            codec_data = dec->codec_data;
            rec.codecData = codec.data;
            rec.codecDataLength = int(codec.size);
        }
    }
    ~Input() {
        if (codec_data) gst_buffer_unmap(codec_data, &codec);
        if (buffer) {
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
        }
    }
};

// After a change of picture size the wrapper's frame table is cleared and
// the frames registered next take the same slots: the display queue is
// forgotten, not given back.
void forget_display_queue(GstVpuDec *dec) {
    for (gint i = 0; i < dec->frame_count; ++i) dec->frames[i].vpu_frame = nullptr;
    dec->queued_frames = 0;
}

}  // namespace

extern "C" {

GstFlowReturn gst_vpudec_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer) {
    GstVpuDec *dec = GST_VPUDEC(parent);
    if (!dec->context.handle) {
        g_return_if_fail_warning(G_LOG_DOMAIN, "gst_vpudec_chain", "vpudec->context.handle");
        if (buffer) gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
    }
    const gboolean drain = buffer == nullptr;
    if (buffer) {
        dec->frames_in++;
        GST_LOG_OBJECT(dec, "Chain in with size = %d", (gint)gst_buffer_get_size(buffer));
        const GstClockTime ts = GST_BUFFER_PTS(buffer);
        if (dec->new_segment) {
            if (GST_CLOCK_TIME_IS_VALID(ts)) resyncTSManager(dec->tsm, TSM_TIMESTAMP(ts), dec->tsm_mode);
            dec->new_segment = FALSE;
        }
        if (dec->new_tsm)
            TSManagerReceive2(dec->tsm, TSM_TIMESTAMP(ts), gint(gst_buffer_get_size(buffer)));
        else
            TSManagerReceive(dec->tsm, TSM_TIMESTAMP(ts));
    }
    Input in(dec, buffer);
    VpuDecInput &rec = in.rec;

    const gint limit = dec->options.retry_limit;
    gint idle = 0;
    GstFlowReturn flow = GST_FLOW_EOS;
    // Takes the frame the VPU has ready for display out; FALSE on a failure exit.
    auto take_out = [&](gboolean show) -> gboolean {
        VpuDecOutputFrame out{};
        int ret = vpudec_call(dec, [&] { return VPU_DecGetOutputFrame(dec->context.handle, &out); });
        if (ret != VPU_DEC_OK) {
            vpudec_report_failure(dec, "VPU_DecGetOutputFrame", ret);
            return FALSE;
        }
        VpudecFrame *entry = gst_vpudec_get_frame(dec, out.frame);
        if (!entry) {
            GST_ERROR_OBJECT(dec, "Can not find output frame %p", out.frame);
            return FALSE;
        }
        idle = 0;
        if (entry->vpu_frame) {
            GST_WARNING_OBJECT(dec, "Frame %d still in displaying queue!!", entry->index);
            TSManagerSend(dec->tsm);
            return TRUE;
        }
        dec->queued_frames++;
        entry->serial = ++dec->display_serial;
        entry->vpu_frame = out.frame;
        if (show) dec->field_type = out.fieldType;
        if (!gst_vpudec_follow_picture_size(dec, out.extra)) return FALSE;
        flow = gst_vpudec_show_frame(dec, entry, out.frame, out.picType);
        return TRUE;
    };

    for (;;) {
        gboolean more = FALSE;
        if (dec->frame_count) gst_vpudec_core_check_display_queue(dec);
        dec->predicted_ts = TSManagerQuery2(dec->tsm, nullptr);

        unsigned int bits = 0;
        int ret = vpudec_call(dec, [&] { return VPU_DecDecodeBuf(dec->context.handle, &rec, &bits); });
        if (ret != VPU_DEC_OK) {
            vpudec_report_failure(dec, "VPU_DecDecodeBuf", ret);
            if (ret == VPU_DEC_ERR_TIMEOUT) {
                // The decoder is dead. The error handler stops the pipeline,
                // which waits for this thread to leave the chain: return now.
                vpudec_core_timed_out(dec);
                return GST_FLOW_ERROR;
            }
            if (ret == VPU_DEC_ERR_NOT_SUPPORTED) {
                GST_ELEMENT_ERROR(dec, STREAM, WRONG_TYPE, ("VPU cannot decode this stream"),
                                  ("VPU cannot decode this stream"));
                return GST_FLOW_ERROR;
            }
            return flow;  // failure exit
        }
        GST_LOG_OBJECT(dec, "buf status 0x%x data %d", bits, rec.length);

        if (dec->new_tsm && (bits & VPU_DEC_BUF_CONSUMED_INFO)) {
            VpuDecConsumedInfo info{};
            ret = vpudec_call(dec, [&] { return VPU_DecGetConsumedFrameInfo(dec->context.handle, &info); });
            if (ret == VPU_DEC_OK)
                TSManagerValid2(dec->tsm, info.startOffset + info.length, info.frame);
            else
                vpudec_report_failure(dec, "VPU_DecGetConsumedFrameInfo", ret);
        }

        if (bits & VPU_DEC_BUF_SHOW) {
            dec->damaged_count = 0;
            if (!take_out(TRUE)) return flow;
        } else if (bits & (VPU_DEC_BUF_INIT_DONE | VPU_DEC_BUF_RESOLUTION_CHANGED)) {
            // A change of size: the decoder was reopened and starts as a new stream.
            if (bits & VPU_DEC_BUF_RESOLUTION_CHANGED) forget_display_queue(dec);
            ret = vpudec_call(dec, [&] { return VPU_DecGetInitialInfo(dec->context.handle, &dec->stream_info); });
            if (ret != VPU_DEC_OK) {
                vpudec_report_failure(dec, "VPU_DecGetInitialInfo", ret);
                return flow;
            }
            if (!gst_vpudec_core_start(dec)) return flow;
        } else if (bits & VPU_DEC_BUF_REPEAT) {
            GST_INFO_OBJECT(dec, "Got repeat information!!");
            TSManagerSend(dec->tsm);
        } else if (bits & VPU_DEC_BUF_DROPPED) {
            GST_INFO_OBJECT(dec, "Got drop information!!");
            TSManagerSend(dec->tsm);
        } else if (bits & VPU_DEC_BUF_NO_SHOW) {
            idle++;
            GST_INFO_OBJECT(dec, "Got no disp information!!");
        } else if (bits & VPU_DEC_BUF_SHOW_DAMAGED) {
            dec->damaged_count++;
            if (!take_out(FALSE)) return flow;
        } else {
            idle++;
        }

        if (bits & VPU_DEC_BUF_NO_FRAME) {
            GST_WARNING_OBJECT(dec,
                               "Got no frame buffer message, return 0x%x, %d frames in displaying "
                               "queue!!",
                               bits, dec->queued_frames);
            idle++;
        }
        if (bits & VPU_DEC_BUF_SKIPPED) {
            GST_INFO_OBJECT(dec, "Got skip message!!");
            TSManagerSend(dec->tsm);
        }
        if (bits & VPU_DEC_BUF_NEED_INPUT) GST_INFO_OBJECT(dec, "Got not enough input message!!");
        if (bits & VPU_DEC_BUF_EOS) {
            GST_INFO_OBJECT(dec, "Got EOS message!!");
            if (!drain) GST_WARNING_OBJECT(dec, "Got EOS message with buffer not NULL!!");
            break;
        }

        if (drain) {
            idle++;
            more = TRUE;
        }
        if (bits & VPU_DEC_BUF_NEED_INPUT) break;
        if (!(bits & VPU_DEC_BUF_INPUT_TAKEN) && rec.length) more = TRUE;  // the same input again
        if (dec->first_frame_pending && rec.length && !more) {
            // The first frame after a start or a flush comes out without
            // waiting for the next buffer.
            more = TRUE;
            rec.data = nullptr;
            rec.length = 0;
        }
        gboolean wanted;
        if (dec->options.low_latency) {
            if (rec.length) {
                if (!more) rec.data = nullptr, rec.length = 0;
                wanted = TRUE;
            } else {
                wanted = (bits & VPU_DEC_BUF_SHOW) || more;
            }
        } else {
            wanted = more;
        }
        if (!wanted || idle >= limit) break;
    }
    if (idle >= limit) GST_WARNING_OBJECT(dec, "Retry too many times, maybe BUG!!");
    return GST_FLOW_OK;
}

GstFlowReturn gst_vpudec_show_frame(GstVpuDec *dec, VpudecFrame *entry, VpuFrameBufferDesc *frame,
                                    gint pic_type) {
    dec->frames_out++;
    const guint32 drop_mask = dec->drop_level & 0xff;
    const gboolean damaged =
        dec->damaged_count >= 1 && dec->damaged_count <= dec->options.damaged_threshold;
    // In seek mode each seek shows one frame only; the QoS output drop, which
    // counts every decoded frame, must not withhold it, or that seek shows
    // nothing (with 16 frames a tick, every tick once the count lines up).
    const gboolean qos_drop =
        drop_mask && !seek_mode_enable && (dec->frames_out & drop_mask) == 0;
    const gboolean seek_drop =
        seek_mode_enable && (!seek_on || (pic_type != VPU_PIC_I && pic_type != VPU_PIC_IDR));
    if (damaged || qos_drop || seek_drop) {
        TSManagerSend(dec->tsm);
        return GST_FLOW_OK;
    }
    if (seek_mode_enable) seek_on = 0;
    dec->first_frame_pending = FALSE;
    dec->frames_shown++;
    GstBuffer *buf = entry->buffer;
    if (dec->field_type && buf && dec->field_type < gint(G_N_ELEMENTS(g_fieldmap)))
        set_field_caps(dec, g_fieldmap[dec->field_type]);

    TSM_TIMESTAMP ts = TSManagerSend2(dec->tsm, frame);
    GST_LOG_OBJECT(dec, "Predict time " VPUDEC_TIME_FORMAT " actually time " VPUDEC_TIME_FORMAT,
                   VPUDEC_TIME_ARGS(guint64(dec->predicted_ts)), VPUDEC_TIME_ARGS(guint64(ts)));
    // The table holds the only reference while the VPU decodes into a
    // frame, so its buffer is stamped in place (after a flush the sink may
    // still hold the one it shows last; the stamp does not change its data).
    GST_BUFFER_PTS(buf) = GstClockTime(ts);
    GST_BUFFER_DURATION(buf) = 0;
    if (seek_mode_enable) start_segment_at(dec, GstClockTime(ts));
    gst_buffer_ref(buf);
    GST_LOG_OBJECT(dec, "push sample " VPUDEC_TIME_FORMAT " size %d",
                   VPUDEC_TIME_ARGS(GST_BUFFER_PTS(buf)), (gint)gst_buffer_get_size(buf));
    return gst_pad_push(dec->srcpad, buf);
}

void gst_vpudec_core_check_display_queue(GstVpuDec *dec) {
    for (gint i = 0; i < dec->frame_count; ++i) {
        VpudecFrame &e = dec->frames[i];
        if (!e.vpu_frame || e.serial == dec->display_serial || !gst_buffer_is_writable(e.buffer))
            continue;
        gst_vpudec_give_back_frame(dec, &e);
        dec->queued_frames--;
    }
}

void gst_vpudec_give_back_frame(GstVpuDec *dec, VpudecFrame *entry) {
    int ret = vpudec_call(dec, [&] { return VPU_DecOutFrameDisplayed(dec->context.handle, entry->vpu_frame); });
    if (ret != VPU_DEC_OK) vpudec_report_failure(dec, "VPU_DecOutFrameDisplayed", ret);
    entry->vpu_frame = nullptr;
}

}  // extern "C"
