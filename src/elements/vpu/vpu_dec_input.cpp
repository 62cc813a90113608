// VPU wrapper, decoder input side: the log level and dumps, ring filling,
// the sequence search, frame starts, consumed-input accounting and the stall
// check.
#include <string.h>

#include "platform/device.h"
#include "platform/tkse.h"
#include "vpu_dec_context.h"

// Feeds compressed input to the VPU and drives it from the sequence search to finished frames.
// VpuSeqInit writes headers and payload until the stream parameters are found; after that
// VpuDecBuf stores input, starts a frame, waits for it and collects the output through
// VpuGetOutput. Both write through VpuFillData, which either appends to the ring or, in file-play
// mode, places one chunk at the buffer start. The context's state decides which part of a step
// runs, and VpuCheckDeadLoop uses it to tell progress from a stall. The variables below are shared
// by all decoders, so stall counts and the end-of-stream flag are not kept per instance.
int nVpuLogLevel = 0;
int eos_flag = 0;
int skipframeMode = 0;
FILE *fpBitstream = nullptr;
FILE *fpYUV = nullptr;
int cnt = 0;
int total_init_size = 0, total_init_loop = 0, total_dec_size = 0, total_dec_loop = 0, total_null_loop = 0;

namespace {

constexpr int kBusyPolls = 1000;
constexpr int kBusySleepMs = 2;
// Stall limits for VpuCheckDeadLoop: sizes are in bytes (200 MiB while decoding, 2.75 MiB during
// the sequence search), loops are in calls.
constexpr int kDecSizeLimit = 0xC800000;
constexpr int kInitSizeLimit = 0x2C0000;
constexpr int kInitLoopLimit = 500;
constexpr int kNullLoopLimit = 500000;
constexpr int kFileInitLoopLimit = 200;
constexpr uint32_t kHalfRing = VPU_DEC_RING_SIZE / 2;

bool ivf_codec(int codec) { return codec == VPU_CODEC_VP8 || codec == VPU_CODEC_DIVX3; }
bool framed_codec(int codec) {
    return codec == VPU_CODEC_VC1 || codec == VPU_CODEC_VC1_AP || ivf_codec(codec);
}

// The frame header in front of an input, or 0 bytes.
int frame_header(const VpuDecContext *ctx, const VpuDecInput *in, unsigned char *hdr) {
    // Until headerSent is set, the sequence header covers the first frame as well. An empty input
    // gets no header, so the end marker adds no stray bytes to the stream.
    if (!ctx->headerSent || in->length == 0) return 0;
    switch (ctx->codec) {
    case VPU_CODEC_VC1: return VC1CreateRCVFrameHeader(hdr, in->length);
    case VPU_CODEC_VC1_AP: return VC1CreateNalFrameHeader(hdr, in->data, in->length);
    case VPU_CODEC_VP8: return VP8CreateFrameHeader(hdr, in->length);
    case VPU_CODEC_DIVX3: return DIV3CreateFrameHeader(hdr, in->length);
    default: return 0;
    }
}

// total_null_loop is left alone here; VpuCheckDeadLoop clears it separately when the state shows
// progress.
void reset_stall_counters() { total_init_size = total_init_loop = total_dec_size = total_dec_loop = 0; }

// The end of the stream after a stall: the marker ends it, anything else
// fails the step.
void stall_outcome(VpuDecContext *ctx, const VpuDecInput *in, unsigned int *bits, int *stepOk) {
    // The marker is a non-null pointer with length 0; a null pointer means no input and fails the
    // step.
    if (in->data && in->length == 0) {
        *bits = VPU_DEC_BUF_EOS;
        ctx->state = VPU_DEC_STATE_EOS;
    } else {
        *stepOk = 0;
    }
}

}  // namespace

void VpuLogLevelParse(void) {
    nVpuLogLevel = 0;
    FILE *f = dev_fopen("/etc/vpu_log_level", "r");
    if (!f) return;
    int c = fgetc(f);
    // Only the first character counts, and anything but a digit gives 0. The level is tested as a
    // bit mask, so "6" turns on both dumps (2 and 4).
    if (c != EOF) nVpuLogLevel = (c >= '0' && c <= '9') ? c - '0' : 0;
    fclose(f);
}

