// VPU wrapper, decoder output side: the output report turned into result
// bits, frame bookkeeping, picture, field and aspect conversions, flush,
// restart after the end of the stream, and changes of picture size.
#include <stdlib.h>
#include <string.h>

#include "vpu_dec_context.h"

namespace {

// Turns each driver report into result bits and keeps a per-buffer record that outlives the call,
// since a picture may be shown long after it was decoded. VpuGetOutput corrects the reported
// indices, stores the decoded picture through VpuSaveDecodedFrameInfo, then reads the displayed
// one back through VpuLoadDispFrameInfo. In dispState a buffer goes from free to decoded to out,
// and that state decides whether a reported picture is shown, repeated or dropped. The flush and
// size-change paths reset the same context fields, with lastConsumedEnd equal to ringEnd meaning
// that nothing has been consumed yet.
constexpr int kStatusNothing = 0x10;
constexpr int kFlushWaitMs = 200;

// VC-1 advanced profile picture types by word bits 3..5 (row) and 0..2.
const int g_VC1APPicType[8][8] = {
    {0, 0, 6, 6, 6, 6, 6, 6}, {0, 1, 6, 6, 6, 6, 6, 6}, {6, 6, 4, 2, 6, 6, 6, 6},
    {6, 6, 2, 4, 6, 6, 6, 6}, {6, 6, 6, 6, 5, 6, 6, 6}, {6, 6, 6, 6, 6, 6, 6, 6},
    {6, 6, 6, 6, 6, 6, 6, 6}, {6, 6, 6, 6, 6, 6, 6, 6},
};

// An unknown type counts as a reference, so a stream whose types cannot be mapped still ends the
// wait for a first reference in VpuGetOutput.
bool reference_type(int p) {
    return p == VPU_PIC_I || p == VPU_PIC_IDR || p == VPU_PIC_P || p == VPU_PIC_UNKNOWN;
}
bool key_type(int p) { return p == VPU_PIC_I || p == VPU_PIC_IDR; }

// Width over height in 16.16 fixed point, truncated: 12 over 11 gives 71493. A zero on either side
// gives 65536, that is 1:1, which also avoids the division by zero.
uint32_t ratio(double w, double h) {
    if (w == 0 || h == 0) return 65536;
    return (uint32_t)(uint64_t)(w * 65536.0 / h);
}

void dump_picture(const VpuDecContext *ctx, const VpuFrameBufferDesc *f) {
    // The luma size uses the width rounded up to a multiple of 32, so 720 counts as 736. Each
    // chroma plane is taken as a quarter of that.
    int luma = ((ctx->picWidth + 31) & ~31) * ctx->picHeight;
    int format = ctx->codec == VPU_CODEC_JPEG ? ctx->info.jpegSourceFormat : 0;
    WrapperFileDumpYUV(&fpYUV, f->virtY, f->virtCb, f->virtCr, luma, luma / 4, format);
}

// One skip reported for an input frame that produced no picture.
void report_skip(VpuDecContext *ctx, unsigned int *result, unsigned int bit, vpu_output_info_rec *rec,
                 int *consumedFrame) {
    // A skip is added to the bits of a picture that is shown, while a drop replaces the result.
    // With fieldSkip set nothing is reported here; the count is paid out one per call at the end
    // of VpuGetOutput.
    if (!ctx->fieldSkip) *result = bit == VPU_DEC_BUF_SKIPPED ? *result | bit : bit;
    else ++ctx->pendingSkips;
    // Index -1 stores no picture record and runs only the consumed-bytes accounting, with no frame
    // attached.
    VpuSaveDecodedFrameInfo(ctx, -1, rec, nullptr);
    *consumedFrame = 1;
}

// The consumed-input accounting starts again; a reopened decoder also
// forgets the header lengths still pending.
void reset_consumed(VpuDecContext *ctx, bool pending) {
    ctx->consumedOffset = ctx->consumedLength = ctx->consumedTotal = 0;
    ctx->consumedFrame = nullptr;
    if (pending) ctx->pendingHeader = ctx->pendingFrameHeader = 0;
    // ringEnd serves as the mark for "nothing consumed yet". VpuSaveDecodedFrameInfo and
    // VpuResolutionChangeProcess both test for it, so another start value would break them.
    ctx->lastConsumedEnd = ctx->ringEnd;
}

}  // namespace

