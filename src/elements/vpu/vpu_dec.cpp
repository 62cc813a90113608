// VPU wrapper, decoder interface: the operations in their calling order,
// open and registration, and the dispatch of a decode step by state.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vpu_dec_context.h"

namespace {

// Rounds the record size up to a multiple of 8, so 1001 bytes would give 1008. VPU_DecQueryMem
// reports this value and VPU_DecOpen accepts no other size for block 0.
constexpr int kBlock0Size = (int)((sizeof(VpuDecContext) + VPU_DEC_MEM_ALIGN - 1) & ~(size_t)(VPU_DEC_MEM_ALIGN - 1));

// How a wrapper codec opens in the driver.
struct CodecOpen {
    int format;   // driver numbering
    int reorder;  // -1: the open parameters' flag
    // Separates codecs that share driver format 0: plain MPEG-4 has 0 here, while DivX 4, DivX 5/6
    // and Xvid have their own numbers.
    int mp4Class;
    // Printing does not end the open; it goes on with the values of the row.
    const char *notice;  // printed at open
};

// Indexed directly by VpuCodStd, so the rows must stay in the order of that enum and a new codec
// needs its row at the matching place.
const CodecOpen kCodecs[] = {
    {0, 0, 0, nullptr},                                              // MPEG-4
    {5, 1, 0, "LEVEL: 1 Error: Find DivX3, not supported ! \r\n"},   // DivX 3
    {0, 0, 5, "LEVEL: 1 Error: Find DivX4, not supported ! \r\n"},   // DivX 4
    {0, 0, 1, "LEVEL: 1 Error: Find DivX56, not supported ! \r\n"},  // DivX 5/6
    {0, 0, 2, nullptr},                                              // Xvid
    {1, 0, 0, nullptr},                                              // H.263
    {2, -1, 0, nullptr},                                             // H.264
    {2, -1, 0, nullptr},                                             // H.264, extension word
    {3, 1, 0, nullptr},                                              // VC-1 simple/main
    {3, 1, 0, nullptr},                                              // VC-1 advanced
    {4, 0, 0, nullptr},                                              // MPEG-1/2
    {6, 1, 0, nullptr},
    {7, 0, 0, nullptr},                                              // JPEG
    {8, 1, 0, nullptr},
    {9, 1, 0, nullptr},                                              // VP8
};
constexpr int kCodecCount = (int)(sizeof kCodecs / sizeof kCodecs[0]);

// Codecs whose decoder reports consumed input and follows size changes.
bool consumed_codec(int codec) {
    // VPU_DecOpen stores this answer in both consumedOn and resChangeOn, which
    // VPU_DecGetCapability later reports. VPU_CODEC_H264_EXT is not in the list, although it opens
    // with the same driver format as VPU_CODEC_H264.
    return codec == VPU_CODEC_MPEG4 || codec == VPU_CODEC_DIVX4 || codec == VPU_CODEC_DIVX56 ||
           codec == VPU_CODEC_XVID || codec == VPU_CODEC_H264 || codec == VPU_CODEC_MPEG2;
}

// Zero counts as unaligned, so a block whose address the caller never filled in is refused as
// well.
bool aligned8(uintptr_t a) { return a != 0 && (a & 7) == 0; }
// Keeps the low 32 bits, which is enough because VPU memory lies below 2^31.
uint32_t phys32(const unsigned char *p) { return (uint32_t)(uintptr_t)p; }

// The driver's frame record for descriptor i.
void pack_frame(const VpuDecContext *ctx, const VpuFrameBufferDesc &f, int i, vpu_frame_rec *r) {
    r->stride_y = f.strideY;
    r->stride_c = f.strideC;
    // The index is the descriptor's position in the registered array; VPU_DecOutFrameDisplayed
    // passes the same number to the driver when it gives a frame back.
    r->index = i;
    r->mv_phys = f.physMv;
    if (ctx->mapType == VPU_MAP_LINEAR) {
        r->y_phys = f.physY;
        r->cb_phys = f.physCb;
        r->cr_phys = f.physCr;
        return;
    }
    // Tiled maps squeeze page numbers (address >> 12) into the three address words, so the low 12
    // bits of each base are lost and the bases must be 4096-byte aligned.
    uint32_t l = f.physY, b = f.physCb, l2 = f.physYBottom, b2 = f.physCBottom;
    // The chroma page number is split: its upper 12 bits fill the low bits of the luma word and
    // its lower 8 bits the top of the next. Luma 0x12345000 with chroma 0x2ABCD000 gives
    // 0x123452AB and 0xCD000000; the shift relies on 32-bit wraparound to drop the upper part.
    r->y_phys = (l & ~0xFFFu) + (b >> 20);
    r->cb_phys = (b >> 12) << 24;
    r->cr_phys = 0;
    if (ctx->mapType == VPU_MAP_TILED_FIELD) {
        // The bottom field goes into the bits still free. Continuing the example, bottom luma
        // 0x34567000 and bottom chroma 0x489AB000 turn the second word into 0xCD345674 and make
        // the third 0x89AB0000.
        r->cb_phys += ((l2 >> 12) << 4) + (b2 >> 28);
        r->cr_phys = (b2 >> 12) << 16;
    }
}

// Decode step in states 3 and 4; false when the decoder is dead.
bool frame_step(VpuDecContext *ctx, const VpuDecInput *in, unsigned int *bits, int *stepOk) {
    int gotOutput = 0;
    int r = VpuDecBuf(ctx, ctx, in, bits, stepOk, &gotOutput);
    if (r == -1) return false;
    bool eosMarker = in->data && in->length == 0;
    // More input is requested just when this input was taken, was not the end marker and the step
    // gave no output. With output pending, the caller has to fetch that first.
    if ((*bits & VPU_DEC_BUF_INPUT_TAKEN) && !eosMarker && !gotOutput) *bits |= VPU_DEC_BUF_NEED_INPUT;
    return true;
}

}  // namespace