void WrapperFileDumpBitstrem(FILE **file, const unsigned char *data, int length) {
    if (length <= 0 || !data) return;
    // The file is opened on first use and stays open through the caller's pointer, so later calls
    // append.
    if (!*file) *file = dev_fopen("/sdc/temp_wrapper.bit", "wb");
    if (!*file) return;
    fwrite(data, 1, (size_t)length, *file);
    fflush(*file);
}

void WrapperFileDumpYUV(FILE **file, const unsigned char *y, const unsigned char *cb,
                        const unsigned char *cr, int lumaSize, int quarterSize, int jpegFormat) {
    static const int kChromaFactor[] = {1, 2, 2, 4, 0};
    if (cnt >= 1000) return;
    if (!*file) *file = dev_fopen("/sdc/temp_wrapper.yuv", "wb");
    if (!*file) return;
    // Scales a quarter of the luma size to the real chroma plane. For 640x480, quarterSize is
    // 76800, and format 3 writes 76800 * 4 = 307200 bytes per plane. Format 4 writes no chroma,
    // and an unknown format counts as factor 1.
    int m = jpegFormat >= 0 && jpegFormat <= 4 ? kChromaFactor[jpegFormat] : 1;
    if (y) fwrite(y, 1, (size_t)lumaSize, *file);
    if (cb) fwrite(cb, 1, (size_t)quarterSize * m, *file);
    if (cr) fwrite(cr, 1, (size_t)quarterSize * m, *file);
    fflush(*file);
    ++cnt;
}

// Both ends are inclusive, so start == end counts as 1 byte. With a ring from 0 to 100, start 90
// and end 9 give (100 - 90) + (9 - 0) + 1 = 20: ten bytes before the wrap and ten after it.
int VpuComputeValidSizeInRingBuf(uint32_t start, uint32_t end, uint32_t ringStart, uint32_t ringEnd) {
    if (end >= start) return (int)(end - start + 1);
    return (int)((ringEnd - start) + (end - ringStart) + 1);
}

int VpuBitsBufIsEnough(vpu_handle instance, int bytes) {
    uint32_t rd = 0, wr = 0, freeBytes = 0;
    vpu_DecGetBitstreamBuffer(instance, &rd, &wr, &freeBytes);
    return bytes >= 0 && freeBytes >= (uint32_t)bytes;
}

void VpuBitsBufValidDataLength(vpu_handle instance, VpuDecContext *ctx, uint32_t *writeOffset,
                               uint32_t *freeBytes) {
    uint32_t rd = 0, wr = 0;
    *freeBytes = 0;
    // Despite the name, this yields the free space. Callers subtract it from VPU_DEC_RING_SIZE to
    // get the buffered amount.
    vpu_DecGetBitstreamBuffer(instance, &rd, &wr, freeBytes);
    *writeOffset = wr - ctx->ringPhys;
}

