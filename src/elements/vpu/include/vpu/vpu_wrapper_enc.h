// VPU wrapper, encoder interface: raw frames in physically contiguous memory
// in, an MPEG-4, H.263, H.264 or Motion-JPEG bitstream out. The same plain
// function library as the decoder half (vpu/vpu_wrapper.h), whose memory
// request, DMA descriptor, frame descriptor and version records it shares.
//
// Calling order:
//   VPU_EncLoad, VPU_EncQueryMem, the caller allocates both blocks,
//   VPU_EncOpenSimp (or VPU_EncOpen), VPU_EncConfig, VPU_EncGetInitialInfo,
//   VPU_EncRegisterFrameBuffer, then VPU_EncEncodeFrame repeatedly, each
//   source frame given again until VPU_ENC_BUF_INPUT_USED is set; after
//   VPU_ENC_ERR_TIMEOUT the caller resets (VPU_EncReset); VPU_EncClose, the
//   caller frees both blocks, VPU_EncUnLoad.
//
// The context and the encode parameters hold addresses in 32-bit words:
// both memory blocks, the source and output buffers and a source frame
// descriptor passed by address must lie below 2^32 (VPU memory does).
#pragma once

#include <stdint.h>

#include "vpu/vpu_wrapper.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Result codes ----
typedef enum VpuEncRetCode {
    VPU_ENC_OK = 0,
    VPU_ENC_ERR_FAILURE = 1,  // a driver call failed
    VPU_ENC_ERR_PARAM = 2,
    VPU_ENC_ERR_HANDLE = 3,   // null handle
    VPU_ENC_ERR_TIMEOUT = 8,  // the VPU did not come back: reset it
} VpuEncRetCode;

// ---- Output bits of VPU_EncEncodeFrame ----
// A call reports 0x4 (headers only, frame not taken), 0x9 (frame encoded)
// or 0x11 (frame taken, no bitstream).
#define VPU_ENC_BUF_INPUT_USED 0x1u
#define VPU_ENC_BUF_HEADER 0x4u
#define VPU_ENC_BUF_FRAME 0x8u
#define VPU_ENC_BUF_NO_OUTPUT 0x10u

// Codecs: VPU_CODEC_MPEG4, VPU_CODEC_H263, VPU_CODEC_H264, VPU_CODEC_JPEG
// (Motion-JPEG) of the decoder's numbering.

// Motion-JPEG source formats (open word 11).
typedef enum VpuEncMjpgFormat {
    VPU_ENC_MJPG_420 = 0,
    VPU_ENC_MJPG_422H = 1,
    VPU_ENC_MJPG_422V = 2,
    VPU_ENC_MJPG_444 = 3,
    VPU_ENC_MJPG_400 = 4,
} VpuEncMjpgFormat;

// ---- Memory (VPU_EncQueryMem) ----
#define VPU_ENC_MEM_BLOCKS 2
#define VPU_ENC_MEM_ALIGN 8
#define VPU_ENC_CONTEXT_SIZE 68        // block 0, ordinary memory
#define VPU_ENC_BITSTREAM_SIZE 0x100000
#define VPU_ENC_WORK_SIZE 0x80000      // the second buffer, behind the bitstream buffer
#define VPU_ENC_BLOCK1_SIZE (VPU_ENC_BITSTREAM_SIZE + VPU_ENC_WORK_SIZE + 8)

#define VPU_ENC_MAX_FRAMES 30  // descriptors of one registration, the two extra buffers included

// The encoder record in block 0; the handle is its address.
typedef struct VpuEncContext {
    int32_t instance;       // 0: the driver's instance handle
    int32_t headersDue;     // 1: stays 1 for Motion-JPEG
    int32_t headersAlone;   // 2: headers just delivered alone, until the next frame
    int32_t headerOnlyCount;  // 3
    int32_t directOutput;   // 4: 0, output is copied out of the bitstream buffer
    uint32_t bsPhys;        // 5
    uint32_t bsVirt;        // 6
    int32_t bsSize;         // 7: 0x100000
    uint32_t workPhys;      // 8: the second buffer
    uint32_t workVirt;      // 9
    int32_t workSize;       // 10: 0x80000
    uint32_t tablePhys;     // 11: other processor classes only
    uint32_t tableVirt;     // 12
    int32_t frameCount;     // 13: registered frames (count given minus 2)
    int32_t mapType;        // 14: VpuFrameMapType
    int32_t linearSrc;      // 15: nonzero: source addresses are not packed for the tiled map
    int32_t mjpgFormat;     // 16: VpuEncMjpgFormat
} VpuEncContext;

typedef VpuEncContext *VpuEncHandle;

