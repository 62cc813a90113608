// Output frames of "vpudec": at each stream start the frame layout, the src
// caps, and n frame buffers registered with the VPU. The buffers come from
// the video sink's pool (hardware buffers marked with a GstBufMeta); when
// the sink gives none that fit, the decoder makes the rest itself from VPU
// memory, marked the same way.
#include <gst/video/video.h>

#include "gstvpudec.h"
#include "isink/hwbuf.h"
#include "platform/tkse.h"

#define GST_CAT_DEFAULT vpudec_debug

namespace {

// More frames than this are never asked for: the VPU registers at most 30,
// and the bound keeps the tables' sizes far from overflowing.
constexpr gint kMaxFrames = 64;
// A pool that has no fitting buffer ready gets this pause before the next attempt. With
// alloc_retry at 5 the acquire loop accepts six refusals, six pauses in all, before the decoder
// makes the remaining frames itself.
constexpr int kRefusedBufferSleepMs = 30;

// Rounds up to the next multiple: 1080 with an alignment of 16 gives 1095 / 16 * 16 = 1088. An
// alignment of zero or less leaves x as it is. The 64-bit type keeps x + a - 1 from overflowing
// near the top of the int range.
gint64 align_up(gint64 x, gint64 a) { return a > 0 ? (x + a - 1) / a * a : x; }

// The fourcc of a 1.x format string ("GRAY8" is the 0.10 "Y800").
guint32 format_fourcc(const GstStructure *s) {
    const gchar *f = gst_structure_get_string(s, "format");
    if (!f) return 0;
    if (g_str_equal(f, "GRAY8")) return GST_MAKE_FOURCC('Y', '8', '0', '0');
    // The length is tested first because the macro reads four characters. A name of another length
    // gives 0, which gst_vpudec_assign_frame_pointers lays out as Y, Cb, Cr.
    return strlen(f) == 4 ? GST_STR_FOURCC(f) : 0;
}

// The MJPEG output structure by the stream's source format.
struct JpegLayout {
    gint source;
    const gchar *caps;
    // For A = 640 x 480 = 307200, I420 gives a frame of 307200 * 3 / 2 = 460800 bytes and chroma
    // planes of 76800. In each row the frame equals A plus two chroma planes, which the plane
    // offsets rely on.
    gint frame_num, frame_den;  // frame size = A x num / den
    gint uv_num, uv_den;        // chroma plane = A x num / den
};
// A source format without a row here, such as 2, makes gst_vpudec_check_and_set_output_spec return
// FALSE, and with it the whole stream start.
constexpr JpegLayout kJpegLayouts[] = {
    {0, "video/x-raw, format=(string)I420", 3, 2, 1, 4},
    {1, "video/x-raw, format=(string)Y42B", 2, 1, 1, 2},
    {3, "video/x-raw, format=(string)Y444", 3, 1, 1, 1},
    {4, "video/x-raw, format=(string)GRAY8", 1, 1, 0, 1},
};

// The data address of a buffer's (wrapped) memory.
guint8 *buffer_data(GstBuffer *buf) {
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return nullptr;
    guint8 *data = map.data;
    gst_buffer_unmap(buf, &map);
    // The address is used long after the unmap: it becomes the frame's virtY and the key
    // gst_vpudec_get_frame searches by. This holds for memory whose mapping stays in place.
    return data;
}

// The sink's pool from the ALLOCATION query, configured for n frames of
// frame_size and active; null when downstream offers none that takes it.
GstBufferPool *downstream_pool(GstVpuDec *dec, GstCaps *caps, gint n) {
    GstQuery *query = gst_query_new_allocation(caps, TRUE);
    GstBufferPool *pool = nullptr;
    if (gst_pad_peer_query(dec->srcpad, query) && gst_query_get_n_allocation_pools(query) > 0)
        gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
    // The parsed pool carries its own reference, so it outlives the query. That reference passes
    // to dec->pool and is dropped in release_pool.
    gst_query_unref(query);
    if (!pool) return nullptr;
    GstStructure *config = gst_buffer_pool_get_config(pool);
    // Minimum and maximum are both n, so the pool allocates its n buffers on activation and makes
    // no more later. set_config takes over the config structure, whether it succeeds or not.
    gst_buffer_pool_config_set_params(config, caps, guint(dec->out_spec.frame_size), guint(n),
                                      guint(n));
    if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
        gst_object_unref(pool);
        return nullptr;
    }
    return pool;
}

