// VPU wrapper, decoder interface: compressed input buffers in, decoded
// pictures out, in frame buffers that the caller lends. A plain function
// library over the VPU driver client; every operation returns a result code
// (VPU_DEC_OK is 0) and a decode step reports what happened as result bits.
//
// The wrapper allocates no per-decoder memory of its own: the caller asks
// how much it needs (VPU_DecQueryMem), allocates the blocks, and the decoder
// record lives at the start of block 0. The wrapper takes no lock; the
// caller serialises all calls.
//
// Calling order of one stream:
//   VPU_DecLoad (once per process), version queries, VPU_DecQueryMem, the
//   caller allocates, VPU_DecOpen, VPU_DecGetCapability, VPU_DecConfig, then
//   VPU_DecDecodeBuf repeatedly:
//     VPU_DEC_BUF_INIT_DONE / _RESOLUTION_CHANGED: VPU_DecGetInitialInfo,
//       VPU_DecRegisterFrameBuffer;
//     VPU_DEC_BUF_SHOW / _SHOW_DAMAGED: VPU_DecGetOutputFrame before the next
//       step, VPU_DecOutFrameDisplayed once the frame is no longer needed;
//     VPU_DEC_BUF_CONSUMED_INFO: VPU_DecGetConsumedFrameInfo.
//   At a seek VPU_DecFlushAll; after VPU_DEC_ERR_TIMEOUT VPU_DecReset; at the
//   end VPU_DecFlushAll, VPU_DecClose, the caller frees the blocks, and
//   VPU_DecUnLoad (once per process).
//
// Records that hold pointers use the native layout. Physical addresses are
// 32-bit; VPU memory lies below 2^31, so its virtual addresses fit 32 bits
// in VpuDmaDesc as well.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Result codes of every operation ----
typedef enum VpuDecRetCode {
    VPU_DEC_OK = 0,
    VPU_DEC_ERR_FAILURE = 1,   // a driver request failed, or the step could not go on
    VPU_DEC_ERR_PARAM = 2,     // null record, bad alignment or size, unknown codec or frame
    VPU_DEC_ERR_HANDLE = 3,    // null decoder handle
    VPU_DEC_ERR_NOT_SUPPORTED = 4,  // decode step: a sequence the VPU cannot decode
    VPU_DEC_ERR_SEQUENCE = 7,  // not allowed in the decoder's present state
    VPU_DEC_ERR_TIMEOUT = 8,   // decode step: dead until closed; flush: reset the VPU
} VpuDecRetCode;

// ---- Result bits of VPU_DecDecodeBuf (several may be set) ----
#define VPU_DEC_BUF_INPUT_TAKEN 0x1u     // input is in the ring; else offer it again
#define VPU_DEC_BUF_EOS 0x2u             // end of stream; no further frames
#define VPU_DEC_BUF_SHOW 0x4u            // a frame for display: VPU_DecGetOutputFrame
#define VPU_DEC_BUF_NO_SHOW 0x8u         // no frame for display this time
#define VPU_DEC_BUF_REPEAT 0x10u         // the frame for display is already out
#define VPU_DEC_BUF_DROPPED 0x20u        // a frame was decoded or skipped, not shown
#define VPU_DEC_BUF_SHOW_DAMAGED 0x40u   // as SHOW, but the picture may be damaged
#define VPU_DEC_BUF_NO_FRAME 0x80u       // no free frame buffer: give frames back
#define VPU_DEC_BUF_NEED_INPUT 0x100u    // nothing more before the next input
#define VPU_DEC_BUF_INIT_DONE 0x200u     // sequence parsed: initial info, register frames
#define VPU_DEC_BUF_SKIPPED 0x400u       // an input frame produced no frame
#define VPU_DEC_BUF_CONSUMED_INFO 0x800u // VPU_DecGetConsumedFrameInfo
#define VPU_DEC_BUF_RESOLUTION_CHANGED 0x1000u  // reopened: initial info, new frames

