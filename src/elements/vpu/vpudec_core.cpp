// Decoder core of "vpudec": core init (stream state, timestamp manager,
// versions, the wrapper's memory), caps set-up (codec, size, codec data,
// frame rate, output format, open, timestamp scheme, skip mode), core
// deinit, and the memory blocks the element owns.
#include <stdio.h>
#include <string.h>

#include "gstvpudec.h"

#define GST_CAT_DEFAULT vpudec_debug

#define VPUDEC_PLUGIN_VERSION "3.0.5"
#define VPUDEC_TSM_SIZE 1024
// Stands in for the downstream choice in two cases: the peer gives no caps to read, or its caps
// are ANY.
#define VPUDEC_CAPS_FALLBACK "video/x-raw, format=(string)I420"
#define VPUDEC_CAPS_NAME "video/x-raw"
// Bold green on, the text, then the colour reset. The parts are joined as adjacent literals, so
// fmt has to be a string literal.
#define GREEN_LINE(fmt) "\033[1;32m" fmt "\n\033[0m"

namespace {

// Division instead of a bit mask, so the alignment need not be a power of two; 0 leaves x as it
// is. With x = 4099 and a = 16, 4114 / 16 gives 257, and 257 * 16 = 4112.
uintptr_t align_up(uintptr_t x, uintptr_t a) { return a ? (x + a - 1) / a * a : x; }

// The caps of the decoder open now, or null.
GstCaps *open_caps(GstVpuDec *dec) {
    // The caller owns the reference returned and has to drop it.
    return dec->context.handle ? gst_pad_get_current_caps(dec->sinkpad) : nullptr;
}

// What a caps set-up that did not open a decoder left behind.
void release_stream_setup(GstVpuDec *dec) {
    // Both pointers are cleared once released, so the function can run again, as it does when
    // refused caps are followed by new caps or by the core deinit.
    if (dec->out_spec.structure) {
        gst_structure_free(dec->out_spec.structure);
        dec->out_spec.structure = nullptr;
    }
    if (dec->codec_data) {
        gst_buffer_unref(dec->codec_data);
        dec->codec_data = nullptr;
    }
}

// Closes the open decoder, if there is one.
void close_decoder(GstVpuDec *dec) {
    if (!dec->context.handle) return;
    int ret = vpudec_call(dec, [&] { return VPU_DecClose(dec->context.handle); });
    if (ret != VPU_DEC_OK) vpudec_report_failure(dec, "VPU_DecClose", ret);
    // The handle is cleared even if the close failed, so no later step uses it or closes it a
    // second time.
    dec->context.handle = nullptr;
}

// 1.x caps list the formats that 0.10 gave one structure each: a structure
// with a format list is walked as one structure per format, in list order,
// until fn answers true.
template <class Fn>
void for_each_format(const GstStructure *s, Fn fn) {
    // Without a format list fn gets the original structure once, and its answer is not needed.
    const GValue *formats = gst_structure_get_value(s, "format");
    if (!formats || !GST_VALUE_HOLDS_LIST(formats)) {
        fn(s);
        return;
    }
    for (guint i = 0; i < gst_value_list_get_size(formats); ++i) {
        // The copy lives for one call of fn, which must itself copy what it wants to keep. A list
        // of NV12 and I420 gives two calls, NV12 first, and the second is left out if the first
        // answers true.
        GstStructure *one = gst_structure_copy(s);
        gst_structure_set_value(one, "format", gst_value_list_get_value(formats, i));
        bool done = fn(one);
        gst_structure_free(one);
        if (done) return;
    }
}

// The output structure offered downstream; FALSE when nothing fits.
gboolean choose_output(GstVpuDec *dec) {
    VpudecOutSpec &out = dec->out_spec;
    VpuDecOpenParams &op = dec->open_params;
    // Read from the peer unfiltered, so that the downstream order decides.
    GstCaps *allowed =
        gst_pad_is_linked(dec->srcpad) ? gst_pad_peer_query_caps(dec->srcpad, nullptr) : nullptr;
    if (!allowed) {
        out.structure = gst_structure_from_string(VPUDEC_CAPS_FALLBACK, nullptr);
        if (!out.structure) return FALSE;
    } else {
        GST_INFO_OBJECT(dec, "got downstream allow caps %p", allowed);
        // The option is an index into g_format_caps_map, so it is held between 0 and
        // VPUDEC_OUT_FORMATS - 1.
        gint fmt = CLAMP(dec->options.output_format, 0, VPUDEC_OUT_FORMATS - 1);
        out.structure = vpudec_find_compatible_structure_for_strings(g_format_caps_map[fmt], allowed);
        // FALSE makes gst_vpudec_setcaps refuse the caps before any decoder is opened.
        if (!out.structure) {
            gst_caps_unref(allowed);
            return FALSE;
        }
        // A missing field leaves its target unchanged, so the 16 set by the core init stands
        // unless caps bring another value. The doubled mark is cleared just when height_align was
        // read.
        gst_structure_get_int(out.structure, "width_align", &out.width_align);
        if (gst_structure_get_int(out.structure, "height_align", &out.height_align))
            dec->height_align_doubled = FALSE;
        gst_caps_unref(allowed);
    }
    if (gst_structure_has_name(out.structure, VPUDEC_CAPS_NAME)) {
        // Formats other than these three keep the planar, linear values that gst_vpudec_setcaps
        // set just before; g_strcmp0 also accepts a missing format.
        const gchar *format = gst_structure_get_string(out.structure, "format");
        if (g_strcmp0(format, "NV12") == 0) {
            op.chromaInterleave = 1;
        } else if (g_strcmp0(format, "TNVP") == 0) {
            op.chromaInterleave = 1;
            op.mapType = VPU_MAP_TILED_FRAME;
        } else if (g_strcmp0(format, "TNVF") == 0) {
            op.chromaInterleave = 1;
            op.mapType = VPU_MAP_TILED_FIELD;
        }
    }
    return TRUE;
}

}  // namespace