// ---- Open ----
// Words not named are tuning words passed to the driver (12 to 37, 44 to 46)
// or not read.
typedef struct VpuEncOpenParams {
    int32_t codec;             // 0
    int32_t picWidth;          // 1
    int32_t picHeight;         // 2
    int32_t rotation;          // 3: degrees, 0, 90, 180, 270
    int32_t frameRate;         // 4: frames per second
    int32_t bitRate;           // 5: kbit/s
    int32_t gopSize;           // 6: frames
    int32_t chromaInterleave;  // 7
    int32_t mirror;            // 8: value of driver command 6
    int32_t mapType;           // 9: VpuFrameMapType
    int32_t linearSrc;         // 10: see VpuEncContext
    int32_t mjpgFormat;        // 11: VpuEncMjpgFormat
    int32_t tuning[26];        // 12..37
    int32_t reserved38[6];     // 38..43
    int32_t tuning44[3];       // 44..46
    int32_t reserved47[9];     // 47..55
} VpuEncOpenParams;

// Words 0 to 11 of VpuEncOpenParams; the rest take the defaults.
typedef struct VpuEncOpenParamsSimp {
    int32_t codec;
    int32_t picWidth;
    int32_t picHeight;
    int32_t rotation;
    int32_t frameRate;
    int32_t bitRate;
    int32_t gopSize;
    int32_t chromaInterleave;
    int32_t mirror;
    int32_t mapType;
    int32_t linearSrc;
    int32_t mjpgFormat;
} VpuEncOpenParamsSimp;

// ---- One frame ----
typedef struct VpuEncEncodeParams {
    int32_t codec;         // 0
    int32_t picWidth;      // 1: also the source luma stride
    int32_t picHeight;     // 2
    int32_t frameRate;     // 3
    int32_t quantParam;    // 4
    uint32_t srcPhys;      // 5
    uint32_t srcVirt;      // 6
    int32_t srcSize;       // 7: not read
    uint32_t outPhys;      // 8
    uint32_t outVirt;      // 9
    int32_t outSize;       // 10: bytes
    int32_t forceKey;      // 11: H.264: nonzero sends the headers again
    int32_t control12;     // 12: passed to the driver
    int32_t control13;     // 13: passed to the driver
    uint32_t outBits;      // 14: out, VPU_ENC_BUF_*
    int32_t outLength;     // 15: out, bytes
    uint32_t srcFrame;     // 16: address of a VpuFrameBufferDesc, or 0 (then 5 and 6 are the source)
} VpuEncEncodeParams;

typedef struct VpuEncInitInfo {
    int32_t minFrameCount;  // descriptors to register, the two extra buffers included
    int32_t addressAlign;   // bytes: 4096 for tiled maps, else 1
} VpuEncInitInfo;

// ---- Operations ----
int VPU_EncLoad(void);
int VPU_EncUnLoad(void);
int VPU_EncGetVersionInfo(VpuDecVersion *version);
int VPU_EncGetWrapperVersionInfo(VpuWrapperVersion *version);
int VPU_EncQueryMem(VpuMemRequest *mem);
int VPU_EncOpen(VpuEncHandle *handle, VpuMemRequest *mem, VpuEncOpenParams *params);
int VPU_EncOpenSimp(VpuEncHandle *handle, VpuMemRequest *mem, VpuEncOpenParamsSimp *params);
// Command 0 does nothing; any other is refused.
int VPU_EncConfig(VpuEncHandle handle, int command, void *param);
int VPU_EncGetInitialInfo(VpuEncHandle handle, VpuEncInitInfo *info);
// The last two descriptors are the two extra buffers (their luma addresses).
int VPU_EncRegisterFrameBuffer(VpuEncHandle handle, const VpuFrameBufferDesc *frames, int count,
                               int srcStride);
int VPU_EncEncodeFrame(VpuEncHandle handle, VpuEncEncodeParams *params);
int VPU_EncReset(VpuEncHandle handle);
int VPU_EncClose(VpuEncHandle handle);
int VPU_EncGetMem(VpuDmaDesc *mem);
int VPU_EncFreeMem(VpuDmaDesc *mem);
int VpuEncGetIntraQP(void);  // -1

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(VpuEncContext) == VPU_ENC_CONTEXT_SIZE, "encoder context");
static_assert(offsetof(VpuEncContext, frameCount) == 13 * 4, "encoder context");
static_assert(sizeof(VpuEncOpenParams) == 56 * 4, "open parameters");
static_assert(offsetof(VpuEncOpenParams, tuning) == 12 * 4, "open parameters");
static_assert(offsetof(VpuEncOpenParams, tuning44) == 44 * 4, "open parameters");
static_assert(sizeof(VpuEncOpenParamsSimp) == 12 * 4, "simple open parameters");
static_assert(sizeof(VpuEncEncodeParams) == 17 * 4, "encode parameters");
static_assert(offsetof(VpuEncEncodeParams, outBits) == 14 * 4, "encode parameters");
static_assert(offsetof(VpuEncEncodeParams, srcFrame) == 16 * 4, "encode parameters");
#endif