// ---- Codecs (the wrapper's numbering) ----
typedef enum VpuCodStd {
    VPU_CODEC_MPEG4 = 0,
    VPU_CODEC_DIVX3 = 1,
    VPU_CODEC_DIVX4 = 2,
    VPU_CODEC_DIVX56 = 3,
    VPU_CODEC_XVID = 4,
    VPU_CODEC_H263 = 5,
    VPU_CODEC_H264 = 6,
    VPU_CODEC_H264_EXT = 7,   // driver format 2 with the extension word set
    VPU_CODEC_VC1 = 8,        // simple and main profile (WMV 9)
    VPU_CODEC_VC1_AP = 9,     // advanced profile
    VPU_CODEC_MPEG2 = 10,     // MPEG-1 and MPEG-2
    VPU_CODEC_FORMAT6 = 11,   // driver format 6
    VPU_CODEC_JPEG = 12,
    VPU_CODEC_FORMAT8 = 13,   // driver format 8
    VPU_CODEC_VP8 = 14,
} VpuCodStd;

// ---- Memory request ----
typedef enum VpuMemKind {
    VPU_MEM_VIRT = 0,  // ordinary memory
    VPU_MEM_PHY = 1,   // physically contiguous memory
} VpuMemKind;

#define VPU_DEC_MEM_BLOCKS 2
// Block 1: the bitstream ring, then the first and the second work buffer.
#define VPU_DEC_RING_SIZE 0x300000
#define VPU_DEC_WORK1_SIZE 0x17E800
#define VPU_DEC_WORK2_SIZE 0x80000
#define VPU_DEC_BLOCK1_SIZE (VPU_DEC_RING_SIZE + VPU_DEC_WORK1_SIZE + VPU_DEC_WORK2_SIZE)
#define VPU_DEC_MEM_ALIGN 8

typedef struct VpuMemBlock {
    int alignment;
    int size;                 // bytes
    int kind;                 // VpuMemKind
    unsigned char *virtAddr;  // filled by the caller
    unsigned char *physAddr;  // filled by the caller (physically contiguous blocks)
    int reserved[3];
} VpuMemBlock;

typedef struct VpuMemRequest {
    int count;  // VPU_DEC_MEM_BLOCKS
    VpuMemBlock blocks[VPU_DEC_MEM_BLOCKS];
} VpuMemRequest;

// Physically contiguous memory (VPU_DecGetMem, VPU_DecFreeMem): the four
// words of the driver's memory descriptor.
typedef struct VpuDmaDesc {
    int size;             // given by the caller
    uint32_t physAddr;
    uint32_t driverAddr;
    uint32_t virtAddr;    // user virtual address
} VpuDmaDesc;

// ---- Open ----
typedef enum VpuFrameMapType {
    VPU_MAP_LINEAR = 0,
    VPU_MAP_TILED_FRAME = 1,
    VPU_MAP_TILED_FIELD = 2,
} VpuFrameMapType;

typedef struct VpuDecOpenParams {
    int codec;             // VpuCodStd
    int reorder;           // codecs 6 and 7
    int chromaInterleave;  // 1: NV12 chroma
    int mapType;           // VpuFrameMapType
    int tiledToLinear;
    int picWidth;
    int picHeight;
    int filePlay;          // nonzero asks for file-play mode; open writes 0 here
} VpuDecOpenParams;

// Decoder handle: the address of block 0.
typedef struct VpuDecContext *VpuDecHandle;

// ---- Input of one decode step ----
// A null data pointer is no input; data with length 0 marks the end of the
// stream. codecDataLength 0: no codec data; -1: none and no generated header.
typedef struct VpuDecInput {
    uint32_t physAddr;  // not read
    unsigned char *data;
    int length;
    unsigned char *codecData;
    int codecDataLength;
    int reserved[3];
} VpuDecInput;

