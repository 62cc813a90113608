// VPU wrapper, decoder side: the decoder record that lives in block 0 and
// the operations shared by the interface, the input side and the output side.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "vpu/vpu_io.h"
#include "vpu/vpu_wrapper.h"

// Processor class of system_rev, whose rules the wrapper applies.
#define VPU_CPU_CLASS_MX6 0x63
#define VPU_CPU_CLASS_MX51 0x61
inline unsigned vpu_cpu_class() { return system_rev >> 12; }

// What the device leaves in the ring before a frame is started.
#define VPU_MIN_BUFFERED 512
#define VPU_DEFAULT_BUFFER_DELAY 65536
// VP8 uses a second part of the first work buffer.
#define VPU_VP8_WORK_SIZE 0x87780
// Largest generated header: a sequence header is at most 256 bytes.
#define VPU_MAX_HEADER 256

// One decoded frame as the VPU reported it (15 words).
struct VpuDecodedFrameInfo {
    int picType;     // output report word 12
    int picTypeExt;  // word 20
    int unused[2];
    int moreInChunk;
    int consumed;    // word 224
    int fieldType;
    int decInfo;     // word 140
    int width;
    int height;
    int cropLeft, cropTop, cropRight, cropBottom;
    uint32_t sampleAspect;
};

// Display state of a registered frame.
enum VpuDispState {
    VPU_DISP_FREE = 0,     // the VPU may decode into it
    VPU_DISP_DECODED = 1,  // decoded, not yet handed out
    VPU_DISP_OUT = 2,      // handed out, held by the caller
};

// The decoder record at the start of block 0: 5648 bytes on the 32-bit
// device, 6384 bytes natively on this 64-bit build. Its native size is what
// VPU_DecQueryMem asks for and VPU_DecOpen checks.
struct VpuDecContext {
    vpu_handle handle;  // driver instance; the handle cell of the open request
    int codec;
    uint32_t bufferDelay;
    int keySearch, skipMode, skipCount;
    int inputMode;
    VpuDecStreamInfo info;
    VpuDecOutputFrame out;
    int frameCount;
    VpuFrameBufferDesc frames[VPU_DEC_MAX_FRAMES];
    VpuDecodedFrameInfo decoded[VPU_DEC_MAX_FRAMES];
    int dispState[VPU_DEC_MAX_FRAMES];
    unsigned char *ringVirt;
    uint32_t ringPhys, ringEnd;
    uint32_t work1Phys, work2Phys;
    int state;  // VpuDecState
    VpuFrameBufferDesc *lastOut;
    int headerSent;
    int picWidth, picHeight;
    // Output bookkeeping.
    int refShown, bBeforeRef, keyShown, firstDecoded, keyWait, flushDrain;
    // File-play mode.
    int resend, resendChunk, resendSkip;
    int filePlay;
    int seqChunk, seqChunkSize;
    int eosWritten;
    int moreInChunk, moreInChunkLatch;
    int gotReport;
    int fieldSkip, pendingSkips;
    int jpegTarget;
    vpu_frame_rec drvFrames[VPU_DEC_MAX_FRAMES];
    int jpegFile, mapType, tiledToLinear;
    VpuFrameExtra extra;
    // Consumed-input accounting.
    int consumedOn;
    int consumedOffset, consumedLength, consumedTotal;
    VpuFrameBufferDesc *consumedFrame;
    int pendingHeader, pendingFrameHeader;
    uint32_t lastConsumedEnd;
    int profile, level;
    // Change of picture size.
    int resChangeOn;
    int seqWidth, seqHeight;
    int sizeChanged;
    unsigned char *copyBuf;
    int copyLen;
    vpu_dec_open_rec openRec;
};
static_assert(sizeof(void *) != 8 || sizeof(VpuDecContext) == 6384, "decoder record size");

// Process-wide values, shared by all decoders (one runs at a time).
extern int nVpuLogLevel;
extern int eos_flag;
extern int skipframeMode;
extern FILE *fpBitstream;
extern FILE *fpYUV;
extern int cnt;
extern int total_init_size, total_init_loop, total_dec_size, total_dec_loop, total_null_loop;

#define VPU_LOG_DUMP_BITSTREAM 0x2
#define VPU_LOG_DUMP_YUV 0x4

// ---- Input side ----
void VpuLogLevelParse(void);
int VpuFillData(vpu_handle instance, VpuDecContext *ctx, const unsigned char *data, int length,
                int forced, int offset);
