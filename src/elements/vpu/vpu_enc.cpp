// VPU wrapper, encoder interface: load, memory, open, registration, reset
// and close. The frame step is in vpu_enc_frame.cpp.
#include <string.h>

#include "platform/vpudev_enc.h"
#include "vpu_enc_int.h"
#include "vpu_enc_tables.h"

namespace {

// Sets up an encoder in memory that the caller supplies and hands its frame buffers to the driver.
// VPU_EncQueryMem states the two blocks, and VPU_EncOpen places the context in the first and
// splits the second into bitstream and work buffers. The open parameters are turned into a driver
// record, partly by word position, with a section chosen by codec. VPU_EncGetInitialInfo then
// gives the buffer count that VPU_EncRegisterFrameBuffer expects, two of them extra. The handle is
// the context's own address, so the blocks must stay in place until VPU_EncClose.
constexpr uint64_t k32 = 1ull << 32;

// Word n of the open parameters.
int32_t open_word(const VpuEncOpenParams *p, int n) {
    int32_t v;
    memcpy(&v, reinterpret_cast<const char *>(p) + 4 * n, 4);
    return v;
}
void set_open_word(VpuEncOpenParams *p, int n, int32_t v) {
    memcpy(reinterpret_cast<char *>(p) + 4 * n, &v, 4);
}

// A null pointer fails too, although zero is a multiple of the alignment.
bool aligned(const void *p) {
    uintptr_t a = (uintptr_t)p;
    return a && a % VPU_ENC_MEM_ALIGN == 0;
}

// The two memory blocks as VPU_EncQueryMem asks for them. Block 1 must hold
// the bitstream buffer and the second buffer, below 2^32 (the context keeps
// its addresses in 32-bit words).
bool mem_ok(const VpuMemRequest *mem) {
    const VpuMemBlock &b0 = mem->blocks[0], &b1 = mem->blocks[1];
    // Block 0 must have exactly the context size, while block 1 may be larger than its two buffers
    // need.
    return aligned(b0.virtAddr) && b0.size == VPU_ENC_CONTEXT_SIZE && aligned(b1.virtAddr) &&
           (uintptr_t)b1.virtAddr < k32 && aligned(b1.physAddr) && (uintptr_t)b1.physAddr < k32 &&
           b1.size >= VPU_ENC_BITSTREAM_SIZE + VPU_ENC_WORK_SIZE;
}

// An unknown codec is opened as MPEG-4, but fill_open_record then gives it no codec section.
int driver_kind(int codec) {
    switch (codec) {
    case VPU_CODEC_H263: return VPU_ENC_KIND_H263;
    case VPU_CODEC_H264: return VPU_ENC_KIND_H264;
    case VPU_CODEC_JPEG: return VPU_ENC_KIND_MJPG;
    default: return VPU_ENC_KIND_MPEG4;  // MPEG-4, and an unknown codec
    }
}

// Encoded size: exchanged for a picture turned by 90 or 270 degrees.
void VpuEncGetRotStride(int rotation, int width, int height, int32_t *outW, int32_t *outH) {
    // 1280x720 becomes 720x1280 at 90 or 270 degrees; any other angle keeps the order.
    bool turned = rotation == 90 || rotation == 270;
    *outW = turned ? height : width;
    *outH = turned ? width : height;
}

// H.264 crop of the macroblock remainders, placed by rotation.
void set_avc_crop(vpu_enc_avc_sec *s, int width, int height, int rotation) {
    // H.264 codes whole macroblocks of 16, and the remainders go to the side where rotation puts
    // them. For 1920x1080 the height leaves 8 and the width 0: rotation 0 sets crop_bottom to 8,
    // rotation 90 sets crop_right to 8.
    int hr = height % 16, wr = width % 16;
    int32_t *by_rot_h = nullptr, *by_rot_w = nullptr;
    switch (rotation) {
    case 0: by_rot_h = &s->crop_bottom; by_rot_w = &s->crop_right; break;
    case 90: by_rot_h = &s->crop_right; by_rot_w = &s->crop_top; break;
    case 180: by_rot_h = &s->crop_top; by_rot_w = &s->crop_left; break;
    case 270: by_rot_h = &s->crop_left; by_rot_w = &s->crop_bottom; break;
    default: return;
    }
    // A zero remainder writes nothing, so the crop flag stays 0 from the cleared record when both
    // sizes are multiples of 16.
    if (hr > 0) {
        s->crop = 1;
        *by_rot_h = hr;
    }
    if (wr > 0) {
        s->crop = 1;
        *by_rot_w = wr;
    }
}

void fill_open_record(vpu_enc_open_rec *r, const VpuEncContext *ctx, const VpuEncOpenParams *p) {
    // Clearing first matters: codecs without a section, and fields not set below, reach the driver
    // as zero.
    memset(r, 0, sizeof *r);
    r->bs_phys = ctx->bsPhys;
    r->bs_size = VPU_ENC_BITSTREAM_SIZE;
    r->kind = driver_kind(p->codec);
    VpuEncGetRotStride(p->rotation, p->picWidth, p->picHeight, &r->width, &r->height);
    r->frame_rate = p->frameRate;
    r->bit_rate = p->bitRate;
    r->open26 = open_word(p, 26);
    r->open27 = open_word(p, 27);
    r->gop = p->gopSize;
    r->linear_src = p->linearSrc;
    r->map_type = p->mapType;
    for (int i = 0; i < 3; i++) r->open22_24[i] = open_word(p, 22 + i);
    r->open16 = open_word(p, 16);
    r->open17 = open_word(p, 17);
    r->chroma_interleave = p->chromaInterleave;
    r->direct_output = 0;

    switch (p->codec) {
    case VPU_CODEC_MPEG4:
        for (int i = 0; i < 5; i++) r->sec.mp4.open28_32[i] = open_word(p, 28 + i);
        break;
    case VPU_CODEC_H263:
        for (int i = 0; i < 4; i++) r->sec.h263.open28_31[i] = open_word(p, 28 + i);
        break;
    case VPU_CODEC_H264:
        for (int i = 0; i < 6; i++) r->sec.avc.open28_33[i] = open_word(p, 28 + i);
        set_avc_crop(&r->sec.avc, p->picWidth, p->picHeight, p->rotation);
        break;
    case VPU_CODEC_JPEG:
        // The format selects tables here, so it must already be in range; VPU_EncOpen checks it
        // beforehand.
        VpuMJPGSetMX6Tables(&r->sec.mjpg, p->mjpgFormat);
        break;
    default:  // no codec section
        break;
    }

    r->open13 = open_word(p, 13);
    r->open12 = open_word(p, 12);
    r->open14 = open_word(p, 14);
    r->open15 = open_word(p, 15);
    for (int i = 0; i < 4; i++) r->open18_21[i] = open_word(p, 18 + i);
    for (int i = 0; i < 3; i++) r->open44_46[i] = p->tuning44[i];
    // Must follow the loop, which would otherwise put the caller's first tuning word back for
    // H.263.
    if (p->codec == VPU_CODEC_H263) r->open44_46[0] = 3;
}

// Only success and parameter errors keep their meaning; any other decoder code, a timeout
// included, becomes a general failure.
int enc_result(int dec) {
    return dec == VPU_DEC_OK ? VPU_ENC_OK : dec == VPU_DEC_ERR_PARAM ? VPU_ENC_ERR_PARAM : VPU_ENC_ERR_FAILURE;
}

}  // namespace