extern "C" {

int VPU_DecLoad(void) {
    VpuLogLevelParse();
    return vpu_Init() == 0 ? VPU_DEC_OK : VPU_DEC_ERR_FAILURE;
}

int VPU_DecUnLoad(void) {
    vpu_UnInit();
    return VPU_DEC_OK;
}

int VPU_DecGetVersionInfo(VpuDecVersion *version) {
    if (!version) return VPU_DEC_ERR_PARAM;
    vpu_version_rec v{};
    // The caller's record is written after the driver has answered, so it keeps its old contents
    // on failure.
    if (vpu_GetVersionInfo(&v) != 0) return VPU_DEC_ERR_FAILURE;
    *version = VpuDecVersion{v.fw_major, v.fw_minor, v.fw_release, v.fw_code,
                             v.lib_major, v.lib_minor, v.lib_release};
    return VPU_DEC_OK;
}

int VPU_DecGetWrapperVersionInfo(VpuWrapperVersion *version) {
    if (!version) return VPU_DEC_ERR_PARAM;
    version->major = 1;
    version->minor = 0;
    version->release = 28;
    // Points to a string literal, which the caller must not free.
    version->build = "VPUWRAPPER_ARM_LINUX Build on Jan 30 2019 16:55:38";
    return VPU_DEC_OK;
}

int VPU_DecQueryMem(VpuMemRequest *mem) {
    if (!mem) return VPU_DEC_ERR_PARAM;
    // The sizes set here must come back unchanged in VPU_DecOpen. The addresses are cleared, so a
    // block the caller forgets to allocate fails the alignment check there.
    mem->count = VPU_DEC_MEM_BLOCKS;
    VpuMemBlock &b0 = mem->blocks[0], &b1 = mem->blocks[1];
    b0.alignment = VPU_DEC_MEM_ALIGN;
    b0.size = kBlock0Size;
    b0.kind = VPU_MEM_VIRT;
    b0.virtAddr = b0.physAddr = nullptr;
    b1.alignment = VPU_DEC_MEM_ALIGN;
    b1.size = VPU_DEC_BLOCK1_SIZE;
    b1.kind = VPU_MEM_PHY;
    b1.virtAddr = b1.physAddr = nullptr;
    return VPU_DEC_OK;
}

// The handle is written as the last step and stays untouched on every error. Block 0, however, is
// already cleared once the memory checks have passed.
int VPU_DecOpen(VpuDecHandle *handle, VpuDecOpenParams *params, VpuMemRequest *mem) {
    if (!handle || !params || !mem) return VPU_DEC_ERR_PARAM;
    const VpuMemBlock &b0 = mem->blocks[0], &b1 = mem->blocks[1];
    // Sizes must match exactly, a larger block is refused too. Block 1 has to be 0x300000 +
    // 0x17E800 + 0x80000 = 0x4FE800 bytes.
    if (!aligned8((uintptr_t)b0.virtAddr) || b0.size != kBlock0Size || !aligned8((uintptr_t)b1.virtAddr) ||
        !aligned8((uintptr_t)b1.physAddr) || b1.size != VPU_DEC_BLOCK1_SIZE)
        return VPU_DEC_ERR_PARAM;

    auto *ctx = reinterpret_cast<VpuDecContext *>(b0.virtAddr);
    // Clears all but the leading driver handle, which vpu_DecOpen fills in below. This needs
    // handle to remain the first member of the record; fields not set later in this function start
    // as 0.
    memset(reinterpret_cast<unsigned char *>(ctx) + sizeof ctx->handle, 0, sizeof *ctx - sizeof ctx->handle);
    vpu_dec_open_rec rec{};
    if (vpu_cpu_class() == VPU_CPU_CLASS_MX6) {
        if (params->codec == VPU_CODEC_JPEG) rec.jpeg = 1;
        params->filePlay = 0;
        rec.word80 = 1;
    }
    // Must be read after the block above, which forces the parameter to 0 on this processor class.
    int filePlay = params->filePlay != 0;

    if (params->codec < 0 || params->codec >= kCodecCount) return VPU_DEC_ERR_PARAM;
    const CodecOpen &c = kCodecs[params->codec];
    if (c.notice) {
        fputs(c.notice, stdout);
        fflush(stdout);
    }
    rec.format = c.format;
    // H.264 rows hold -1 and take the caller's flag; a DivX 3 stream gets 1 whatever the caller
    // passed.
    rec.reorder = c.reorder < 0 ? params->reorder : c.reorder;
    rec.mp4_class = c.mp4Class;
    // Both H.264 codecs open as driver format 2, so this word is what tells them apart.
    if (params->codec == VPU_CODEC_H264_EXT) rec.avc_extension = 1;
    if (params->codec == VPU_CODEC_JPEG) rec.ring_virt = phys32(b1.virtAddr);

    uint32_t block1 = phys32(b1.physAddr);
    rec.ring_phys = block1;
    rec.ring_size = VPU_DEC_RING_SIZE;
    rec.chroma_interleave = params->chromaInterleave;
    rec.file_play = filePlay;
    rec.width = params->picWidth;
    rec.height = params->picHeight;
    // Block 1 is laid out as ring, first work buffer, second work buffer. With a physical base of
    // 0x10000000 the ring ends at 0x10300000, where the first work buffer starts, and the second
    // starts at 0x1047E800.
    rec.work2_phys = block1 + VPU_DEC_RING_SIZE + VPU_DEC_WORK1_SIZE;
    rec.work2_size = VPU_DEC_WORK2_SIZE;
    // On other processor classes the record's mapType stays 0 from the clearing, so pack_frame
    // uses the linear layout even if the caller asked for tiles.
    if (vpu_cpu_class() == VPU_CPU_CLASS_MX6) {
        rec.map_type = params->mapType;
        rec.tiled_to_linear = params->tiledToLinear;
        ctx->mapType = params->mapType;
        ctx->tiledToLinear = params->tiledToLinear;
    }
    if (vpu_DecOpen(&ctx->handle, &rec) != 0) return VPU_DEC_ERR_FAILURE;

    ctx->codec = params->codec;
    ctx->bufferDelay = VPU_DEFAULT_BUFFER_DELAY;
    ctx->picWidth = params->picWidth;
    ctx->picHeight = params->picHeight;
    ctx->ringVirt = b1.virtAddr;
    ctx->ringPhys = block1;
    ctx->ringEnd = block1 + VPU_DEC_RING_SIZE;
    ctx->work1Phys = block1 + VPU_DEC_RING_SIZE;
    ctx->work2Phys = rec.work2_phys;
    ctx->state = VPU_DEC_STATE_OPEN;
    if (vpu_cpu_class() == VPU_CPU_CLASS_MX6) {
        ctx->keyWait = 1;
        ctx->flushDrain = 1;
    }
    ctx->filePlay = filePlay;
    // JPEG runs in file-play mode inside the wrapper even where the driver record was given 0, so
    // the record's flag and the driver's can differ.
    if (params->codec == VPU_CODEC_JPEG) ctx->filePlay = ctx->jpegFile = 1;
    // While this is set, the file-play shortcuts for empty input in VPU_DecDecodeBuf are passed
    // over and the call reaches the state dispatch.
    ctx->seqChunk = 1;
    ctx->consumedOn = ctx->resChangeOn = consumed_codec(params->codec);
    ctx->lastConsumedEnd = ctx->ringEnd;
    ctx->openRec = rec;
    *handle = ctx;
    return VPU_DEC_OK;
}

int VPU_DecGetCapability(VpuDecHandle handle, int query, int *answer) {
    if (!answer) return VPU_DEC_ERR_PARAM;
    // The first two queries depend on the processor class alone and accept a null handle, so they
    // can be asked before open. The other two read the decoder record.
    bool mx6 = vpu_cpu_class() == VPU_CPU_CLASS_MX6;
    switch (query) {
    case VPU_DEC_CAP_FILE_MODE:
        *answer = mx6 ? 0 : 1;
        return VPU_DEC_OK;
    case VPU_DEC_CAP_TILE:
        *answer = mx6 ? 1 : 0;
        return VPU_DEC_OK;
    case VPU_DEC_CAP_CONSUMED_INFO:
        if (!handle) return VPU_DEC_ERR_PARAM;
        *answer = handle->consumedOn;
        return VPU_DEC_OK;
    case VPU_DEC_CAP_RESOLUTION_CHANGE:
        if (!handle) return VPU_DEC_ERR_PARAM;
        *answer = handle->resChangeOn;
        return VPU_DEC_OK;
    default:
        return VPU_DEC_ERR_PARAM;
    }
}

int VPU_DecConfig(VpuDecHandle handle, int command, void *value) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    if (!value) return VPU_DEC_ERR_PARAM;
    // Read before the command is checked, so value must point to a readable int for every command.
    int v = *static_cast<int *>(value);
    switch (command) {
    case VPU_DEC_CFG_SKIP_MODE: {
        // Columns are keySearch, skipMode and skipCount. Value 2 gives 0, 2, 1 and value 4 gives
        // 1, 0, 0; all three are written each time, so a new mode fully replaces the previous one.
        static const int kSkip[][3] = {{0, 0, 0}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {1, 0, 0}};
        if (v < VPU_DEC_SKIP_NONE || v > VPU_DEC_SKIP_TO_KEY) return VPU_DEC_ERR_PARAM;
        handle->keySearch = kSkip[v][0];
        handle->skipMode = kSkip[v][1];
        handle->skipCount = kSkip[v][2];
        return VPU_DEC_OK;
    }
    case VPU_DEC_CFG_INPUT_MODE:
        // The unsigned comparison also catches negative values, since -1 becomes 4294967295.
        if ((unsigned)v > VPU_DEC_INPUT_EOS) return VPU_DEC_ERR_PARAM;
        handle->inputMode = v;
        return VPU_DEC_OK;
    case VPU_DEC_CFG_BUFFER_DELAY:
        handle->bufferDelay = (uint32_t)v;
        return VPU_DEC_OK;
    default:
        return VPU_DEC_ERR_PARAM;
    }
}