// Returns 1 with a pointer into ctx->frames, or 0 with a null frame when the index is negative or
// not below frameCount.
int VpuSearchFrameBuf(VpuDecContext *ctx, int index, VpuFrameBufferDesc **frame) {
    if (index >= 0 && index < ctx->frameCount) {
        *frame = &ctx->frames[index];
        return 1;
    }
    *frame = nullptr;
    return 0;
}

// Compares addresses, not contents: a copy of a descriptor is not found and gives -1.
int VpuSearchFrameIndex(const VpuDecContext *ctx, const VpuFrameBufferDesc *frame) {
    for (int i = 0; i < ctx->frameCount; ++i)
        if (&ctx->frames[i] == frame) return i;
    return -1;
}

// Finds the lowest free buffer but does not reserve it; until its state changes, a second call
// returns the same index.
int VpuSearchFreeFrameBuf(const VpuDecContext *ctx, int *index) {
    for (int i = 0; i < ctx->frameCount; ++i)
        if (ctx->dispState[i] == VPU_DISP_FREE) {
            *index = i;
            return 1;
        }
    *index = -1;
    return 0;
}

int VpuDispFrameIsNotCleared(int index, const int *states) { return states[index] != VPU_DISP_FREE; }

// Maps the raw type of the report to a VPU_PIC value. The raw numbering depends on the codec, so
// the same number can mean different types.
int VpuConvertPicType(int codec, int picType, int picTypeExt) {
    switch (codec) {
    case VPU_CODEC_H264:
        // Bit 0 of the extension marks an IDR picture whatever picType says; without it H.264 uses
        // the common mapping at the end.
        if (picTypeExt & 1) return VPU_PIC_IDR;
        break;
    case VPU_CODEC_VC1: {
        static const int kVc1[8] = {0, 1, 4, 2, 5, 6, 6, 6};
        return kVc1[picType & 7];
    }
    case VPU_CODEC_VC1_AP:
        // Both indices are masked to 0..7, so no raw value leaves the table. Type 18 is row 2,
        // column 2 and gives 4; type 19 is row 2, column 3 and gives 2.
        return g_VC1APPicType[(picType >> 3) & 7][picType & 7];
    default:
        break;
    }
    return picType == 0 ? VPU_PIC_I : picType == 1 ? VPU_PIC_P : picType == 2 ? VPU_PIC_B : VPU_PIC_UNKNOWN;
}

int VpuConvertFieldType(int codec, const vpu_output_info_rec *rec) {
    // The order for a picture with both fields. It is used only where a case below finds two
    // fields.
    int both = rec->top_first ? VPU_FIELD_TB : VPU_FIELD_BT;
    switch (codec) {
    case VPU_CODEC_DIVX3:
    case VPU_CODEC_H263:
    case VPU_CODEC_MPEG2:
        // Only a picture that is both non-interlaced and progressive is settled here; every other
        // combination is decided by pic_struct.
        if (!rec->interlaced && rec->progressive) return VPU_FIELD_NONE;
        return rec->pic_struct == 1 ? VPU_FIELD_TOP : rec->pic_struct == 2 ? VPU_FIELD_BOTTOM
             : rec->pic_struct == 3 ? both : VPU_FIELD_NONE;
    case VPU_CODEC_H264:
        return rec->interlaced ? both : VPU_FIELD_NONE;
    case VPU_CODEC_VC1:
    case VPU_CODEC_VC1_AP:
        return rec->pic_struct == 3 ? both : VPU_FIELD_NONE;
    default:
        return VPU_FIELD_NONE;
    }
}