// 1 when the sequence header was parsed, 0 when not (yet), -1 when the VPU
// cannot decode the sequence.
int VpuSeqInit(vpu_handle instance, VpuDecContext *ctx, const VpuDecInput *in, unsigned int *bits,
               int *stepOk);
// 1 normally, 0 when the step ended early, -1 when the decoder is dead (the
// VPU did not come back, or a reopen failed).
int VpuDecBuf(VpuDecHandle handle, VpuDecContext *ctx, const VpuDecInput *in, unsigned int *bits,
              int *stepOk, int *gotOutput);
int VpuWaitBusy(void);
// mode 0 header in front of the input, 1 frame header, 2 decoded frame.
void VpuAccumulateConsumedBytes(VpuDecContext *ctx, int bytes, int mode, uint32_t frameStart,
                                uint32_t frameEnd);
void VpuCheckDeadLoop(VpuDecContext *ctx, const VpuDecInput *in, unsigned int *bits, int *stepOk);
int VpuBitsBufIsEnough(vpu_handle instance, int bytes);
void VpuBitsBufValidDataLength(vpu_handle instance, VpuDecContext *ctx, uint32_t *writeOffset,
                               uint32_t *freeBytes);
int VpuComputeValidSizeInRingBuf(uint32_t start, uint32_t end, uint32_t ringStart, uint32_t ringEnd);
// The virtual address of a ring position.
inline unsigned char *VpuRingVirt(const VpuDecContext *ctx, uint32_t phys) {
    return ctx->ringVirt + (phys - ctx->ringPhys);
}
void WrapperFileDumpBitstrem(FILE **file, const unsigned char *data, int length);
void WrapperFileDumpYUV(FILE **file, const unsigned char *y, const unsigned char *cb,
                        const unsigned char *cr, int lumaSize, int quarterSize, int jpegFormat);

// Codec headers (vpu_dec_headers.cpp): each writes its bytes and returns
// their count.
int VC1CreateRCVSeqHeader(unsigned char *out, const unsigned char *codecData, int width, int height,
                          int length);
int VC1CreateNALSeqHeader(unsigned char *out, const unsigned char *codecData, int codecDataLength,
                          const unsigned char *data, int length);
int VC1CreateRCVFrameHeader(unsigned char *out, int length);
int VC1CreateNalFrameHeader(unsigned char *out, const unsigned char *data, int length);
int VP8CreateSeqHeader(unsigned char *out, int width, int height, int length);
int VP8CreateFrameHeader(unsigned char *out, int length);
int DIV3CreateSeqHeader(unsigned char *out, int width, int height, int length);
int DIV3CreateFrameHeader(unsigned char *out, int length);

// ---- Output side ----
int VpuGetOutput(vpu_handle instance, VpuDecContext *ctx, unsigned int *bits, int skipMode,
                 int *gotOutput, int chunkSize, int *consumedFrame);
int VpuSaveDecodedFrameInfo(VpuDecContext *ctx, int index, vpu_output_info_rec *rec,
                            VpuFrameBufferDesc *frame);
int VpuLoadDispFrameInfo(VpuDecContext *ctx, int index, VpuDecOutputFrame *out);
int VpuSearchFrameBuf(VpuDecContext *ctx, int index, VpuFrameBufferDesc **frame);
int VpuSearchFrameIndex(const VpuDecContext *ctx, const VpuFrameBufferDesc *frame);
int VpuSearchFreeFrameBuf(const VpuDecContext *ctx, int *index);
int VpuDispFrameIsNotCleared(int index, const int *states);
int VpuConvertPicType(int codec, int picType, int picTypeExt);
int VpuConvertFieldType(int codec, const vpu_output_info_rec *rec);
uint32_t VpuConvertAspectRatio(int codec, int aspect, int width, int height, int profile, int level);
int VpuBitFlush(VpuDecContext *ctx);
int VpuDecClearOperationEOStoDEC(VpuDecContext *ctx);
int VpuResolutionChangeProcess(VpuDecHandle handle, VpuDecContext *ctx);
void VpuResolutionChangeResetGlobalVariables(VpuDecContext *ctx);
int VpuCopyValidSizeInRingBuf(unsigned char *dst, const VpuDecContext *ctx, uint32_t start,
                              uint32_t end, uint32_t ringStart, uint32_t ringEnd);