int VPU_DecDecodeBuf(VpuDecHandle handle, const VpuDecInput *input, unsigned int *bits) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    if (!input || !bits || input->length < 0) return VPU_DEC_ERR_PARAM;
    VpuDecContext *ctx = handle;
    *bits = 0;
    // The input mode may override data and length, so the step works on a copy and the caller's
    // record stays as it was.
    VpuDecInput copy = *input;
    if (ctx->inputMode == VPU_DEC_INPUT_NONE) {
        copy.data = nullptr;
        copy.length = 0;
    } else if (ctx->inputMode == VPU_DEC_INPUT_EOS) {
        // The pointer just has to be non-null: together with length 0 it forms the end-of-stream
        // marker.
        copy.data = reinterpret_cast<unsigned char *>(&copy);
        copy.length = 0;
    }
    const VpuDecInput *in = &copy;
    bool none = !in->data && in->length == 0;
    // This answer comes before the state switch, so an empty call returns VPU_DEC_OK even in
    // states that would otherwise give VPU_DEC_ERR_SEQUENCE.
    if (ctx->filePlay && !ctx->seqChunk && none) {
        *bits = VPU_DEC_BUF_NEED_INPUT | VPU_DEC_BUF_INPUT_TAKEN;
        return VPU_DEC_OK;
    }
    if (ctx->codec == VPU_CODEC_JPEG && in->length == 0) {
        if (in->data) {
            if (ctx->filePlay && !ctx->seqChunk) {
                int index;
                // The end is reported once the search for a free frame buffer succeeds; the index
                // itself is not used. Otherwise the state is kept and the caller gives frames back
                // and sends the marker again.
                if (VpuSearchFreeFrameBuf(ctx, &index)) {
                    *bits = VPU_DEC_BUF_EOS;
                    ctx->state = VPU_DEC_STATE_EOS;
                } else {
                    *bits = VPU_DEC_BUF_NO_FRAME | VPU_DEC_BUF_NO_SHOW;
                }
                return VPU_DEC_OK;
            }
        } else if (!(ctx->filePlay && ctx->seqChunk)) {
            *bits = VPU_DEC_BUF_NEED_INPUT | VPU_DEC_BUF_INPUT_TAKEN;
            return VPU_DEC_OK;
        }
    }

    int stepOk = 1;
    bool eosMarker = in->data && in->length == 0;
    switch (ctx->state) {
    case VPU_DEC_STATE_OPEN: {
        // A negative result means the sequence cannot be decoded and 0 that initialisation is not
        // complete yet. In the second case more input is requested, unless this input was the end
        // marker or was not taken.
        int r = VpuSeqInit(ctx->handle, ctx, in, bits, &stepOk);
        if (r < 0) return VPU_DEC_ERR_NOT_SUPPORTED;
        if (!r && (*bits & VPU_DEC_BUF_INPUT_TAKEN) && !eosMarker) *bits |= VPU_DEC_BUF_NEED_INPUT;
        break;
    }
    // These three states wait for a caller's operation, not for data. The input is not taken and
    // has to be offered again afterwards.
    case VPU_DEC_STATE_INIT_OK:
    case VPU_DEC_STATE_REGFRAME:
    case VPU_DEC_STATE_OUTOK:
        return VPU_DEC_ERR_SEQUENCE;
    case VPU_DEC_STATE_EOS:
        if (none) {
            *bits = VPU_DEC_BUF_NEED_INPUT | VPU_DEC_BUF_INPUT_TAKEN;
            break;
        }
        // Anything but an empty call leaves the ended state, and the same input is then decoded in
        // this very call through the fall-through. If the clearing fails, the state remains
        // VPU_DEC_STATE_EOS.
        if (!VpuDecClearOperationEOStoDEC(ctx)) return VPU_DEC_ERR_FAILURE;
        ctx->state = VPU_DEC_STATE_DEC;
        /* fall through */
    case VPU_DEC_STATE_DEC:
    case VPU_DEC_STATE_STARTFRAME:
        if (!frame_step(ctx, in, bits, &stepOk)) {
            ctx->state = VPU_DEC_STATE_DEAD;
            return VPU_DEC_ERR_TIMEOUT;
        }
        break;
    case VPU_DEC_STATE_DEAD:
        *bits = 0;
        break;
    default:
        return VPU_DEC_ERR_PARAM;
    }
    // Receives bits and stepOk by address, so the result code has to be formed after it.
    VpuCheckDeadLoop(ctx, in, bits, &stepOk);
    return stepOk ? VPU_DEC_OK : VPU_DEC_ERR_FAILURE;
}