// ---- Stream information (VPU_DecGetInitialInfo) ----
typedef struct VpuDecStreamInfo {
    int picWidth;
    int picHeight;
    int frameRateNum;
    int frameRateDen;
    int cropLeft, cropTop, cropRight, cropBottom;  // 0, 0, width, height when none
    int minFrameCount;
    int jpegSourceFormat;   // JPEG only, else 0
    int interlace;
    uint32_t sampleAspect;  // width:height, 16.16
    int reserved12;         // -1
    int addressAlign;       // bytes: 4096 for tiled maps, else 1
    int reserved[6];
} VpuDecStreamInfo;

// ---- Frame buffers ----
#define VPU_DEC_MAX_FRAMES 30

typedef struct VpuFrameBufferDesc {
    int strideY;
    int strideC;
    uint32_t physY, physCb, physCr;
    uint32_t physMv;
    uint32_t physYBottom, physCBottom;  // tiled field map only
    unsigned char *virtY, *virtCb, *virtCr;
    unsigned char *virtMv;
    unsigned char *virtYBottom, *virtCBottom;
    int reserved[6];
} VpuFrameBufferDesc;

// ---- Output frame (VPU_DecGetOutputFrame) ----
typedef enum VpuPicType {
    VPU_PIC_I = 0,
    VPU_PIC_P = 1,
    VPU_PIC_B = 2,
    VPU_PIC_IDR = 3,
    VPU_PIC_BI = 4,
    VPU_PIC_SKIP = 5,
    VPU_PIC_UNKNOWN = 6,
} VpuPicType;

typedef enum VpuFieldType {
    VPU_FIELD_NONE = 0,  // progressive or unknown
    VPU_FIELD_TOP = 1,
    VPU_FIELD_BOTTOM = 2,
    VPU_FIELD_TB = 3,    // interlaced frame, top field first
    VPU_FIELD_BT = 4,    // interlaced frame, bottom field first
} VpuFieldType;

// Kept in the decoder record, overwritten for each output frame.
typedef struct VpuFrameExtra {
    int decWidth;
    int decHeight;
    int cropLeft, cropTop, cropRight, cropBottom;
    uint32_t sampleAspect;  // 16.16
} VpuFrameExtra;

typedef struct VpuDecOutputFrame {
    VpuFrameBufferDesc *frame;  // the wrapper's copy of the frame
    int picType;                // VpuPicType
    int fieldType;              // VpuFieldType
    int decInfo;                // the driver's decode-information word, unchanged
    VpuFrameExtra *extra;
    int reserved[3];
} VpuDecOutputFrame;

// ---- Consumed input (VPU_DecGetConsumedFrameInfo) ----
typedef struct VpuDecConsumedInfo {
    VpuFrameBufferDesc *frame;  // the decoded frame, or null
    int startOffset;            // input bytes before the frame's data since the last report
    int length;                 // bytes of the frame's data
} VpuDecConsumedInfo;

// ---- Versions (shared with the encoder half) ----
typedef struct VpuDecVersion {
    int fwMajor, fwMinor, fwRelease, fwCode;
    int libMajor, libMinor, libRelease;
} VpuDecVersion;

typedef struct VpuWrapperVersion {
    int major;
    int minor;
    int release;
    const char *build;
} VpuWrapperVersion;

// ---- Configuration (VPU_DecConfig; the value is passed by address) ----
typedef enum VpuDecConfig {
    VPU_DEC_CFG_SKIP_MODE = 0,     // VpuDecSkipMode
    VPU_DEC_CFG_INPUT_MODE = 1,    // VpuDecInputMode
    VPU_DEC_CFG_BUFFER_DELAY = 2,  // buffered bytes below which no frame starts (65536)
} VpuDecConfig;