// Returns the sample aspect, width over height, in 16.16 fixed point, with 65536 for codes that
// have no entry. The layout of the code differs by codec; width, height, profile and level matter
// only for MPEG-2.
uint32_t VpuConvertAspectRatio(int codec, int aspect, int width, int height, int profile, int level) {
    uint32_t code = (uint32_t)aspect;
    switch (codec) {
    case VPU_CODEC_MPEG4:
    case VPU_CODEC_DIVX3:
    case VPU_CODEC_DIVX4:
    case VPU_CODEC_DIVX56:
    case VPU_CODEC_XVID: {
        static const int kPar[][2] = {{1, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
        // Low nibble 15 means an explicit ratio, width in bits 4..11 and height in bits 12..19:
        // 0xB0CF is 12 over 11, or 71493.
        if ((code & 0xF) == 15) return ratio((code >> 4) & 0xFF, (code >> 12) & 0xFF);
        if (code >= 1 && code <= 5) return ratio(kPar[code][0], kPar[code][1]);
        return 65536;
    }
    case VPU_CODEC_H264: {
        static const int kSar[17][2] = {{1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                        {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                        {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
        // A value with anything in the upper half is an explicit width and height pair. Otherwise
        // the low byte is a table index: 14 is 4:3 and gives 87381, while 0, 1 and indices above
        // 16 give 65536.
        if (code >= 0x10000) return ratio(code >> 16, code & 0xFFFF);
        unsigned idc = code & 0xFF;
        return idc >= 2 && idc <= 16 ? ratio(kSar[idc][0], kSar[idc][1]) : 65536;
    }
    case VPU_CODEC_VC1:
    case VPU_CODEC_VC1_AP:
        return ratio(code >> 16, code & 0xFFFF);
    case VPU_CODEC_MPEG2:
        if (profile != 0 || level != 0) {
            static const int kDar[3][2] = {{4, 3}, {16, 9}, {221, 100}};
            if (code < 2 || code > 4 || width == 0) return 65536;
            // These codes give the shape of the whole picture, so it is divided by the picture's
            // own width over height. For 720x576 and code 2, 4:3 becomes 576 * 4 / (720 * 3),
            // which gives 69905.
            return (uint32_t)(uint64_t)((double)height * 65536.0 * kDar[code - 2][0] /
                                        ((double)width * kDar[code - 2][1]));
        } else {
            // The entries are height over width times 10000, which is why the table value goes in
            // as the divisor: code 2 is 10000 over 6735, or 97306.
            static const int kPel[13] = {6735, 7031, 7615, 8055, 8437, 8935, 9157,
                                         9815, 10255, 10695, 10950, 11575, 12015};
            return code >= 2 && code <= 14 ? ratio(10000, kPel[code - 2]) : 65536;
        }
    default:
        return 65536;
    }
}

// Stores the report under the decoded buffer's index and then counts the input bytes it used. A
// negative index does only the counting; one not below frameCount does neither and returns 0. It
// may rewrite consumed and start_phys in the caller's record.
int VpuSaveDecodedFrameInfo(VpuDecContext *ctx, int index, vpu_output_info_rec *rec,
                            VpuFrameBufferDesc *frame) {
    if (index >= ctx->frameCount) return 0;
    if (ctx->consumedOn) {
        uint32_t start = rec->start_phys;
        bool outside = start > ctx->ringEnd || start < ctx->ringPhys;
        // A start address outside the ring cannot be used for counting. Once something has been
        // consumed, the span is taken from the end of the previous one instead.
        if (outside && start != ctx->lastConsumedEnd && ctx->lastConsumedEnd != ctx->ringEnd) {
            rec->consumed = VpuComputeValidSizeInRingBuf(ctx->lastConsumedEnd, rec->end_phys, ctx->ringPhys,
                                                         ctx->ringEnd) - 1;
            rec->start_phys = ctx->lastConsumedEnd;
        }
    }
    if (index >= 0) {
        VpuDecodedFrameInfo &d = ctx->decoded[index];
        d.picType = rec->pic_type;
        d.picTypeExt = rec->pic_type_ext;
        d.moreInChunk = ctx->moreInChunk;
        d.consumed = rec->consumed;
        d.fieldType = VpuConvertFieldType(ctx->codec, rec);
        d.decInfo = rec->dec_info;
        d.width = rec->dec_width;
        d.height = rec->dec_height;
        // The crop values are edges, not margins. An empty or reversed rectangle falls back to the
        // full decoded size, so the differences used for the aspect below come from a sensible
        // rectangle.
        bool crop = (rec->crop_right != 0 || rec->crop_bottom != 0) && rec->crop_left < rec->crop_right &&
                    rec->crop_top < rec->crop_bottom;
        d.cropLeft = crop ? rec->crop_left : 0;
        d.cropTop = crop ? rec->crop_top : 0;
        d.cropRight = crop ? rec->crop_right : d.width;
        d.cropBottom = crop ? rec->crop_bottom : d.height;
        d.sampleAspect = VpuConvertAspectRatio(ctx->codec, rec->aspect, d.cropRight - d.cropLeft,
                                               d.cropBottom - d.cropTop, ctx->profile, ctx->level);
        // A picture larger than the sequence size sets sizeChanged and returns before its bytes
        // are counted. VpuResolutionChangeProcess later copies the input from lastConsumedEnd on.
        if (d.width > ctx->seqWidth || d.height > ctx->seqHeight) {
            ctx->sizeChanged = 1;
            return 1;
        }
    }
    ctx->consumedFrame = frame;
    VpuAccumulateConsumedBytes(ctx, rec->consumed, 2, rec->start_phys, rec->end_phys);
    return 1;
}

// Fills the output from the record saved at decode time, not from the current report, which may
// describe another picture. out->extra points to the one ctx->extra, so the next call overwrites
// what an earlier output refers to.
int VpuLoadDispFrameInfo(VpuDecContext *ctx, int index, VpuDecOutputFrame *out) {
    if (index >= ctx->frameCount || index < 0) return 0;
    const VpuDecodedFrameInfo &d = ctx->decoded[index];
    out->picType = VpuConvertPicType(ctx->codec, d.picType, d.picTypeExt);
    out->fieldType = d.fieldType;
    out->decInfo = d.decInfo;
    out->extra = &ctx->extra;
    ctx->extra = VpuFrameExtra{d.width, d.height, d.cropLeft, d.cropTop, d.cropRight, d.cropBottom, d.sampleAspect};
    return 1;
}

// Returns 1 with the result in *bits, or 0 when the report failed or a buffer index was not found.
// After a failed report *bits is not written, so test the return value first.
int VpuGetOutput(vpu_handle instance, VpuDecContext *ctx, unsigned int *bits, int skipMode,
                 int *gotOutput, int chunkSize, int *consumedFrame) {
    *consumedFrame = 0;
    vpu_output_info_rec rec{};
    int ret = vpu_DecGetOutputInfo(instance, &rec);
    int disp = rec.disp_idx, dec = rec.dec_idx, status = rec.status;
    // A display index beyond the registered buffers is treated as no output. The -4 for dec keeps
    // it clear of the -1 and -2 tests further down.
    if (disp >= ctx->frameCount) {
        status = kStatusNothing;
        dec = -4;
        disp = -3;
    }
    // For VP8 two -1 indices are split by status. Non-zero keeps disp at -1 and ends as end of
    // stream; zero becomes no show with the no-frame bit. Setting status to 1 afterwards keeps
    // both away from the "nothing" branch.
    if (ctx->codec == VPU_CODEC_VP8 && dec == -1 && disp == -1) {
        if (status) dec = -2;
        else disp = -3;
        status = 1;
    }
    ctx->moreInChunk = rec.more_in_chunk;
    if (rec.more_in_chunk) ctx->moreInChunkLatch = 1;
    *gotOutput = 1;
    if (ret != 0) return 0;
    ctx->gotReport = 1;
    int r = 1;
    unsigned int result = 0;
    bool dropped = false;

    if (status & kStatusNothing) {
        result = VPU_DEC_BUF_NO_SHOW;
        *gotOutput = 0;
    } else {
        // For JPEG the context's jpegTarget replaces both indices, so the picture just decoded is
        // also the one shown.
        if (ctx->codec == VPU_CODEC_JPEG && dec >= 0) disp = dec = ctx->jpegTarget;
        if (dec != -1 && dec != -2 && dec != -3) {
            VpuFrameBufferDesc *f;
            r = VpuSearchFrameBuf(ctx, dec, &f);
            if (r) {
                // A skipped VC-1 advanced picture leaves no record, and its buffer state stays as
                // it was. VpuDecClearOperationEOStoDEC allows for this by clearing free buffers
                // too.
                bool skipped = ctx->codec == VPU_CODEC_VC1_AP &&
                               VpuConvertPicType(ctx->codec, rec.pic_type, rec.pic_type_ext) == VPU_PIC_SKIP;
                if (!skipped) {
                    VpuSaveDecodedFrameInfo(ctx, dec, &rec, f);
                    *consumedFrame = 1;
                    // Only a free buffer moves to decoded. One still marked out keeps that state,
                    // which the display test below relies on.
                    if (ctx->dispState[dec] == VPU_DISP_FREE) ctx->dispState[dec] = VPU_DISP_DECODED;
                }
            }
            if (ctx->keyWait && ctx->firstDecoded < 1) ctx->firstDecoded = 1;
        }
        // A display index whose buffer is not in the decoded state has no new picture to show, so
        // the driver's flag is given back at once. VC-1 advanced goes on to show it; for the other
        // codecs it ends as dropped.
        if (disp >= 0 && disp < ctx->frameCount && ctx->dispState[disp] != VPU_DISP_DECODED) {
            vpu_DecClrDispFlag(instance, disp);
            if (ctx->codec != VPU_CODEC_VC1_AP) {
                disp = -3;
                dropped = true;
            }
        }
        // End of stream jumps over the state choice below, so the state must be set here.
        if (disp == -1) {
            result = VPU_DEC_BUF_EOS;
            ctx->state = VPU_DEC_STATE_EOS;
            goto done;
        }
        if (disp < 0) {  // -2, -3, and anything below, which the device never gives
            result = VPU_DEC_BUF_NO_SHOW;
        } else {
            result = VPU_DEC_BUF_SHOW;
            VpuFrameBufferDesc *f;
            r = VpuSearchFrameBuf(ctx, disp, &f);
            if (r) {
                ctx->out.frame = f;
                VpuLoadDispFrameInfo(ctx, disp, &ctx->out);
                int p = ctx->out.picType;
                bool bBeforeRef = false;
                if (reference_type(p)) {
                    ctx->refShown = 1;
                } else if (p == VPU_PIC_B && !ctx->refShown) {
                    bBeforeRef = true;
                    // B pictures before any reference are marked damaged. The fifth is still
                    // marked, but sets refShown so that the count ends; later ones stay damaged as
                    // long as keyShown is 0.
                    if (++ctx->bBeforeRef >= 5) {
                        ctx->refShown = 1;
                        ctx->bBeforeRef = 0;
                    }
                }
                if (ctx->info.interlace == 1 && reference_type(p)) ctx->keyShown = 1;
                if (ctx->info.interlace == 0 && key_type(p)) ctx->keyShown = 1;
                if (bBeforeRef || (!key_type(p) && !ctx->keyShown)) result = VPU_DEC_BUF_SHOW_DAMAGED;
                if (ctx->dispState[disp] == VPU_DISP_OUT) result = VPU_DEC_BUF_REPEAT;
                ctx->dispState[disp] = VPU_DISP_OUT;
                // The repeat tests come last so that they override show and damaged. A repeat also
                // leaves the state at DEC rather than OUTOK.
                if (ctx->lastOut == f) result = VPU_DEC_BUF_REPEAT;
                ctx->lastOut = f;
            }
        }
    }

    if (result == VPU_DEC_BUF_SHOW || result == VPU_DEC_BUF_SHOW_DAMAGED) {
        ctx->state = VPU_DEC_STATE_OUTOK;
        if (nVpuLogLevel & VPU_LOG_DUMP_YUV) dump_picture(ctx, ctx->out.frame);
        // A shown picture with dec at -2 means this input gave no picture of its own, so a skip is
        // added beside the shown one.
        if (skipMode != 0 && dec == -2 && ctx->decoded[disp].moreInChunk != 1)
            report_skip(ctx, &result, VPU_DEC_BUF_SKIPPED, &rec, consumedFrame);
    } else if (result == VPU_DEC_BUF_EOS) {
        ctx->state = VPU_DEC_STATE_EOS;
    } else {
        ctx->state = VPU_DEC_STATE_DEC;
        if (ctx->keyWait && !ctx->firstDecoded && dec == -2 && disp < 0) result = VPU_DEC_BUF_DROPPED;
        if (skipMode != 0 && dec == -2 && (disp == -3 || disp == -2))
            report_skip(ctx, &result, VPU_DEC_BUF_DROPPED, &rec, consumedFrame);
        // Placed last so that a picture refused above is reported as dropped whatever the earlier
        // tests chose.
        if (dropped) result = VPU_DEC_BUF_DROPPED;
    }

done:
    // Skips held back by fieldSkip are released one per call, and only along with a shown, damaged
    // or dropped result.
    if (ctx->fieldSkip && ctx->pendingSkips > 0 &&
        (result == VPU_DEC_BUF_SHOW || result == VPU_DEC_BUF_SHOW_DAMAGED || result == VPU_DEC_BUF_DROPPED)) {
        result |= VPU_DEC_BUF_SKIPPED;
        --ctx->pendingSkips;
    }
    // Runs after the label, so end of stream carries the no-frame bit as well when dec is -1.
    if (dec == -1) result |= VPU_DEC_BUF_NO_FRAME;
    (void)chunkSize;
    *bits = result;
    return r;
}

int VpuBitFlush(VpuDecContext *ctx) {
    // In file play the driver flush is made only for H.264 and MPEG-2; the other codecs report
    // success without a call.
    if (ctx->filePlay && ctx->codec != VPU_CODEC_H264 && ctx->codec != VPU_CODEC_MPEG2) return 1;
    return vpu_DecBitBufferFlush(ctx->handle) == 0;
}

// Before decoding starts this only flushes the bit buffer. Later it also resets the output
// bookkeeping and leaves the state at EOS. It is refused in OUTOK.
extern "C" int VPU_DecFlushAll(VpuDecHandle handle) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    VpuDecContext *ctx = handle;
    switch (ctx->state) {
    case VPU_DEC_STATE_OPEN:
    case VPU_DEC_STATE_INIT_OK:
    case VPU_DEC_STATE_REGFRAME:
        return VpuBitFlush(ctx) ? VPU_DEC_OK : VPU_DEC_ERR_FAILURE;
    case VPU_DEC_STATE_OUTOK:
        return VPU_DEC_ERR_FAILURE;
    case VPU_DEC_STATE_DEAD:
        return VPU_DEC_OK;
    case VPU_DEC_STATE_DEC:
    case VPU_DEC_STATE_STARTFRAME:
    case VPU_DEC_STATE_EOS:
        break;
    default:
        return VPU_DEC_ERR_FAILURE;
    }
    if (ctx->codec == VPU_CODEC_JPEG) {
        ctx->jpegTarget = 0;
    } else {
        // Without a single report there is nothing to undo, so the state and counters stay as they
        // are.
        if (!ctx->gotReport) return VPU_DEC_OK;
        if (ctx->state == VPU_DEC_STATE_STARTFRAME && ctx->flushDrain) {
            // A started frame must finish before the flush. If the first wait fails, an update of
            // size zero tells the driver that no more data comes, and a second wait follows, so
            // the call can block for about 400 ms.
            if (vpu_WaitForInt(kFlushWaitMs) != 0) {
                if (vpu_DecUpdateBitstreamBuffer(ctx->handle, 0) != 0) return VPU_DEC_ERR_TIMEOUT;
                if (vpu_WaitForInt(kFlushWaitMs) != 0) return VPU_DEC_ERR_TIMEOUT;
            }
            vpu_output_info_rec rec{};
            if (vpu_DecGetOutputInfo(ctx->handle, &rec) != 0) return VPU_DEC_ERR_FAILURE;
            // The finished frame's report is collected and its picture thrown away: the driver
            // flag is cleared and the buffer marked free together, so that the two agree.
            if (!(rec.status & kStatusNothing) && rec.disp_idx >= 0) {
                if (vpu_DecClrDispFlag(ctx->handle, rec.disp_idx) != 0) return VPU_DEC_ERR_FAILURE;
                if (rec.disp_idx < ctx->frameCount) ctx->dispState[rec.disp_idx] = VPU_DISP_FREE;
            }
        }
        if (!VpuBitFlush(ctx)) return VPU_DEC_ERR_FAILURE;
    }
    ctx->state = VPU_DEC_STATE_EOS;
    ctx->refShown = ctx->bBeforeRef = ctx->keyShown = ctx->firstDecoded = 0;
    ctx->resend = ctx->resendChunk = ctx->resendSkip = 0;
    ctx->pendingSkips = 0;
    // The decoder stays open, so header lengths still pending are kept.
    reset_consumed(ctx, false);
    return VPU_DEC_OK;
}

// Gives back pictures that were decoded but never shown. Buffers marked out are left alone.
int VpuDecClearOperationEOStoDEC(VpuDecContext *ctx) {
    for (int i = 0; i < ctx->frameCount; ++i) {
        if (ctx->dispState[i] == VPU_DISP_DECODED) {
            vpu_DecClrDispFlag(ctx->handle, i);
            ctx->dispState[i] = VPU_DISP_FREE;
        } else if (ctx->codec == VPU_CODEC_VC1_AP && ctx->dispState[i] == VPU_DISP_FREE) {
            vpu_DecClrDispFlag(ctx->handle, i);
        }
    }
    return VpuBitFlush(ctx);
}

// Copies the bytes from start up to, not including, end and returns their number; equal addresses
// copy nothing. dst must have room for all of them.
int VpuCopyValidSizeInRingBuf(unsigned char *dst, const VpuDecContext *ctx, uint32_t start,
                              uint32_t end, uint32_t ringStart, uint32_t ringEnd) {
    if (end >= start) {
        memcpy(dst, VpuRingVirt(ctx, start), end - start);
        return (int)(end - start);
    }
    // The data wraps. In a ring from 0x1000 to 0x2000, start 0x1F00 and end 0x1080 give 0x100
    // bytes up to the ring's end and 0x80 from its start, 384 in all.
    uint32_t first = ringEnd - start, second = end - ringStart;
    memcpy(dst, VpuRingVirt(ctx, start), first);
    memcpy(dst + first, VpuRingVirt(ctx, ringStart), second);
    return (int)(first + second);
}

void VpuResolutionChangeResetGlobalVariables(VpuDecContext *ctx) {
    memset(ctx->frames, 0, sizeof ctx->frames);
    memset(ctx->decoded, 0, sizeof ctx->decoded);
    memset(ctx->dispState, 0, sizeof ctx->dispState);
    // The new frames take the old ones' slots: a mark left on a slot would
    // take the first picture of the new size for a repeat.
    ctx->lastOut = nullptr;
    ctx->refShown = ctx->bBeforeRef = ctx->keyShown = ctx->firstDecoded = 0;
    ctx->resend = ctx->resendChunk = ctx->resendSkip = 0;
    ctx->seqChunk = 1;
    ctx->seqChunkSize = ctx->eosWritten = ctx->moreInChunk = ctx->moreInChunkLatch = 0;
    ctx->gotReport = ctx->fieldSkip = ctx->pendingSkips = ctx->jpegTarget = 0;
    reset_consumed(ctx, true);
}

// Reopens the decoder and feeds it the unread input again. Returns 1 on success, 0 when there is
// nothing to copy or no memory, with the old decoder still open, and -1 when it fails after the
// old one was closed.
int VpuResolutionChangeProcess(VpuDecHandle handle, VpuDecContext *ctx) {
    uint32_t rd = 0, wr = 0, freeBytes = 0;
    vpu_DecGetBitstreamBuffer(ctx->handle, &rd, &wr, &freeBytes);
    int n = VpuComputeValidSizeInRingBuf(ctx->lastConsumedEnd, wr, ctx->ringPhys, ctx->ringEnd) - 1;
    if (n <= 0) return 0;
    free(ctx->copyBuf);
    ctx->copyLen = 0;
    ctx->copyBuf = static_cast<unsigned char *>(malloc((size_t)n));
    if (!ctx->copyBuf) return 0;
    // The first unread byte: the ring's start while nothing was consumed yet.
    uint32_t from = ctx->lastConsumedEnd == ctx->ringEnd ? ctx->ringPhys : ctx->lastConsumedEnd;
    // The copy has to be made before the close, since VpuSeqInit gets its input from copyBuf.
    ctx->copyLen = VpuCopyValidSizeInRingBuf(ctx->copyBuf, ctx, from, wr, ctx->ringPhys, ctx->ringEnd);

    vpu_DecClose(ctx->handle);
    vpu_handle fresh = 0;
    if (vpu_DecOpen(&fresh, &ctx->openRec) != 0) return -1;
    ctx->handle = fresh;
    // Reset before VpuSeqInit, or the new sequence would start with the old counters and buffer
    // states.
    VpuResolutionChangeResetGlobalVariables(ctx);

    VpuDecInput in{};
    in.data = ctx->copyBuf;
    in.length = ctx->copyLen;
    in.codecDataLength = -1;
    unsigned int bits = 0;
    int stepOk = 1;
    (void)handle;
    return VpuSeqInit(ctx->handle, ctx, &in, &bits, &stepOk) ? 1 : -1;
}