int VPU_DecGetInitialInfo(VpuDecHandle handle, VpuDecStreamInfo *info) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    if (!info) return VPU_DEC_ERR_PARAM;
    if (handle->state != VPU_DEC_STATE_INIT_OK) return VPU_DEC_ERR_SEQUENCE;
    // Fetching the information is what moves the decoder on, so a second call gets
    // VPU_DEC_ERR_SEQUENCE until the next initialisation.
    handle->state = VPU_DEC_STATE_REGFRAME;
    *info = handle->info;
    return VPU_DEC_OK;
}

int VPU_DecRegisterFrameBuffer(VpuDecHandle handle, const VpuFrameBufferDesc *frames, int count) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    VpuDecContext *ctx = handle;
    if (ctx->state != VPU_DEC_STATE_REGFRAME) return VPU_DEC_ERR_SEQUENCE;
    // A count of 0 passes, even with a null array. The upper limit protects the fixed arrays of
    // the record.
    if (count > VPU_DEC_MAX_FRAMES || count < 0 || (count > 0 && !frames)) return VPU_DEC_ERR_PARAM;
    for (int i = 0; i < count; ++i) {
        // The wrapper keeps its own copy, and the frames it hands out later point into that copy,
        // so the caller's array need not outlive this call.
        ctx->frames[i] = frames[i];
        pack_frame(ctx, frames[i], i, &ctx->drvFrames[i]);
    }
    ctx->frameCount = count;
    vpu_extra_buf_rec extra{};
    extra.work_phys = ctx->work1Phys;
    extra.work_size = VPU_DEC_WORK1_SIZE;
    if (ctx->codec == VPU_CODEC_VP8) {
        // VP8 gets the start of the first work buffer a second time, with a size of its own; the
        // two areas overlap.
        extra.work2_phys = ctx->work1Phys;
        extra.work2_size = VPU_VP8_WORK_SIZE;
    }
    // The first frame's stride stands for the whole registration. With no frames it is 0, so that
    // no leftover record is read.
    int stride = count > 0 ? ctx->drvFrames[0].stride_y : 0;
    if (vpu_DecRegisterFrameBuffer(ctx->handle, ctx->drvFrames, count, stride, &extra) != 0)
        return VPU_DEC_ERR_FAILURE;
    if (ctx->codec == VPU_CODEC_JPEG) {
        int zero = 0;
        vpu_DecGiveCommand(ctx->handle, 7, &zero);
        vpu_DecGiveCommand(ctx->handle, 6, &zero);
        vpu_DecGiveCommand(ctx->handle, 9, ctx->drvFrames);
    }
    // Reached just after the driver accepted the frames; on failure the state stays
    // VPU_DEC_STATE_REGFRAME and registration can be called again.
    ctx->state = VPU_DEC_STATE_DEC;
    return VPU_DEC_OK;
}