extern "C" {

void vpudec_core_mem_free_normal_buffer(VpudecMem *mem) {
    if (!mem) return;
    g_free(mem->mem);
    g_free(mem);
}

void vpudec_core_mem_free_dma_buffer(VpudecMem *mem) {
    if (!mem) return;
    if (mem->mem) {
        // mem is the descriptor here, not the memory itself. It is freed even when VPU_DecFreeMem
        // fails, so the block cannot be given back a second time.
        auto *desc = static_cast<VpuDmaDesc *>(mem->mem);
        int ret = VPU_DecFreeMem(desc);
        GST_LOG("Call %s return 0x%x", "VPU_DecFreeMem", ret);
        if (ret != VPU_DEC_OK) GST_ERROR("Func %s failed!!", "VPU_DecFreeMem");
        g_free(desc);
    }
    g_free(mem);
}

// Returns a record that is in no list yet; the caller links it into one or releases it. phys and
// virt are optional and receive the addresses as allocated, without alignment.
VpudecMem *vpudec_core_mem_alloc_dma_buffer(gint size, guint32 *phys, guint8 **virt) {
    auto *rec = g_try_new0(VpudecMem, 1);
    auto *desc = g_try_new0(VpuDmaDesc, 1);
    if (!rec || !desc) {
        g_free(rec);
        g_free(desc);
        return nullptr;
    }
    desc->size = size;
    int ret = VPU_DecGetMem(desc);
    GST_LOG("Call %s return 0x%x", "VPU_DecGetMem", ret);
    if (ret != VPU_DEC_OK) {
        GST_ERROR("Func %s failed!!", "VPU_DecGetMem");
        g_free(desc);
        g_free(rec);
        return nullptr;
    }
    if (phys) *phys = desc->physAddr;
    if (virt) *virt = reinterpret_cast<guint8 *>((uintptr_t)desc->virtAddr);
    // The descriptor is kept because VPU_DecFreeMem needs it, and the release function travels
    // with the record so that vpudec_free_memories can free either kind.
    rec->mem = desc;
    rec->owner = nullptr;
    rec->release = vpudec_core_mem_free_dma_buffer;
    return rec;
}

// Writes the aligned addresses into the blocks of req, which VPU_DecOpen is given later. On FALSE
// the blocks allocated so far stay in mem_list, and the caller has to free them.
gboolean vpudec_prealloc_memories(GstVpuDec *dec, VpuMemRequest *req) {
    for (int i = 0; i < req->count; ++i) {
        VpuMemBlock &b = req->blocks[i];
        if (b.size == 0) return FALSE;
        // Room for moving the start up to the alignment: 1000 bytes at alignment 64 take 1063,
        // since the start moves by at most 63.
        gint size = b.size + b.alignment - 1;
        VpudecMem *rec;
        if (b.kind == VPU_MEM_VIRT) {
            rec = g_try_new0(VpudecMem, 1);
            gpointer mem = g_try_malloc(size);
            if (!rec || !mem) {
                g_free(rec);
                g_free(mem);
                return FALSE;
            }
            // The record keeps the pointer as allocated, the one g_free needs; the aligned one
            // goes to the block alone.
            rec->mem = mem;
            rec->release = vpudec_core_mem_free_normal_buffer;
            b.virtAddr = reinterpret_cast<unsigned char *>(align_up((uintptr_t)mem, b.alignment));
        } else if (b.kind == VPU_MEM_PHY) {
            guint32 phys = 0;
            guint8 *virt = nullptr;
            rec = vpudec_core_mem_alloc_dma_buffer(size, &phys, &virt);
            if (!rec) return FALSE;
            // The two addresses are rounded up separately. They name the same byte as long as both
            // have the same remainder modulo the alignment.
            b.physAddr = reinterpret_cast<unsigned char *>(align_up(phys, b.alignment));
            b.virtAddr = reinterpret_cast<unsigned char *>(align_up((uintptr_t)virt, b.alignment));
        } else {
            return FALSE;
        }
        // Linked in at once, so that a failure at a later block still finds this one in the list.
        rec->next = dec->mem_list;
        dec->mem_list = rec;
    }
    return TRUE;
}

void vpudec_free_memories(GstVpuDec *dec) {
    for (VpudecMem *m = dec->mem_list; m;) {
        // Read before the release, which frees the record that holds it.
        VpudecMem *next = m->next;
        if (m->mem && m->release) m->release(m);
        m = next;
    }
    dec->mem_list = nullptr;
    dec->mv_mem = nullptr;
}

// Pointers are overwritten here without being released, so this runs on a new element or after
// vpudec_core_deinit. A FALSE return leaves neither a timestamp manager nor memory blocks behind.
gboolean vpudec_core_init(GstVpuDec *dec) {
    dec->mem_req = VpuMemRequest{};
    dec->open_params = VpuDecOpenParams{};
    dec->stream_info = VpuDecStreamInfo{};
    dec->context.handle = nullptr;
    dec->codec_data = nullptr;
    dec->frames = nullptr;
    dec->mem_list = nullptr;
    dec->mv_mem = nullptr;

    dec->tsm = createTSManager(VPUDEC_TSM_SIZE);
    dec->tsm_mode = 0;

    dec->drop_policy = VPU_DEC_SKIP_NONE;
    dec->drop_level = 0;
    dec->queued_frames = 0;
    dec->field_type = 0;
    dec->new_tsm = FALSE;
    dec->out_spec.structure = nullptr;
    dec->frames_in = dec->frames_out = dec->frames_shown = 0;
    dec->out_spec.width_align = 16;
    dec->out_spec.height_align = 16;
    dec->height_align_doubled = FALSE;
    dec->out_spec.buf_align = 1;
    // While this is set, the chain makes a further decode pass without input, so that the first
    // frame does not wait for the next buffer; showing a frame clears it.
    dec->first_frame_pending = TRUE;

    VpuDecVersion version{};
    VpuWrapperVersion wrapper{};
    // Names the wrapper call that failed, with its code in ret; null means that all of them
    // succeeded. The failure is then reported in one place below.
    const char *failed = nullptr;
    int ret = vpudec_call(dec, [&] { return VPU_DecGetVersionInfo(&version); });
    if (ret != VPU_DEC_OK) {
        failed = "VPU_DecGetVersionInfo";
    } else if ((ret = vpudec_call(dec, [&] { return VPU_DecGetWrapperVersionInfo(&wrapper); })) !=
               VPU_DEC_OK) {
        failed = "VPU_DecGetWrapperVersionInfo";
    } else {
        printf(GREEN_LINE("vpudec versions :)"));
        printf(GREEN_LINE("\tplugin: %s"), VPUDEC_PLUGIN_VERSION);
        printf(GREEN_LINE("\twrapper: %d.%d.%d(%s)"), wrapper.major, wrapper.minor, wrapper.release,
               wrapper.build ? wrapper.build : "unknown");
        printf(GREEN_LINE("\tvpulib: %d.%d.%d"), version.libMajor, version.libMinor,
               version.libRelease);
        printf(GREEN_LINE("\tfirmware: %d.%d.%d.%d"), version.fwMajor, version.fwMinor,
               version.fwRelease, version.fwCode);
        // stdout may be buffered, and the lines would otherwise appear much later than the core
        // init.
        fflush(stdout);
        if ((ret = vpudec_call(dec, [&] { return VPU_DecQueryMem(&dec->mem_req); })) != VPU_DEC_OK)
            failed = "VPU_DecQueryMem";
    }
    gboolean ok = !failed;
    if (failed) {
        vpudec_report_failure(dec, failed, ret);
    } else if (!vpudec_prealloc_memories(dec, &dec->mem_req)) {
        // Blocks allocated before the failing one are still in the list. A failure of a wrapper
        // call comes before the first allocation and has nothing to free here.
        vpudec_free_memories(dec);
        ok = FALSE;
    }
    if (!ok) {
        // No core deinit follows a failed core init: the manager goes now.
        destroyTSManager(dec->tsm);
        dec->tsm = nullptr;
    }
    return ok;
}

// Returns a structure the caller owns, or null. The search goes by downstream structure, then by
// its formats, then by texts, so downstream's first choice wins even if its match comes late in
// texts.
GstStructure *vpudec_find_compatible_structure_for_strings(const gchar *const *texts,
                                                           GstCaps *caps) {
    // ANY caps hold no structures, so the loop below would find nothing.
    if (gst_caps_is_any(caps)) return gst_structure_from_string(VPUDEC_CAPS_FALLBACK, nullptr);
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure *result = nullptr;
        for_each_format(gst_caps_get_structure(caps, i), [&](const GstStructure *down) {
            for (const gchar *const *t = texts; *t && !result; ++t) {
                GstStructure *cand = gst_structure_from_string(*t, nullptr);
                if (!cand) continue;
                // The wider of the two is kept. If downstream asks for NV12 at width 1920 and the
                // candidate says just NV12, the candidate is copied and the width is not carried
                // over.
                if (gst_structure_is_subset(cand, down)) result = gst_structure_copy(down);
                else if (gst_structure_is_subset(down, cand)) result = gst_structure_copy(cand);
                gst_structure_free(cand);
            }
            return result != nullptr;
        });
        if (result) return result;
    }
    return nullptr;
}

