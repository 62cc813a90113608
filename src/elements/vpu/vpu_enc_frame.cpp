// VPU wrapper, encoder: one frame step with its headers, the source frame
// and the dumps.
#include <string.h>

#include "platform/tkse.h"
#include "platform/vpudev_enc.h"
#include "vpu_dec_context.h"
#include "vpu_enc_int.h"
#include "vpu_enc_tables.h"

namespace {

// The encoder's own dump files ("/sdc/temp_wrapper.bit", ".yuv"); the log
// level is the one the decoder's load read.
FILE *fpEncBitstream;
FILE *fpEncYUV;

// The source frame record that the encode record addresses in a 32-bit
// word: in memory below 2^32, one for each frame step, so that encoders
// never share one.
struct SrcRecord {
    vpu_frame_rec *rec = static_cast<vpu_frame_rec *>(Smalloc(sizeof(vpu_frame_rec)));
    SrcRecord() = default;
    SrcRecord(const SrcRecord &) = delete;
    SrcRecord &operator=(const SrcRecord &) = delete;
    ~SrcRecord() { Sfree(rec); }
};

struct Buffer {  // the bitstream buffer of the context
    uint32_t phys, virt;
    int size;
};

// The driver's answer of len bytes at phys lies inside the bitstream buffer.
bool in_buffer(const Buffer &b, uint32_t phys, int len) {
    return len > 0 && phys >= b.phys && (uint64_t)(phys - b.phys) + (uint64_t)len <= (uint64_t)b.size;
}

// Copies len bytes that the driver left at phys in the bitstream buffer to
// offset `at` of the output; false when they do not fit or the copy fails.
bool copy_out(const Buffer &b, uint32_t phys, int len, const VpuEncEncodeParams *p, int at) {
    if (len == 0) return true;
    if (!in_buffer(b, phys, len) || (int64_t)at + len > p->outSize) return false;
    return vpu_phy_memcpy(VpuEncPtr(p->outVirt + (uint32_t)at), VpuEncPtr(b.virt + (phys - b.phys)), len) >= 0;
}

// One header command per header type: the driver writes into the bitstream
// buffer and answers where and how much; the bytes follow each other in the
// output. Returns the header length, or -1 when the driver failed.
int header_commands(vpu_handle instance, const VpuEncEncodeParams *p, const Buffer &b, int command,
                    const int *types, int ntypes, int flag, int level) {
    int total = 0;
    for (int i = 0; i < ntypes; i++) {
        vpu_enc_header_rec h;
        memset(&h, 0, sizeof h);
        h.buf = p->outPhys + (uint32_t)total;
        h.type = types[i];
        h.flag = flag;
        h.level = level;
        if (vpu_EncGiveCommand(instance, command, &h)) return -1;
        if (!copy_out(b, h.buf, h.size, p, total)) return -1;
        total += h.size;
    }
    return total;
}

// The codec's headers at the start of the output (VpuEncFillHeader).
int VpuEncFillHeader(vpu_handle instance, const VpuEncEncodeParams *p, const Buffer &b) {
    switch (p->codec) {
    case VPU_CODEC_MPEG4: {
        static const int types[] = {VPU_ENC_MPEG4_VOS_HEADER, VPU_ENC_MPEG4_VIS_HEADER,
                                    VPU_ENC_MPEG4_VOL_HEADER};
        int level = VpuEncMpeg4Level(p->picWidth, p->picHeight, p->frameRate);
        return header_commands(instance, p, b, VPU_ENC_CMD_MPEG4_HEADER, types, 3, 1, level);
    }
    case VPU_CODEC_H264: {
        static const int types[] = {VPU_ENC_H264_SPS, VPU_ENC_H264_PPS};
        return header_commands(instance, p, b, VPU_ENC_CMD_H264_HEADER, types, 2, 0, 0);
    }
    case VPU_CODEC_JPEG: {  // written by the driver straight into the output
        vpu_enc_mjpg_header_rec h;
        memset(&h, 0, sizeof h);
        h.buf_virt = p->outVirt;
        h.size = p->outSize;
        if (vpu_EncGiveCommand(instance, VPU_ENC_CMD_MJPG_HEADER, &h)) return -1;
        return h.size >= 0 && h.size <= p->outSize ? h.size : -1;
    }
    default:  // H.263 and unknown codecs: no header
        return 0;
    }
}

// Source frame record of a frame given by its base address (VpuEncSetSrcFrame).
void VpuEncSetSrcFrame(int format, uint32_t base, int stride, int height, vpu_frame_rec *rec) {
    int luma = stride * height;
    int cstride, csize;
    switch (format) {
    case VPU_ENC_MJPG_422H: cstride = stride / 2; csize = luma / 2; break;
    case VPU_ENC_MJPG_422V: cstride = stride; csize = luma / 2; break;
    case VPU_ENC_MJPG_444: cstride = stride; csize = luma; break;
    case VPU_ENC_MJPG_400: cstride = 0; csize = 0; break;
    default: cstride = stride / 2; csize = luma / 4; break;  // 4:2:0
    }
    rec->stride_y = stride;
    rec->stride_c = cstride;
    rec->y_phys = base;
    rec->cb_phys = base + (uint32_t)luma;
    rec->cr_phys = rec->cb_phys + (uint32_t)csize;
    rec->mv_phys = rec->cr_phys + (uint32_t)csize;
}

// Up to five waits for the VPU's interrupt; 1 when it came.
int VpuEncWaitBusy() {
    for (int i = 0; i < VPU_ENC_WAIT_TRIES; i++)
        if (vpu_WaitForInt(VPU_ENC_WAIT_MS) == 0) return 1;
    return 0;
}

void dump_bitstream(const VpuEncEncodeParams *p, int len) {
    if (nVpuLogLevel & VPU_LOG_DUMP_BITSTREAM) WrapperFileDumpBitstrem(&fpEncBitstream, VpuEncPtr(p->outVirt), len);
}

void dump_source(const VpuEncEncodeParams *p, const vpu_frame_rec &src) {
    if (!(nVpuLogLevel & VPU_LOG_DUMP_YUV)) return;
    uint32_t off = p->srcVirt - p->srcPhys;
    WrapperFileDumpYUV(&fpEncYUV, VpuEncPtr(src.y_phys + off), VpuEncPtr(src.cb_phys + off),
                       VpuEncPtr(src.cr_phys + off), src.stride_y * p->picHeight,
                       src.stride_c * p->picHeight / 2, -1);
}

}  // namespace