// A buffer the VPU can decode into: marked, aligned and large enough.
// Physical address of it in *phys.
gboolean suitable(GstVpuDec *dec, GstBuffer *buf, guint8 *data, guint32 *phys) {
    if (!data || gst_buffer_get_size(buf) < gsize(dec->out_spec.frame_size)) return FALSE;
    if (guintptr(data) % guint(dec->out_spec.buf_align) != 0) return FALSE;
    GstBufMeta *meta = gst_buffer_get_buf_meta(buf);
    if (meta && meta->meta_type == GST_TYPE_BUFFER_META) {
        *phys = meta->physical_address;
        return TRUE;
    }
    // The 0.10 flag of a physical address held in the buffer's offset.
    if (GST_BUFFER_FLAG_IS_SET(buf, GST_VIDEO_BUFFER_FLAG_LAST)) {
        *phys = guint32(GST_BUFFER_OFFSET(buf));
        return TRUE;
    }
    return FALSE;
}

// One decoder-owned frame of frame_size bytes from VPU memory; null when
// the memory cannot be had.
GstBuffer *internal_frame(GstVpuDec *dec, guint32 *phys, guint8 **virt) {
    const VpudecOutSpec &spec = dec->out_spec;
    guint32 p = 0;
    guint8 *v = nullptr;
    // The extra buf_align - 1 bytes leave room to move the start up to an aligned address. With an
    // alignment of 16, a block at 0x1005 starts its frame at 0x1010, and the 15 spare bytes keep
    // frame_size bytes behind it.
    VpudecMem *mem = vpudec_core_mem_alloc_dma_buffer(spec.frame_size + spec.buf_align - 1, &p, &v);
    if (!mem) return nullptr;
    *phys = guint32(align_up(p, spec.buf_align));
    *virt = reinterpret_cast<guint8 *>(align_up(gint64(guintptr(v)), spec.buf_align));
    // This reference keeps the element alive for as long as the buffer exists, even when
    // downstream still holds it after the decoder has let go. gst_vpudec_free_internal_frame gives
    // it back.
    mem->owner = GST_ELEMENT(gst_object_ref(dec));
    GstBufMeta *meta = gst_buffer_meta_new();
    meta->physical_address = *phys;
    meta->private_data = mem;
    GstBuffer *buf = gst_buffer_new_buf_meta_wrapped(*virt, gsize(spec.frame_size),
                                                     gsize(spec.frame_size), meta,
                                                     gst_vpudec_free_internal_frame);
    // Without a buffer there is nothing to run the free function later, so the block, the element
    // reference and the meta are given back here.
    if (!buf) gst_vpudec_free_internal_frame(meta);
    return buf;
}

// The pixel aspect ratio of a Q16 number.
void set_pixel_aspect(VpudecOutSpec *spec, guint32 r) {
    if (r == 0) {
        spec->par_n = 0, spec->par_d = 1;
    } else if (r % 65536 == 0) {
        spec->par_n = gint(r / 65536), spec->par_d = 1;
    } else {
        // 98304 becomes 98304/65536, which GStreamer reduces to 3/2 in the caps. Whole ratios take
        // the branch above: 131072 gives 2/1.
        spec->par_n = gint(r), spec->par_d = 65536;
    }
}