// Needs an open decoder. A failure is reported but does not make gst_vpudec_setcaps refuse the
// caps.
void gst_vpudec_setconfig(GstVpuDec *dec) {
    GST_INFO_OBJECT(dec, "Set drop policy %d", dec->drop_policy);
    int ret = vpudec_call(dec, [&] {
        return VPU_DecConfig(dec->context.handle, VPU_DEC_CFG_SKIP_MODE, &dec->drop_policy);
    });
    if (ret != VPU_DEC_OK) vpudec_report_failure(dec, "VPU_DecConfig", ret);
}

gboolean gst_vpudec_setcaps(GstPad *pad, GstCaps *caps) {
    GstVpuDec *dec = GST_VPUDEC(GST_PAD_PARENT(pad));
    GST_INFO_OBJECT(dec, "Get upstream caps %p", caps);

    // Caps again while a decoder is open: the same caps change nothing;
    // other caps would need a new decoder over memory the open one uses.
    if (GstCaps *current = open_caps(dec)) {
        gboolean same = gst_caps_is_equal(current, caps);
        gst_caps_unref(current);
        if (!same) GST_WARNING_OBJECT(dec, "caps changed while the decoder is open: refused");
        return same;
    }
    // An earlier attempt may have returned FALSE with its output structure or codec data still
    // held; they go before new ones are stored.
    release_stream_setup(dec);

    VpuDecOpenParams &op = dec->open_params;
    // Stays -1 when no row matches, and goes to VPU_DecOpen in that form.
    op.codec = -1;
    // The first matching row wins, so the order of vpu_mappers counts; a row with null caps ends
    // the table.
    for (const VpudecCodecMap *m = vpu_mappers; m->caps; ++m) {
        GstCaps *row = gst_caps_from_string(m->caps);
        gboolean match = row && gst_caps_is_subset(caps, row);
        if (row) gst_caps_unref(row);
        if (match) {
            op.codec = m->codec;
            break;
        }
    }
    GST_INFO_OBJECT(dec, "Get codec std %d", op.codec);

    const GstStructure *s = gst_caps_get_structure(caps, 0);
    if (gst_structure_get_int(s, "width", &op.picWidth))
        GST_INFO_OBJECT(dec, "Set Width %d", op.picWidth);
    if (gst_structure_get_int(s, "height", &op.picHeight))
        GST_INFO_OBJECT(dec, "Set Height %d", op.picHeight);
    const GValue *cd = gst_structure_get_value(s, "codec_data");
    if (cd && GST_VALUE_HOLDS_BUFFER(cd)) {
        GstBuffer *b = gst_value_get_buffer(cd);
        // Empty codec data is treated as absent. The reference taken keeps the buffer alive after
        // the caps are gone, until release_stream_setup.
        if (b && gst_buffer_get_size(b) > 0) {
            dec->codec_data = gst_buffer_ref(b);
            GST_INFO_OBJECT(dec, "Set codec_data %p", dec->codec_data);
        }
    }
    gint fn = 0, fd = 0;
    // A rate such as 0/1 is passed over and the option keeps its value, while 30000/1001 replaces
    // it.
    if (gst_structure_get_fraction(s, "framerate", &fn, &fd) && fn > 0 && fd > 0) {
        dec->options.framerate_nu = fn;
        dec->options.framerate_de = fd;
    }

    // open_params outlives a refused attempt, and choose_output changes these fields for some
    // formats alone. Without the reset a tiled map chosen earlier would carry over to an I420
    // stream.
    op.chromaInterleave = 0;
    op.mapType = VPU_MAP_LINEAR;
    op.tiledToLinear = 0;
    // JPEG takes its output format from the picture itself.
    if (op.codec != VPU_CODEC_JPEG && !choose_output(dec)) return FALSE;
    op.reorder = 1;
    op.filePlay = 0;

    int ret = vpudec_call(dec, [&] { return VPU_DecOpen(&dec->context.handle, &op, &dec->mem_req); });
    if (ret != VPU_DEC_OK) {
        // A null handle is what marks the decoder as closed for the chain, for open_caps and for
        // close_decoder.
        dec->context.handle = nullptr;
        vpudec_report_failure(dec, "VPU_DecOpen", ret);
        return FALSE;
    }
    int consumed_info = 0;
    ret = vpudec_call(dec, [&] {
        return VPU_DecGetCapability(dec->context.handle, VPU_DEC_CAP_CONSUMED_INFO, &consumed_info);
    });
    if (ret != VPU_DEC_OK) {
        vpudec_report_failure(dec, "VPU_DecGetCapability", ret);
        // Refused caps leave no decoder open: the next caps open anew.
        close_decoder(dec);
        release_stream_setup(dec);
        return FALSE;
    }
    // Both the wrapper's capability and the option are needed. The chain then passes buffer sizes
    // to the timestamp manager and reports the consumed length of each frame, which it can get
    // just from a wrapper with this capability.
    if (consumed_info && dec->options.experimental_tsm) {
        GST_INFO_OBJECT(dec, "Use new tsm scheme");
        dec->new_tsm = TRUE;
    } else {
        GST_INFO_OBJECT(dec, "Use normal tsm scheme");
    }
    gst_vpudec_setconfig(dec);
    return TRUE;
}