int VPU_DecGetOutputFrame(VpuDecHandle handle, VpuDecOutputFrame *frame) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    if (!frame) return VPU_DEC_ERR_PARAM;
    if (handle->state != VPU_DEC_STATE_OUTOK) return VPU_DEC_ERR_SEQUENCE;
    // Taking the frame is what allows the next decode step; until then VPU_DecDecodeBuf normally
    // answers VPU_DEC_ERR_SEQUENCE.
    handle->state = VPU_DEC_STATE_DEC;
    *frame = handle->out;
    return VPU_DEC_OK;
}

int VPU_DecGetConsumedFrameInfo(VpuDecHandle handle, VpuDecConsumedInfo *info) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    if (!info) return VPU_DEC_ERR_PARAM;
    info->frame = handle->consumedFrame;
    info->startOffset = handle->consumedOffset;
    info->length = handle->consumedLength;
    // The report is cleared on reading, so a second call without a decode step between gives a
    // null frame and zeros.
    handle->consumedFrame = nullptr;
    handle->consumedOffset = handle->consumedLength = handle->consumedTotal = 0;
    return VPU_DEC_OK;
}

int VPU_DecOutFrameDisplayed(VpuDecHandle handle, VpuFrameBufferDesc *frame) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    VpuDecContext *ctx = handle;
    // A dead decoder accepts frames without a driver call, so the caller's clean-up can run
    // unchanged.
    if (ctx->state == VPU_DEC_STATE_DEAD) return VPU_DEC_OK;
    int i = VpuSearchFrameIndex(ctx, frame);
    if (i < 0) return VPU_DEC_ERR_PARAM;
    // Giving back a frame that is already cleared succeeds without asking the driver again.
    if (!VpuDispFrameIsNotCleared(i, ctx->dispState)) return VPU_DEC_OK;
    ctx->dispState[i] = VPU_DISP_FREE;
    if (vpu_DecClrDispFlag(ctx->handle, i) != 0) return VPU_DEC_ERR_FAILURE;
    // A frame given back must not remain recorded as the last output.
    if (ctx->lastOut == &ctx->frames[i]) ctx->lastOut = nullptr;
    return VPU_DEC_OK;
}