// The motion-vector area of the previous start goes with its frames.
void release_mv_area(GstVpuDec *dec) {
    VpudecMem *mv = dec->mv_mem;
    if (!mv) return;
    for (VpudecMem **p = &dec->mem_list; *p; p = &(*p)->next)
        if (*p == mv) {
            *p = mv->next;
            break;
        }
    // The area is already out of mem_list, so no later walk of the list can meet it once it is
    // released.
    mv->release(mv);
    dec->mv_mem = nullptr;
}

void release_pool(GstVpuDec *dec) {
    if (!dec->pool) return;
    // A deactivated pool hands out nothing more and frees its buffers as they come back, so
    // buffers still held downstream remain valid until their last reference goes.
    gst_buffer_pool_set_active(dec->pool, FALSE);
    gst_object_unref(dec->pool);
    dec->pool = nullptr;
}

}  // namespace

extern "C" {

// Runs a stream start in a fixed order: layout and src caps first, then the frames. The frame step
// needs the sizes in out_spec and reads the src pad's current caps for the pool query.
gboolean gst_vpudec_core_start(GstVpuDec *dec) {
    const gint64 min = dec->stream_info.minFrameCount;
    GST_INFO_OBJECT(dec, "Get min framebuffer count %d", dec->stream_info.minFrameCount);
    // Summed in 64 bits, so a large frame_plus cannot wrap round and slip past the range test. A
    // minimum of 4 with a frame_plus of 3 asks for 7 frames.
    const gint64 n = min + dec->options.frame_plus;
    if (n < 1 || n > kMaxFrames) {
        GST_ERROR_OBJECT(dec, "%lld frame buffers asked for, at most %d", (long long)n, kMaxFrames);
        return FALSE;
    }
    if (!gst_vpudec_set_downstream_pad(dec, gint(n))) return FALSE;
    if (dec->tsm)
        setTSManagerFrameRate(dec->tsm, dec->options.framerate_nu, dec->options.framerate_de);
    return gst_vpudec_core_create_and_register_frames(dec, gint(n));
}

// Turns the VPU's stream information into out_spec and the src caps. The alignments must be
// settled before gst_vpudec_check_and_set_output_spec, which sizes the planes with them, and that
// call must come before the caps, as it may replace spec.structure.
gboolean gst_vpudec_set_downstream_pad(GstVpuDec *dec, gint n) {
    const VpuDecStreamInfo &si = dec->stream_info;
    VpudecOutSpec &spec = dec->out_spec;
    GST_INFO_OBJECT(dec,
                    "Get initinfo padwidth %d, padheight %d, left %d, right %d, top %d, bottom %d, "
                    "interlace %d",
                    si.picWidth, si.picHeight, si.cropLeft, si.cropRight, si.cropTop, si.cropBottom,
                    si.interlace);
    // Doubled once for an interlaced stream, whatever the starts before.
    const gboolean doubled = si.interlace != 0;
    // The flag remembers the doubling between starts. From 16, a first interlaced start gives 32,
    // a second one leaves 32, and a progressive one returns to 16. At 32 a height of 720 is padded
    // to 736.
    if (doubled && !dec->height_align_doubled) spec.height_align *= 2;
    if (!doubled && dec->height_align_doubled) spec.height_align /= 2;
    dec->height_align_doubled = doubled;
    const gint64 aw = align_up(si.picWidth, spec.width_align);
    const gint64 ah = align_up(si.picHeight, spec.height_align);
    // Zero means no demand from the stream, and the alignment in force stays.
    if (si.addressAlign) spec.buf_align = si.addressAlign;
    spec.width = si.cropRight - si.cropLeft;
    spec.height = si.cropBottom - si.cropTop;
    spec.pad_left = si.cropLeft;
    // The padding takes up what the crop leaves, so pad_left + width + pad_right equals the
    // aligned width, and likewise for the height. With a height alignment of 16, a 1080-line
    // picture gets 1088 lines and a pad_bottom of 8. The strides and
    // gst_vpudec_follow_picture_size depend on these sums.
    spec.pad_right = gint(aw) - spec.width - spec.pad_left;
    spec.pad_top = si.cropTop;
    spec.pad_bottom = gint(ah) - spec.height - spec.pad_top;

    set_pixel_aspect(&spec, si.sampleAspect);

    if (!gst_vpudec_check_and_set_output_spec(dec, gint(aw), gint(ah))) {
        GST_ERROR_OBJECT(dec, "gst_vpudec_check_and_set_output_spec failed!!");
        return FALSE;
    }
    // The caps take ownership of the structure they are given, so they get a copy; spec.structure
    // is needed again at the next start.
    GstCaps *caps = gst_caps_new_full(gst_structure_copy(spec.structure), nullptr);
    // Width and height are those of the whole padded frame, and the crop fields tell the sink
    // which edges to leave out.
    gst_caps_set_simple(caps, "width", G_TYPE_INT, spec.width + spec.pad_left + spec.pad_right,
                        "height", G_TYPE_INT, spec.pad_top + spec.height + spec.pad_bottom,
                        "pixel-aspect-ratio", GST_TYPE_FRACTION, spec.par_n, spec.par_d,
                        "crop-top", G_TYPE_INT, spec.pad_top, "crop-left", G_TYPE_INT,
                        spec.pad_left, "crop-right", G_TYPE_INT, spec.pad_right, "crop-bottom",
                        G_TYPE_INT, spec.pad_bottom, "num-buffers-required", G_TYPE_INT, n,
                        "framerate", GST_TYPE_FRACTION, dec->options.framerate_nu,
                        dec->options.framerate_de, "alignment", G_TYPE_INT, spec.buf_align,
                        nullptr);
    GST_INFO_OBJECT(dec, "Try set downstream caps %p", caps);
    gboolean ok = gst_pad_set_caps(dec->srcpad, caps);
    gst_caps_unref(caps);
    if (!ok) {
        GST_ERROR_OBJECT(dec, "Error in set downstream caps");
        return FALSE;
    }
    // Segments and tags that gst_vpudec_sink_event queued for want of src caps can go now.
    // Downstream must see the caps before the segment, so this waits until they are set.
    gst_vpudec_push_held_events(dec);
    return TRUE;
}

// Fills in the plane and frame sizes for an aligned picture of w x h. JPEG chooses its format from
// the stream; the other codecs must find spec.structure already set.
gboolean gst_vpudec_check_and_set_output_spec(GstVpuDec *dec, gint w, gint h) {
    VpudecOutSpec &spec = dec->out_spec;
    const gint64 area = gint64(w) * h;
    // The largest factor applied below is 3, for Y444, so with the area held to a quarter of the
    // int range the products cannot overflow.
    if (w <= 0 || h <= 0 || area > G_MAXINT / 4) return FALSE;  // frame sizes fit an int
    const gint a = gint(area);
    auto aligned = [&](gint x) { return gint(align_up(x, spec.buf_align)); };

    if (dec->open_params.codec == VPU_CODEC_JPEG) {
        const JpegLayout *layout = nullptr;
        for (const JpegLayout &l : kJpegLayouts)
            if (l.source == dec->stream_info.jpegSourceFormat) layout = &l;
        if (!layout) return FALSE;
        GstStructure *s = gst_structure_from_string(layout->caps, nullptr);
        if (!s) return FALSE;
        // The old structure goes only after the new one has been parsed, so a failure leaves the
        // former format intact.
        if (spec.structure) gst_structure_free(spec.structure);
        spec.structure = s;
        spec.y_size = a;
        spec.frame_size = a * layout->frame_num / layout->frame_den;
        spec.uv_size = a * layout->uv_num / layout->uv_den;
        spec.mv_size = 0;
    } else {
        if (!spec.structure) return FALSE;
        spec.fourcc = format_fourcc(spec.structure);
        spec.mv_size = a / 4;
        // Two fields follow each other, each with half the luma and a quarter of the area as
        // chroma. For 1920x1088 and an alignment of 16 that is 1044480 + 522240 bytes per field,
        // 3133440 for the frame.
        if (spec.fourcc == GST_MAKE_FOURCC('T', 'N', 'V', 'F')) {
            spec.y_size = spec.field_y_size = aligned(a / 2);
            spec.uv_size = spec.field_uv_size = aligned(a / 4);
            spec.frame_size = 2 * (spec.y_size + spec.uv_size);
        } else {
            // Each plane's size is rounded up so that the next plane also starts aligned, given an
            // aligned frame start.
            spec.y_size = aligned(a);
            spec.uv_size = aligned(a / 4);
            spec.frame_size = spec.y_size + 2 * spec.uv_size;
        }
    }
    spec.fourcc = format_fourcc(spec.structure);
    return TRUE;
}

// Splits one contiguous frame into the plane addresses the VPU writes to. Physical and virtual
// addresses get equal offsets, so both views name the same bytes.
void gst_vpudec_assign_frame_pointers(const VpudecOutSpec *spec, VpuFrameBufferDesc *desc,
                                      VpudecAddr frame, VpudecAddr mv) {
    desc->strideY = spec->pad_left + spec->width + spec->pad_right;
    desc->strideC = desc->strideY / 2;
    const guint32 y = guint32(spec->y_size), uv = guint32(spec->uv_size);
    desc->physY = frame.phys;
    desc->virtY = frame.virt;
    // YV12 stores Cr directly after the luma and Cb last, the reverse of the default branch.
    if (spec->fourcc == GST_MAKE_FOURCC('Y', 'V', '1', '2')) {
        desc->physCb = frame.phys + y + uv, desc->virtCb = frame.virt + y + uv;
        desc->physCr = frame.phys + y, desc->virtCr = frame.virt + y;
    } else if (spec->fourcc == GST_MAKE_FOURCC('T', 'N', 'V', 'F')) {
        // The order is top luma, top chroma, bottom luma, bottom chroma. The Cr addresses are not
        // set here and keep the zeros of the cleared table.
        desc->physCb = frame.phys + y, desc->virtCb = frame.virt + y;
        desc->physYBottom = frame.phys + y + uv, desc->virtYBottom = frame.virt + y + uv;
        desc->physCBottom = desc->physYBottom + guint32(spec->field_y_size);
        desc->virtCBottom = desc->virtYBottom + spec->field_y_size;
    } else {
        desc->physCb = frame.phys + y, desc->virtCb = frame.virt + y;
        desc->physCr = frame.phys + y + uv, desc->virtCr = frame.virt + y + uv;
    }
    desc->physMv = mv.phys;
    desc->virtMv = mv.virt;
}

// Builds the frame table and registers it in one call. On a failure the frames made so far stay in
// dec->frames, with frame_count covering just the filled entries, so gst_vpudec_release_frames can
// free them.
gboolean gst_vpudec_core_create_and_register_frames(GstVpuDec *dec, gint n) {
    const VpudecOutSpec &spec = dec->out_spec;
    // A second sequence start: the frames of the first go now.
    gst_vpudec_release_frames(dec);
    release_mv_area(dec);

    VpuFrameBufferDesc *descs = g_try_new0(VpuFrameBufferDesc, n);
    if (!descs) return FALSE;
    dec->frames = g_try_new0(VpudecFrame, n);
    if (!dec->frames) {
        g_free(descs);
        return FALSE;
    }
    VpudecAddr mv_base{0, nullptr};
    if (spec.mv_size) {
        // One area for every frame's motion vectors; its size is an int.
        const gint64 mv_total = gint64(spec.mv_size) * n;
        // At the largest area accepted, mv_size is 134217727: 16 frames need 2147483632 bytes and
        // still fit, 17 do not.
        if (mv_total > G_MAXINT) {
            GST_ERROR_OBJECT(dec, "motion-vector area of %lld bytes", (long long)mv_total);
            g_free(descs);
            return FALSE;
        }
        VpudecMem *mv = vpudec_core_mem_alloc_dma_buffer(gint(mv_total), &mv_base.phys,
                                                         &mv_base.virt);
        if (!mv) {
            g_free(descs);
            return FALSE;
        }
        // mem_list holds the block and mv_mem picks it out, so that the next start can release
        // this one alone.
        mv->next = dec->mem_list;
        dec->mem_list = mv;
        dec->mv_mem = mv;
    }
    dec->frame_count = 0;
    // Takes over the caller's reference to buf and fills descriptor and table entry i together.
    // Frame 3 with an mv_size of 522240 finds its vectors at offset 1566720. Without an area, as
    // for JPEG, the vector addresses stay 0 and null.
    auto add_frame = [&](GstBuffer *buf, guint32 phys, guint8 *virt) {
        const gint i = dec->frame_count;
        const gint64 mv_at = gint64(i) * spec.mv_size;  // below the area's size
        VpudecAddr mv{mv_base.phys + guint32(mv_at), mv_base.virt ? mv_base.virt + mv_at : nullptr};
        gst_vpudec_assign_frame_pointers(&spec, &descs[i], {phys, virt}, mv);
        dec->frames[i] = VpudecFrame{buf, nullptr, i, virt, 0};
        dec->frame_count++;
    };

    // Buffers of the video sink's pool. The pool is asked for without
    // waiting, so that the streaming thread never blocks in it.
    gint budget = dec->options.alloc_retry;
    if (GstCaps *caps = gst_pad_get_current_caps(dec->srcpad)) {
        dec->pool = downstream_pool(dec, caps, n);
        gst_caps_unref(caps);
    }
    while (budget >= 0 && dec->frame_count < n) {
        GstBuffer *buf = nullptr;
        guint32 phys = 0;
        GstBufferPoolAcquireParams params = {GST_FORMAT_UNDEFINED, 0, 0,
                                             GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT, {}};
        if (dec->pool && gst_buffer_pool_acquire_buffer(dec->pool, &buf, &params) == GST_FLOW_OK) {
            guint8 *data = buffer_data(buf);
            if (suitable(dec, buf, data, &phys)) {
                add_frame(buf, phys, data);
                continue;
            }
        }
        if (buf) gst_buffer_unref(buf);
        budget--;
        tkse_slp_tsk(kRefusedBufferSleepMs);
    }

    // Frames already taken from the pool are kept, so the table may mix pool buffers and the
    // decoder's own.
    if (dec->frame_count < n) {
        while (dec->frame_count < n) {
            guint32 phys = 0;
            guint8 *virt = nullptr;
            GstBuffer *buf = internal_frame(dec, &phys, &virt);
            if (!buf) {
                GST_ERROR_OBJECT(dec, "Can not allocate enough framebuffers for output!!");
                g_free(descs);
                return FALSE;
            }
            add_frame(buf, phys, virt);
        }
        GST_WARNING_OBJECT(dec, "Allocate Internal framebuffers!!!!");
    }

    int ret = vpudec_call(
        dec, [&] { return VPU_DecRegisterFrameBuffer(dec->context.handle, descs, n); });
    // The descriptors serve only the registration. What later calls need of them, the data
    // address, is in dec->frames.
    g_free(descs);
    if (ret != VPU_DEC_OK) {
        vpudec_report_failure(dec, "VPU_DecRegisterFrameBuffer", ret);
        return FALSE;
    }
    return TRUE;
}

// Moves the visible rectangle inside frames that are already registered, with no new allocation.
// In frames of 1920x1088 a 1280x720 picture at 0,0 gets a pad_right of 640 and a pad_bottom of
// 368. Frame size and strides stay the same.
gboolean gst_vpudec_follow_picture_size(GstVpuDec *dec, const VpuFrameExtra *extra) {
    VpudecOutSpec &spec = dec->out_spec;
    if (!extra) return TRUE;
    const gint w = extra->cropRight - extra->cropLeft, h = extra->cropBottom - extra->cropTop;
    const gint aw = spec.pad_left + spec.width + spec.pad_right;
    const gint ah = spec.pad_top + spec.height + spec.pad_bottom;
    if (extra->cropLeft == spec.pad_left && extra->cropTop == spec.pad_top && w == spec.width &&
        h == spec.height)
        return TRUE;
    // Only a picture inside the registered frames can be shown in them.
    if (w <= 0 || h <= 0 || extra->cropLeft < 0 || extra->cropTop < 0 || extra->cropRight > aw ||
        extra->cropBottom > ah)
        return TRUE;
    GST_INFO_OBJECT(dec, "Picture size %dx%d at %d,%d in frames of %dx%d", w, h, extra->cropLeft,
                    extra->cropTop, aw, ah);
    spec.width = w;
    spec.height = h;
    spec.pad_left = extra->cropLeft;
    spec.pad_right = aw - w - spec.pad_left;
    spec.pad_top = extra->cropTop;
    spec.pad_bottom = ah - h - spec.pad_top;
    set_pixel_aspect(&spec, extra->sampleAspect);
    GstCaps *current = gst_pad_get_current_caps(dec->srcpad);
    if (!current) return FALSE;
    // The pad's current caps are shared and must not be changed, so the new crop goes into a copy
    // that keeps the other fields.
    GstCaps *caps = gst_caps_copy(current);
    gst_caps_unref(current);
    gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, spec.par_n, spec.par_d,
                        "crop-top", G_TYPE_INT, spec.pad_top, "crop-left", G_TYPE_INT,
                        spec.pad_left, "crop-right", G_TYPE_INT, spec.pad_right, "crop-bottom",
                        G_TYPE_INT, spec.pad_bottom, nullptr);
    gboolean ok = gst_pad_set_caps(dec->srcpad, caps);
    gst_caps_unref(caps);
    if (!ok) GST_ERROR_OBJECT(dec, "Error in set downstream caps");
    return ok;
}