// The element error is posted whether or not the reset worked. The chain returns right after this
// call, while the core deinit goes on with its clean-up.
void vpudec_core_timed_out(GstVpuDec *dec) {
    int r = vpudec_call(dec, [&] { return VPU_DecReset(dec->context.handle); });
    if (r != VPU_DEC_OK) vpudec_report_failure(dec, "VPU_DecReset", r);
    GST_ELEMENT_ERROR(dec, STREAM, FAILED, ("VPU decode timeout"), ("VPU decode timeout"));
}

void vpudec_core_deinit(GstVpuDec *dec) {
    if (dec->tsm) {
        destroyTSManager(dec->tsm);
        dec->tsm = nullptr;
    }
    // Also without an open decoder, which the wrapper refuses.
    int ret = vpudec_call(dec, [&] { return VPU_DecFlushAll(dec->context.handle); });
    // A failure here does not stop the clean-up: the close and the releases below still run.
    if (ret != VPU_DEC_OK) vpudec_report_failure(dec, "VPU_DecFlushAll", ret);
    if (ret == VPU_DEC_ERR_TIMEOUT) vpudec_core_timed_out(dec);
    release_stream_setup(dec);
    close_decoder(dec);
    gst_vpudec_release_frames(dec);  // the frame table, then the sink's pool
    gst_vpudec_drop_held_events(dec);
    // The wrapper's blocks and the motion-vector area go after the decoder
    // that used them is closed.
    vpudec_free_memories(dec);
    // The chain counts a frame as out before it decides on dropping and as shown after that, so
    // out minus show is the number of frames dropped.
    GST_INFO_OBJECT(dec, "Stat:\n\tin  : %lld\n\tout : %lld\n\tshow: %lld", (long long)dec->frames_in,
                    (long long)dec->frames_out, (long long)dec->frames_shown);
}

}  // extern "C"