int VpuFillData(vpu_handle instance, VpuDecContext *ctx, const unsigned char *data, int length,
                int forced, int offset) {
    if (!data) return 1;
    // The end of the stream is signalled once: further empty inputs are accepted without another
    // update, and the first real data clears the flag again.
    if (eos_flag == 1) {
        if (length == 0) return 1;
        eos_flag = 0;
    }
    uint32_t rd = 0, wr = 0, freeBytes = 0;
    vpu_DecGetBitstreamBuffer(instance, &rd, &wr, &freeBytes);
    // Only an unforced call checks the room; with forced set, the caller must have done so.
    if (!forced && freeBytes < (uint32_t)length) return 0;
    int last;
    if (ctx->filePlay) {
        // File-play mode ignores the write pointer: the header goes to offset 0 and the payload
        // right behind it.
        if (length > 0) vpu_phy_memcpy(ctx->ringVirt + offset, data, length);
        last = length;
    } else if ((uint64_t)wr + (uint32_t)length > ctx->ringEnd) {
        // Splits a write that crosses the ring end. With 100 bytes left and length 300, the first
        // 100 are copied and reported, then the write pointer is read again because the update
        // moved it, and 200 remain. At least one byte remains here, so a split write can't be
        // mistaken for the end marker.
        int first = (int)(ctx->ringEnd - wr);
        vpu_phy_memcpy(VpuRingVirt(ctx, wr), data, first);
        vpu_DecUpdateBitstreamBuffer(instance, first);
        vpu_DecGetBitstreamBuffer(instance, &rd, &wr, &freeBytes);
        last = length - first;
        vpu_phy_memcpy(VpuRingVirt(ctx, wr), data + first, last);
    } else {
        if (length > 0) vpu_phy_memcpy(VpuRingVirt(ctx, wr), data, length);
        last = length;
    }
    // An update of 0 bytes tells the VPU library that the stream has ended, which is why an empty
    // input still gets this far.
    vpu_DecUpdateBitstreamBuffer(instance, last);
    eos_flag = ctx->eosWritten = last == 0;
    if (nVpuLogLevel & VPU_LOG_DUMP_BITSTREAM) WrapperFileDumpBitstrem(&fpBitstream, data, length);
    return 1;
}

void VpuAccumulateConsumedBytes(VpuDecContext *ctx, int bytes, int mode, uint32_t frameStart,
                                uint32_t frameEnd) {
    if (!ctx->consumedOn) return;
    switch (mode) {
    case 0:
        // The first header size is kept until a decoded frame uses it up; later ones do not
        // replace it.
        if (!ctx->pendingHeader) ctx->pendingHeader = bytes;
        break;
    case 1:
        if (!ctx->pendingFrameHeader) ctx->pendingFrameHeader = bytes;
        break;
    default:
        // The offset grows by the gap between the previous frame's end and this one's start. The
        // size function counts both ends, hence the -1. With a previous end of 1000, a start of
        // 1040 and a 24-byte pending header, the gap is 40 and the offset grows by 16, since the
        // caller never supplied the header bytes.
        ctx->consumedOffset +=
            VpuComputeValidSizeInRingBuf(ctx->lastConsumedEnd, frameStart, ctx->ringPhys, ctx->ringEnd) - 1;
        if (ctx->pendingHeader) {
            ctx->consumedOffset -= ctx->pendingHeader;
            ctx->pendingHeader = 0;
        }
        ctx->consumedLength += bytes - ctx->pendingFrameHeader;
        ctx->consumedTotal = ctx->consumedLength + ctx->consumedOffset;
        ctx->lastConsumedEnd = frameEnd;
        break;
    }
    // Resets all three totals together well before a signed 32-bit overflow, so offset and length
    // still add up to the total.
    if (ctx->consumedTotal > 1000000000) ctx->consumedOffset = ctx->consumedLength = ctx->consumedTotal = 0;
}

// Polls up to 1000 times with a 2 ms sleep, about two seconds, and returns 0 if the VPU is still
// busy then.
int VpuWaitBusy(void) {
    for (int i = 0; i < kBusyPolls; ++i) {
        if (!vpu_IsBusy()) return 1;
        tkse_slp_tsk(kBusySleepMs);
    }
    return 0;
}