extern "C" int VPU_EncEncodeFrame(VpuEncHandle handle, VpuEncEncodeParams *p) {
    if (!handle) return VPU_ENC_ERR_HANDLE;
    if (!p) return VPU_ENC_ERR_PARAM;
    VpuEncContext *ctx = handle;
    const Buffer bs{ctx->bsPhys, ctx->bsVirt, ctx->bsSize};
    const bool mjpg = p->codec == VPU_CODEC_JPEG;

    // Headers: alone at the first call, then in front of the frame.
    int headerLen = 0;
    if ((ctx->headersDue || (p->codec == VPU_CODEC_H264 && p->forceKey)) && !ctx->headersAlone) {
        headerLen = VpuEncFillHeader(ctx->instance, p, bs);
        if (headerLen < 0) return VPU_ENC_ERR_FAILURE;
        ctx->headersDue = mjpg ? 1 : 0;
        if (headerLen > 0 && ctx->headerOnlyCount == 0 && !mjpg) {
            p->outLength = headerLen;
            p->outBits = VPU_ENC_BUF_HEADER;
            ctx->headersAlone = 1;
            ctx->headerOnlyCount++;
            dump_bitstream(p, headerLen);
            return VPU_ENC_OK;
        }
    }

    SrcRecord record;
    vpu_frame_rec *src = record.rec;
    if (!src) return VPU_ENC_ERR_FAILURE;
    memset(src, 0, sizeof *src);
    src->index = ctx->frameCount + 1;
    uint32_t yBottom = 0, cBottom = 0;
    if (p->srcFrame) {
        const auto *d = reinterpret_cast<const VpuFrameBufferDesc *>(VpuEncPtr(p->srcFrame));
        src->stride_y = d->strideY;
        src->stride_c = d->strideC;
        src->y_phys = d->physY;
        src->cb_phys = d->physCb;
        src->cr_phys = d->physCr;
        src->mv_phys = 1;
        yBottom = d->physYBottom;
        cBottom = d->physCBottom;
    } else {
        VpuEncSetSrcFrame(ctx->mjpgFormat, p->srcPhys, p->picWidth, p->picHeight, src);
    }

    vpu_enc_param_rec rec;
    memset(&rec, 0, sizeof rec);
    rec.src_frame = (uint32_t)(uintptr_t)src;
    rec.force_key = p->forceKey;
    rec.ctl12 = p->control12;
    rec.qp = p->quantParam;
    rec.out_addr = 0;
    rec.ctl13 = p->control13;

    dump_source(p, *src);
    if (ctx->mapType != VPU_MAP_LINEAR && !ctx->linearSrc) VpuEncPackTiled(src, ctx->mapType, yBottom, cBottom);

    if (vpu_EncStartOneFrame(ctx->instance, &rec)) return VPU_ENC_ERR_FAILURE;
    if (!VpuEncWaitBusy()) return VPU_ENC_ERR_TIMEOUT;
    vpu_enc_output_rec out;
    memset(&out, 0, sizeof out);
    if (vpu_EncGetOutputInfo(ctx->instance, &out)) return VPU_ENC_ERR_FAILURE;

    int frameLen = 0;
    if (out.bs_addr) {
        if (!copy_out(bs, out.bs_addr, out.size, p, headerLen)) return VPU_ENC_ERR_FAILURE;
        frameLen = out.size;
        p->outBits = VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_FRAME;
    } else {
        p->outBits = VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_NO_OUTPUT;
    }
    p->outLength = frameLen + headerLen;
    ctx->headersAlone = 0;
    dump_bitstream(p, p->outLength);
    return VPU_ENC_OK;
}