// Packs page addresses into the three address words, dropping the low 12 bits, so the buffers must
// be aligned to 4096. With y 0x12345000 and cb 0x12456000, y_phys becomes 0x12345124 and cb_phys
// 0x56000000: the chroma page number is split over both.
void VpuEncPackTiled(vpu_frame_rec *rec, int mapType, uint32_t yBottom, uint32_t cBottom) {
    // Both are read first because the lines below overwrite the words they come from.
    uint32_t y = rec->y_phys, cb = rec->cb_phys;
    rec->y_phys = (y & ~0xFFFu) + (cb >> 20);
    rec->cb_phys = (cb >> 12) << 24;
    rec->cr_phys = 0;
    if (mapType == VPU_MAP_TILED_FIELD) {
        // Field maps add the bottom field in the same way. Continuing with yBottom 0x12378000 and
        // cBottom 0x12489000, cb_phys becomes 0x56123781 and cr_phys 0x24890000.
        rec->cb_phys += ((yBottom >> 12) << 4) + (cBottom >> 28);
        rec->cr_phys = (cBottom >> 12) << 16;
    }
}

extern "C" {

int VPU_EncLoad(void) { return vpu_Init() ? VPU_ENC_ERR_FAILURE : VPU_ENC_OK; }

int VPU_EncUnLoad(void) {
    vpu_UnInit();
    return VPU_ENC_OK;
}

int VPU_EncGetVersionInfo(VpuDecVersion *version) { return enc_result(VPU_DecGetVersionInfo(version)); }

int VPU_EncGetWrapperVersionInfo(VpuWrapperVersion *version) {
    VPU_DecGetWrapperVersionInfo(version);
    return VPU_ENC_OK;
}

// States sizes, kinds and alignment only. The addresses are set to null for the caller to fill in,
// and VPU_EncOpen rejects the request if they stay so.
int VPU_EncQueryMem(VpuMemRequest *mem) {
    if (!mem) return VPU_ENC_ERR_PARAM;
    mem->count = VPU_ENC_MEM_BLOCKS;
    const int sizes[VPU_ENC_MEM_BLOCKS] = {VPU_ENC_CONTEXT_SIZE, VPU_ENC_BLOCK1_SIZE};
    const int kinds[VPU_ENC_MEM_BLOCKS] = {VPU_MEM_VIRT, VPU_MEM_PHY};
    for (int i = 0; i < VPU_ENC_MEM_BLOCKS; i++) {
        VpuMemBlock &b = mem->blocks[i];
        b.alignment = VPU_ENC_MEM_ALIGN;
        b.size = sizes[i];
        b.kind = kinds[i];
        b.virtAddr = nullptr;
        b.physAddr = nullptr;
    }
    return VPU_ENC_OK;
}

// Checks everything before touching the caller's memory. *handle is written only on success, so
// after a failure it keeps its old value.
int VPU_EncOpen(VpuEncHandle *handle, VpuMemRequest *mem, VpuEncOpenParams *params) {
    if (!handle || !mem || !params || !mem_ok(mem)) return VPU_ENC_ERR_PARAM;
    if (params->codec == VPU_CODEC_JPEG &&
        (params->mjpgFormat < 0 || params->mjpgFormat >= VPU_ENC_MJPG_FORMATS))
        return VPU_ENC_ERR_PARAM;

    auto *ctx = reinterpret_cast<VpuEncContext *>(mem->blocks[0].virtAddr);
    uint32_t phys = (uint32_t)(uintptr_t)mem->blocks[1].physAddr;
    uint32_t virt = (uint32_t)(uintptr_t)mem->blocks[1].virtAddr;
    // Clears the context from headersDue to its end. Members laid out before it keep what the
    // block held, so a new field that must start at zero belongs after it.
    memset(reinterpret_cast<char *>(ctx) + offsetof(VpuEncContext, headersDue), 0,
           sizeof *ctx - offsetof(VpuEncContext, headersDue));
    ctx->bsPhys = phys;
    ctx->bsVirt = virt;
    ctx->bsSize = VPU_ENC_BITSTREAM_SIZE;
    // The work buffer follows the bitstream buffer directly, at the same offset in the physical
    // and the virtual mapping.
    ctx->workPhys = phys + VPU_ENC_BITSTREAM_SIZE;
    ctx->workVirt = virt + VPU_ENC_BITSTREAM_SIZE;
    ctx->workSize = VPU_ENC_WORK_SIZE;
    ctx->directOutput = 0;
    ctx->mapType = params->mapType;
    ctx->linearSrc = params->linearSrc;

    vpu_enc_open_rec rec;
    fill_open_record(&rec, ctx, params);
    if (params->codec == VPU_CODEC_JPEG) ctx->mjpgFormat = params->mjpgFormat;

    if (vpu_EncOpen(&ctx->instance, &rec)) return VPU_ENC_ERR_FAILURE;
    // The commands need the instance, so they come after the open. The size for 90 and 270 degrees
    // was already exchanged in the record; 180 keeps the size but still needs the commands.
    if (params->rotation != 0) {
        vpu_EncGiveCommand(ctx->instance, VPU_ENC_CMD_ROTATION_ON, nullptr);
        vpu_EncGiveCommand(ctx->instance, VPU_ENC_CMD_MIRROR_ON, nullptr);
        vpu_EncGiveCommand(ctx->instance, VPU_ENC_CMD_ROTATION_ANGLE, &params->rotation);
        vpu_EncGiveCommand(ctx->instance, VPU_ENC_CMD_MIRROR_DIR, &params->mirror);
    }
    ctx->headersDue = 1;
    ctx->headersAlone = 0;
    ctx->headerOnlyCount = 0;
    *handle = ctx;
    return VPU_ENC_OK;
}

int VPU_EncOpenSimp(VpuEncHandle *handle, VpuMemRequest *mem, VpuEncOpenParamsSimp *simple) {
    if (!simple) return VPU_ENC_ERR_PARAM;
    VpuEncOpenParams p;
    memset(&p, 0, sizeof p);
    // Relies on the simple structure being laid out like the start of the full one and being no
    // larger.
    memcpy(&p, simple, sizeof *simple);
    // Set after the copy so that these values win over anything copied. They reach the driver by
    // position: word 17 ends in open17, word 18 in the first entry of open18_21.
    set_open_word(&p, 17, -1);
    set_open_word(&p, 18, 0x6000);
    set_open_word(&p, 24, 4000);
    // These words lie in the range that fill_open_record reads for the codec section: word 32
    // becomes the fifth MPEG-4 entry, word 29 the second H.263 one.
    switch (p.codec) {
    case VPU_CODEC_MPEG4:
        set_open_word(&p, 32, 2);
        break;
    case VPU_CODEC_H263:
        set_open_word(&p, 29, 1);
        break;
    case VPU_CODEC_H264:
        set_open_word(&p, 30, 6);
        set_open_word(&p, 32, 10);
        set_open_word(&p, 35, 1);
        set_open_word(&p, 37, 32);
        break;
    }
    return VPU_EncOpen(handle, mem, &p);
}

// Command 0 is accepted and does nothing; the parameter is ignored in every case.
int VPU_EncConfig(VpuEncHandle handle, int command, void *) {
    if (!handle) return VPU_ENC_ERR_HANDLE;
    return command == 0 ? VPU_ENC_OK : VPU_ENC_ERR_PARAM;
}

int VPU_EncGetInitialInfo(VpuEncHandle handle, VpuEncInitInfo *info) {
    if (!handle) return VPU_ENC_ERR_HANDLE;
    if (!info) return VPU_ENC_ERR_PARAM;
    vpu_enc_init_info_rec rec;
    memset(&rec, 0, sizeof rec);
    if (vpu_EncGetInitialInfo(handle->instance, &rec)) return VPU_ENC_ERR_FAILURE;
    // Adds the two extra buffers that VPU_EncRegisterFrameBuffer takes off again: a driver minimum
    // of 2 is reported as 4, and registering 4 passes 2 to the driver.
    info->minFrameCount = rec.min_frames + 2;
    if (info->minFrameCount == 0) info->minFrameCount = 1;
    // Tiled maps need page alignment because VpuEncPackTiled drops the low 12 bits.
    info->addressAlign = handle->mapType != VPU_MAP_LINEAR ? 4096 : 1;
    return VPU_ENC_OK;
}

// Builds the driver's frame list from all but the last two descriptors. The records live on the
// stack, so the driver call must be done with them when it returns.
int VPU_EncRegisterFrameBuffer(VpuEncHandle handle, const VpuFrameBufferDesc *frames, int count,
                               int srcStride) {
    if (!handle) return VPU_ENC_ERR_HANDLE;
    // The last two descriptors are the extra buffers, so at least two.
    if (!frames || count > VPU_ENC_MAX_FRAMES || count < 2) return VPU_ENC_ERR_PARAM;
    int n = count - 2;
    vpu_frame_rec recs[VPU_ENC_MAX_FRAMES];
    memset(recs, 0, sizeof recs);
    for (int i = 0; i < n; i++) {
        const VpuFrameBufferDesc &d = frames[i];
        recs[i] = vpu_frame_rec{d.strideY, d.strideC, i, d.physY, d.physCb, d.physCr, d.physMv};
        // Tiled maps replace the plain plane addresses just stored with the packed form; linear
        // ones pass unchanged.
        if (handle->mapType != VPU_MAP_LINEAR)
            VpuEncPackTiled(&recs[i], handle->mapType, d.physYBottom, d.physCBottom);
    }
    vpu_enc_work_rec work;
    memset(&work, 0, sizeof work);
    work.work_phys = handle->workPhys;
    work.work_size = VPU_ENC_WORK_SIZE;
    // The luma stride of the first descriptor stands for all frames. Of the two extra buffers only
    // the luma address is passed.
    if (vpu_EncRegisterFrameBuffer(handle->instance, recs, n, frames[0].strideY, srcStride,
                                   frames[n].physY, frames[n + 1].physY, &work))
        return VPU_ENC_ERR_FAILURE;
    // Holds the count without the extra buffers, and changes only after the driver has accepted
    // the list.
    handle->frameCount = n;
    return VPU_ENC_OK;
}

// A null handle counts as success here, unlike in VPU_EncClose, which reports a handle error.
int VPU_EncReset(VpuEncHandle handle) {
    if (!handle) return VPU_ENC_OK;
    return vpu_SWReset(handle->instance, 0) ? VPU_ENC_ERR_FAILURE : VPU_ENC_OK;
}

int VPU_EncClose(VpuEncHandle handle) {
    if (!handle) return VPU_ENC_ERR_HANDLE;
    // A busy unit is reset first, so that the close does not meet a frame still being coded. The
    // memory blocks are not released here; they belong to the caller.
    if (vpu_IsBusy()) vpu_SWReset(handle->instance, 0);
    return vpu_EncClose(handle->instance) ? VPU_ENC_ERR_FAILURE : VPU_ENC_OK;
}

// Encoder memory comes from the decoder side's allocator, so a block has to be freed through the
// same pair.
int VPU_EncGetMem(VpuDmaDesc *mem) { return enc_result(VPU_DecGetMem(mem)); }
int VPU_EncFreeMem(VpuDmaDesc *mem) { return enc_result(VPU_DecFreeMem(mem)); }

int VpuEncGetIntraQP(void) { return -1; }

}  // extern "C"