int VpuSeqInit(vpu_handle instance, VpuDecContext *ctx, const VpuDecInput *in, unsigned int *bits,
               int *stepOk) {
    *stepOk = 1;
    *bits = 0;
    unsigned char hdr[VPU_MAX_HEADER + 44];
    const unsigned char *header = hdr;
    int hdrLen = 0;
    bool seqHeader = !ctx->headerSent;
    int cdl = in->codecDataLength;
    if (framed_codec(ctx->codec) && ctx->headerSent && !in->data) return 0;
    if (seqHeader) {
        bool none = ivf_codec(ctx->codec) ? cdl == -1 : (cdl == 0 || cdl == -1);
        if (!none) {
            switch (ctx->codec) {
            case VPU_CODEC_VC1:
                if (!in->codecData || cdl < 4) break;  // needs the first 4 bytes of the codec data
                hdrLen = VC1CreateRCVSeqHeader(hdr, in->codecData, ctx->picWidth, ctx->picHeight, in->length);
                break;
            case VPU_CODEC_VC1_AP:
                if (!in->data || in->length < 4) return 0;
                hdrLen = in->codecData ? VC1CreateNALSeqHeader(hdr, in->codecData, cdl, in->data, in->length) : 0;
                break;
            case VPU_CODEC_VP8:
                hdrLen = VP8CreateSeqHeader(hdr, ctx->picWidth, ctx->picHeight, in->length);
                break;
            case VPU_CODEC_DIVX3:
                hdrLen = DIV3CreateSeqHeader(hdr, ctx->picWidth, ctx->picHeight, in->length);
                break;
            default:  // the codec data itself
                if (in->codecData && cdl > 0) {
                    header = in->codecData;
                    hdrLen = cdl;
                }
                break;
            }
        }
    } else {
        hdrLen = frame_header(ctx, in, hdr);
    }

    int n = in->length + hdrLen;
    uint32_t writeOffset = 0, freeBytes = 0;
    VpuBitsBufValidDataLength(instance, ctx, &writeOffset, &freeBytes);
    if (freeBytes < (uint32_t)n && (freeBytes >= VPU_MIN_BUFFERED || writeOffset >= kHalfRing)) {
        *stepOk = 0;
        return 0;
    }
    if (hdrLen > 0) {
        VpuFillData(instance, ctx, header, hdrLen, 1, 0);
        VpuAccumulateConsumedBytes(ctx, hdrLen, ctx->headerSent ? 1 : 0, 0, 0);
        if (seqHeader && (cdl != 0 || ivf_codec(ctx->codec))) ctx->headerSent = 1;
    }
    VpuFillData(instance, ctx, in->data, in->length, 1, hdrLen);

    if (ctx->filePlay) {
        ctx->seqChunkSize = n;
    } else {
        VpuBitsBufValidDataLength(instance, ctx, &writeOffset, &freeBytes);
        if (VPU_DEC_RING_SIZE - freeBytes < VPU_MIN_BUFFERED) {
            *bits = VPU_DEC_BUF_INPUT_TAKEN;
            return 0;
        }
    }

    vpu_init_info_rec info{};
    vpu_DecSetEscSeqInit(instance, 1);
    int r = vpu_DecGetInitialInfo(instance, &info);
    vpu_DecSetEscSeqInit(instance, 0);
    if (r == VPU_INIT_UNSUPPORTED) {  // no later input can help
        *bits = VPU_DEC_BUF_INPUT_TAKEN;
        *stepOk = 0;
        return -1;
    }
    if (r != 0) {
        *bits = VPU_DEC_BUF_INPUT_TAKEN;
        if (ctx->filePlay) ctx->headerSent = 0;
        return 0;
    }

    *bits = VPU_DEC_BUF_INIT_DONE | VPU_DEC_BUF_INPUT_TAKEN;
    ctx->state = VPU_DEC_STATE_INIT_OK;
    VpuDecStreamInfo &s = ctx->info;
    s = VpuDecStreamInfo{};
    s.picWidth = info.width;
    s.picHeight = info.height;
    s.frameRateNum = info.fr_num;
    s.frameRateDen = info.fr_den;
    s.minFrameCount = info.min_frames;
    s.interlace = info.interlace;
    if (ctx->codec == VPU_CODEC_JPEG) s.jpegSourceFormat = info.jpeg_src_format;
    bool crop = (info.crop_right != 0 || info.crop_bottom != 0) && info.crop_right > info.crop_left &&
                info.crop_bottom > info.crop_top;
    if (crop) {
        s.cropLeft = info.crop_left;
        s.cropTop = info.crop_top;
        s.cropRight = info.crop_right;
        s.cropBottom = info.crop_bottom;
    } else {
        s.cropRight = info.width;
        s.cropBottom = info.height;
    }
    s.reserved12 = -1;
    s.addressAlign = ctx->mapType != VPU_MAP_LINEAR ? 4096 : 1;
    ctx->profile = info.profile;
    ctx->level = info.level;
    s.sampleAspect = VpuConvertAspectRatio(ctx->codec, info.aspect, s.cropRight - s.cropLeft,
                                           s.cropBottom - s.cropTop, info.profile, info.level);
    ctx->seqWidth = info.width;
    ctx->seqHeight = info.height;
    if (ctx->filePlay && ctx->codec == VPU_CODEC_H264 && info.interlace) ctx->fieldSkip = 1;
    return 1;
}