int VPU_DecAllRegFrameInfo(VpuDecHandle handle, VpuFrameBufferDesc **frames, int *count) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    if (!frames || !count) return VPU_DEC_ERR_PARAM;
    // The pointers lead into the decoder record and are valid until the caller frees block 0. A
    // later registration overwrites the descriptors behind them.
    for (int i = 0; i < handle->frameCount; ++i) frames[i] = &handle->frames[i];
    *count = handle->frameCount;
    return VPU_DEC_OK;
}

int VPU_DecClose(VpuDecHandle handle) {
    if (!handle) return VPU_DEC_ERR_HANDLE;
    // The copy buffer is heap memory of the wrapper and is released whatever the driver answers.
    // The pointer is cleared so that a repeated close cannot free it twice; blocks 0 and 1 stay
    // with the caller.
    free(handle->copyBuf);
    handle->copyBuf = nullptr;
    handle->copyLen = 0;
    return vpu_DecClose(handle->handle) != 0 ? VPU_DEC_ERR_FAILURE : VPU_DEC_OK;
}

int VPU_DecReset(VpuDecHandle handle) {
    // A null handle counts as success here, unlike in VPU_DecClose.
    if (!handle) return VPU_DEC_OK;
    return vpu_SWReset(handle->handle, 0) != 0 ? VPU_DEC_ERR_FAILURE : VPU_DEC_OK;
}