// Finds the table entry of a picture the VPU returned by its luma address, which is distinct for
// each frame. The result points into dec->frames and is void after gst_vpudec_release_frames. Null
// means no descriptor or an unknown address.
VpudecFrame *gst_vpudec_get_frame(GstVpuDec *dec, const VpuFrameBufferDesc *desc) {
    if (!desc) return nullptr;
    for (gint i = 0; i < dec->frame_count; ++i)
        if (dec->frames[i].data == desc->virtY) return &dec->frames[i];
    return nullptr;
}

void gst_vpudec_free_internal_frame(gpointer data) {
    GstBufMeta *meta = static_cast<GstBufMeta *>(data);
    if (!meta) return;
    VpudecMem *mem = static_cast<VpudecMem *>(meta->private_data);
    if (mem) {
        // The memory goes back while the element, and with it the VPU
        // driver it came from, is still alive.
        GstElement *owner = mem->owner;
        // The owner was read out beforehand because mem is not to be touched once it has been
        // released.
        if (mem->release) mem->release(mem);
        if (owner) gst_object_unref(owner);
    }
    gst_buffer_meta_free(meta);
}

// Drops the table's one reference per frame; a buffer that downstream still holds lives on until
// it is let go there. A call with no table does no harm, so the first stream start can run it too.
void gst_vpudec_release_frames(GstVpuDec *dec) {
    if (dec->frames) {
        for (gint i = 0; i < dec->frame_count; ++i)
            if (dec->frames[i].buffer) gst_buffer_unref(dec->frames[i].buffer);
        g_free(dec->frames);
        dec->frames = nullptr;
    }
    dec->frame_count = 0;
    dec->queued_frames = 0;
    // The pool comes last, after the table's buffers have gone back to it.
    release_pool(dec);
}

}  // extern "C"