int VpuDecBuf(VpuDecHandle handle, VpuDecContext *ctx, const VpuDecInput *in, unsigned int *bits,
              int *stepOk, int *gotOutput) {
    vpu_handle inst = ctx->handle;
    *bits = 0;
    *stepOk = 1;
    *gotOutput = 0;
    int taken = 1;
    int chunk = 0, skip = 0;
    int consumedFrame = 0;
    unsigned char hdr[VPU_MAX_HEADER];
    int hdrLen = framed_codec(ctx->codec) ? frame_header(ctx, in, hdr) : 0;
    if (ctx->codec == VPU_CODEC_JPEG) {
        int index;
        if (!VpuSearchFreeFrameBuf(ctx, &index)) {
            *bits = VPU_DEC_BUF_NO_FRAME | VPU_DEC_BUF_NO_SHOW;
            return 1;
        }
        ctx->jpegTarget = index;
    }
    int n = in->length + hdrLen;

    if (!ctx->filePlay) {
        if (VpuBitsBufIsEnough(inst, n)) {
            if (hdrLen > 0) {
                VpuFillData(inst, ctx, hdr, hdrLen, 1, 0);
                VpuAccumulateConsumedBytes(ctx, hdrLen, 0, 0, 0);
            }
            VpuFillData(inst, ctx, in->data, in->length, 1, 0);
        } else {
            taken = 0;
        }
    } else {
        taken = 0;
    }

    if (ctx->state == VPU_DEC_STATE_DEC) {
        if (!ctx->filePlay) {
            uint32_t writeOffset = 0, freeBytes = 0;
            VpuBitsBufValidDataLength(inst, ctx, &writeOffset, &freeBytes);
            uint32_t buffered = VPU_DEC_RING_SIZE - freeBytes;
            if ((buffered < VPU_MIN_BUFFERED && !ctx->eosWritten) ||
                (buffered < ctx->bufferDelay && in->length != 0)) {
                *bits = (unsigned)taken;
                return 0;
            }
        }
        vpu_dec_param_rec param{};
        param.key_search = ctx->keySearch;
        param.skip_mode = ctx->skipMode;
        param.skip_count = ctx->skipCount;
        if (ctx->keyWait && !ctx->firstDecoded) {
            param.key_search = 0;
            param.skip_mode = 1;
            param.skip_count = 1;
        }
        if (ctx->filePlay) {
            if (ctx->seqChunk) {
                chunk = ctx->seqChunkSize;
                ctx->seqChunk = 0;
                taken = 0;
            } else if (ctx->resend) {
                chunk = ctx->resendChunk;
                param.skip_mode = ctx->resendSkip;
                taken = 0;
            } else {
                if (hdrLen > 0) VpuFillData(inst, ctx, hdr, hdrLen, 1, 0);
                VpuFillData(inst, ctx, in->data, in->length, 1, hdrLen);
                taken = 1;
                chunk = n;
            }
            if (ctx->info.interlace && !ctx->keyWait) param.skip_mode = 0;
            if (ctx->moreInChunkLatch) param.skip_mode = 0;
            param.chunk_size = chunk;
        }
        if (ctx->codec == VPU_CODEC_JPEG) {
            param.skip_mode = 0;
            vpu_DecGiveCommand(inst, 8, &ctx->drvFrames[ctx->jpegTarget]);
            if (ctx->jpegFile) {
                param.jpeg_phys = ctx->ringPhys;
                param.jpeg_virt = (uint32_t)(uintptr_t)ctx->ringVirt;
            }
        }
        skip = param.skip_mode;
        int r = vpu_DecStartOneFrame(inst, &param);
        if (r == VPU_START_END_OF_STREAM) {
            ctx->state = VPU_DEC_STATE_EOS;
            *bits |= VPU_DEC_BUF_EOS;
            goto tail;
        }
        if (r == VPU_START_NEED_DATA) {
            *bits |= VPU_DEC_BUF_NO_SHOW;
            *gotOutput = 0;
            goto tail;
        }
        if (r != 0) {
            *bits = (unsigned)taken;
            *stepOk = 0;
            return 0;
        }
        ctx->state = VPU_DEC_STATE_STARTFRAME;
        skipframeMode = (ctx->filePlay && skip == 0 && chunk != 0) ? 1 : skip;
    }

    if (!VpuWaitBusy()) {  // the VPU never came back: the decoder is dead
        *bits = (unsigned)taken;
        return -1;
    }
    *stepOk = VpuGetOutput(inst, ctx, bits, skipframeMode, gotOutput, chunk, &consumedFrame);
    if (!ctx->filePlay && !taken && !*gotOutput) *stepOk = 0;

tail:
    if ((*bits & VPU_DEC_BUF_NO_FRAME) || ctx->moreInChunk) {
        ctx->resend = 1;
        ctx->resendChunk = chunk;
        ctx->resendSkip = skip;
    } else {
        ctx->resend = ctx->resendChunk = ctx->resendSkip = 0;
    }
    *bits |= (unsigned)taken;
    if (ctx->consumedOn && consumedFrame) *bits |= VPU_DEC_BUF_CONSUMED_INFO;
    if (ctx->resChangeOn && consumedFrame && ctx->sizeChanged) {
        if (ctx->state == VPU_DEC_STATE_DEC || ctx->state == VPU_DEC_STATE_OUTOK) {
            int r = VpuResolutionChangeProcess(handle, ctx);
            if (r == 1) *bits = (unsigned)taken | VPU_DEC_BUF_RESOLUTION_CHANGED;
            else if (r < 0) return -1;
        }
        ctx->sizeChanged = 0;
    }
    return 1;
}