int VPU_DecGetMem(VpuDmaDesc *mem) {
    if (!mem) return VPU_DEC_ERR_PARAM;
    vpu_mem_rec m{};
    m.size = mem->size;
    if (IOGetPhyMem(&m) != 0) return VPU_DEC_ERR_FAILURE;
    // Here 0 means failure, the reverse of IOGetPhyMem above.
    if (IOGetVirtMem(&m) == 0) {  // nothing of the reservation stays behind
        IOFreePhyMem(&m);
        return VPU_DEC_ERR_FAILURE;
    }
    // The caller's descriptor is filled after both steps have succeeded and is unchanged on error.
    mem->physAddr = m.phys;
    mem->driverAddr = m.drv_addr;
    mem->virtAddr = m.virt;
    return VPU_DEC_OK;
}

int VPU_DecFreeMem(VpuDmaDesc *mem) {
    if (!mem) return VPU_DEC_ERR_PARAM;
    vpu_mem_rec m{mem->size, mem->physAddr, mem->driverAddr, mem->virtAddr};
    // The user mapping is removed before the memory beneath it; if that fails, the physical memory
    // stays reserved.
    if (IOFreeVirtMem(&m) != 0) return VPU_DEC_ERR_FAILURE;
    if (IOFreePhyMem(&m) != 0) return VPU_DEC_ERR_FAILURE;
    return VPU_DEC_OK;
}

}  // extern "C"