typedef enum VpuDecSkipMode {
    VPU_DEC_SKIP_NONE = 0,
    VPU_DEC_SKIP_PB = 1,     // drop B and P frames
    VPU_DEC_SKIP_B = 2,      // drop B frames
    VPU_DEC_SKIP_MODE3 = 3,
    VPU_DEC_SKIP_TO_KEY = 4, // search the next key frame
} VpuDecSkipMode;

typedef enum VpuDecInputMode {
    VPU_DEC_INPUT_NORMAL = 0,
    VPU_DEC_INPUT_NONE = 1,  // every input is taken as no input
    VPU_DEC_INPUT_EOS = 2,   // every input is taken as the end-of-stream marker
} VpuDecInputMode;

// ---- Capability queries (VPU_DecGetCapability) ----
typedef enum VpuDecCapability {
    VPU_DEC_CAP_FILE_MODE = 0,
    VPU_DEC_CAP_TILE = 1,
    VPU_DEC_CAP_CONSUMED_INFO = 2,
    VPU_DEC_CAP_RESOLUTION_CHANGE = 3,
} VpuDecCapability;

// ---- Decoder states (kept in the decoder record) ----
typedef enum VpuDecState {
    VPU_DEC_STATE_OPEN = 0,          // looking for the sequence header
    VPU_DEC_STATE_INIT_OK = 1,       // waiting for VPU_DecGetInitialInfo
    VPU_DEC_STATE_REGFRAME = 2,      // waiting for VPU_DecRegisterFrameBuffer
    VPU_DEC_STATE_DEC = 3,           // ready to start the next frame
    VPU_DEC_STATE_STARTFRAME = 4,    // a frame decode is running
    VPU_DEC_STATE_OUTOK = 5,         // waiting for VPU_DecGetOutputFrame
    VPU_DEC_STATE_EOS = 6,           // ended or flushed; real input restarts
    VPU_DEC_STATE_DEAD = 8,          // reopen after a size change failed
} VpuDecState;

// ---- Operations ----
int VPU_DecLoad(void);
int VPU_DecUnLoad(void);
int VPU_DecGetVersionInfo(VpuDecVersion *version);
int VPU_DecGetWrapperVersionInfo(VpuWrapperVersion *version);
int VPU_DecQueryMem(VpuMemRequest *mem);
int VPU_DecOpen(VpuDecHandle *handle, VpuDecOpenParams *params, VpuMemRequest *mem);
int VPU_DecGetCapability(VpuDecHandle handle, int query, int *answer);
int VPU_DecConfig(VpuDecHandle handle, int command, void *value);
// A negative input length is refused (VPU_DEC_ERR_PARAM). A busy wait that
// times out kills the decoder (VPU_DEC_ERR_TIMEOUT); a sequence the VPU
// cannot decode gives VPU_DEC_ERR_NOT_SUPPORTED at every step.
int VPU_DecDecodeBuf(VpuDecHandle handle, const VpuDecInput *input, unsigned int *bits);
int VPU_DecGetInitialInfo(VpuDecHandle handle, VpuDecStreamInfo *info);
int VPU_DecRegisterFrameBuffer(VpuDecHandle handle, const VpuFrameBufferDesc *frames, int count);
int VPU_DecGetOutputFrame(VpuDecHandle handle, VpuDecOutputFrame *frame);
int VPU_DecGetConsumedFrameInfo(VpuDecHandle handle, VpuDecConsumedInfo *info);
int VPU_DecOutFrameDisplayed(VpuDecHandle handle, VpuFrameBufferDesc *frame);
int VPU_DecFlushAll(VpuDecHandle handle);
// frames gets up to VPU_DEC_MAX_FRAMES pointers.
int VPU_DecAllRegFrameInfo(VpuDecHandle handle, VpuFrameBufferDesc **frames, int *count);
int VPU_DecClose(VpuDecHandle handle);
int VPU_DecReset(VpuDecHandle handle);
int VPU_DecGetMem(VpuDmaDesc *mem);
int VPU_DecFreeMem(VpuDmaDesc *mem);

#ifdef __cplusplus
}
#endif