void VpuCheckDeadLoop(VpuDecContext *ctx, const VpuDecInput *in, unsigned int *bits, int *stepOk) {
    int b = 0, i = 0;
    // Taken input counts with its bytes, and the end marker counts as a call with 0 bytes. Untaken
    // input counts as a call only if there was data.
    if (*bits & VPU_DEC_BUF_INPUT_TAKEN) {
        b = in->length;
        i = in->length > 0 || (in->length == 0 && in->data);
    } else {
        i = in->data != nullptr;
    }
    ++total_null_loop;
    switch (ctx->state) {
    case VPU_DEC_STATE_OPEN:
        total_init_size += b;
        total_init_loop += i;
        break;
    case VPU_DEC_STATE_DEC:
    case VPU_DEC_STATE_STARTFRAME:
        total_dec_size += b;
        total_dec_loop += i;
        break;
    default:
        // Reaching any other state is progress, so all counting starts over.
        reset_stall_counters();
        total_null_loop = 0;
        return;
    }
    bool failed = false;
    // Too many bytes while decoding fails outright, even on the end marker; the other limits go
    // through stall_outcome, where the marker ends the stream normally.
    if (total_dec_size > kDecSizeLimit) {
        failed = true;
    } else if (total_init_size > kInitSizeLimit || total_init_loop > kInitLoopLimit ||
               total_null_loop > kNullLoopLimit) {
        stall_outcome(ctx, in, bits, stepOk);
        failed = !*stepOk;
    }
    if (ctx->filePlay) {
        // File-play mode gives up on the sequence search sooner, at the 201st counted call instead
        // of the 501st. Below that limit, non-empty input is reported as dropped while the state
        // is still OPEN.
        if (total_init_loop > kFileInitLoopLimit) {
            stall_outcome(ctx, in, bits, stepOk);
            failed = failed || !*stepOk;
        } else if (ctx->state == VPU_DEC_STATE_OPEN && in->length != 0) {
            *bits |= VPU_DEC_BUF_DROPPED;
        }
    }
    if (failed) {
        *stepOk = 0;
        reset_stall_counters();
    }
}
