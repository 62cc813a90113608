// Encoder records of the VPU device "/dev/soc_vpu". They cross into the
// driver as they are: little-endian 32-bit words, 32-bit address words,
// fixed sizes; the wrapper zero-fills each one before it fills it. The
// frame record and the source frame record are vpu_frame_rec (vpudev.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/vpudev.h"

// Driver codec kinds of the open record.
#define VPU_ENC_KIND_MPEG4 0
#define VPU_ENC_KIND_H263 1
#define VPU_ENC_KIND_H264 2
#define VPU_ENC_KIND_MJPG 7

// Driver commands of vpu_EncGiveCommand.
#define VPU_ENC_CMD_ROTATION_ON 0     // no parameter
#define VPU_ENC_CMD_MIRROR_ON 2       // no parameter
#define VPU_ENC_CMD_MIRROR_DIR 6      // int *
#define VPU_ENC_CMD_ROTATION_ANGLE 7  // int *, degrees
#define VPU_ENC_CMD_MPEG4_HEADER 14   // vpu_enc_header_rec *
#define VPU_ENC_CMD_H264_HEADER 15    // vpu_enc_header_rec *
#define VPU_ENC_CMD_MJPG_HEADER 20    // vpu_enc_mjpg_header_rec *

// Header types of the header record.
#define VPU_ENC_MPEG4_VOS_HEADER 1
#define VPU_ENC_MPEG4_VIS_HEADER 2
#define VPU_ENC_MPEG4_VOL_HEADER 0
#define VPU_ENC_H264_SPS 0
#define VPU_ENC_H264_PPS 1

// Motion-JPEG tables of the open record.
#define VPU_ENC_HUFF_VAL_SIZE 162   // per table; the DC tables fill 16
#define VPU_ENC_HUFF_BITS_SIZE 256  // per table; 16 filled
#define VPU_ENC_QMAT_SIZE 64
#define VPU_ENC_CINFO_SIZE 24       // four 6-byte component entries

// Codec section of the open record (words 24 to 518).
typedef struct vpu_enc_mp4_sec {
    int32_t open28_32[5];  // 24..28: open words 28 to 32
} vpu_enc_mp4_sec;

typedef struct vpu_enc_h263_sec {
    int32_t open28_31[4];  // 24..27: open words 28 to 31
} vpu_enc_h263_sec;

typedef struct vpu_enc_avc_sec {
    int32_t open28_33[6];  // 24..29: open words 28 to 33
    int32_t rsv30[4];      // 30..33
    int32_t crop;          // 34: 1 when a crop edge is set
    int32_t crop_left;     // 35
    int32_t crop_right;    // 36
    int32_t crop_top;      // 37
    int32_t crop_bottom;   // 38
    int32_t rsv39[4];      // 39..42
} vpu_enc_avc_sec;

// Byte offsets from word 24.
typedef struct vpu_enc_mjpg_sec {
    int32_t src_format;   // 0: row of the component table
    int32_t word1;        // 4: 60
    int32_t rsv8[3];      // 8..16
    uint8_t rsv20[8];     // 20..27
    // 28: luma DC, luma AC, chroma DC, chroma AC
    uint8_t huff_val[4][VPU_ENC_HUFF_VAL_SIZE];
    uint8_t huff_bits[4][VPU_ENC_HUFF_BITS_SIZE];  // 676, same order
    uint8_t qmat[4][VPU_ENC_QMAT_SIZE];            // 1700: luma, Cb, luma, Cb
    uint8_t cinfo[VPU_ENC_CINFO_SIZE];             // 1956
} vpu_enc_mjpg_sec;

// Encoder open record (vpu_EncOpen), 530 words.
typedef struct vpu_enc_open_rec {
    uint32_t bs_phys;           // 0: bitstream buffer
    int32_t bs_size;            // 1: 0x100000
    int32_t kind;               // 2: VPU_ENC_KIND_*
    int32_t width, height;      // 3, 4: encoded size (exchanged for 90 and 270 degrees)
    int32_t frame_rate;         // 5: frames per second
    int32_t bit_rate;           // 6: kbit/s
    int32_t open26, open27;     // 7, 8: tuning words
    int32_t rsv9;               // 9
    int32_t gop;                // 10: frames
    int32_t linear_src;         // 11: open word 10
    int32_t map_type;           // 12: open word 9
    int32_t open22_24[3];       // 13..15
    int32_t open16;             // 16
    int32_t rsv17[3];           // 17..19
    int32_t open17;             // 20
    int32_t chroma_interleave;  // 21
    int32_t direct_output;      // 22: 0
    int32_t rsv23;              // 23
    union {
        vpu_enc_mp4_sec mp4;
        vpu_enc_h263_sec h263;
        vpu_enc_avc_sec avc;
        vpu_enc_mjpg_sec mjpg;
        int32_t words[495];
    } sec;                      // 24..518
    int32_t open13, open12, open14, open15;  // 519..522
    int32_t open18_21[4];       // 523..526
    int32_t open44_46[3];       // 527..529; 527 is 3 for H.263
} vpu_enc_open_rec;

// Initial information (vpu_EncGetInitialInfo).
typedef struct vpu_enc_init_info_rec {
    int32_t min_frames;  // 0: frames the encoder needs besides the two extra buffers
    int32_t rsv4[3];
} vpu_enc_init_info_rec;

// Work-buffer record of vpu_EncRegisterFrameBuffer.
typedef struct vpu_enc_work_rec {
    int32_t rsv0[2];
    uint32_t work_phys;  // 8: second buffer
    int32_t work_size;   // 12: 0x80000
} vpu_enc_work_rec;

// Header record (commands 14 and 15).
typedef struct vpu_enc_header_rec {
    uint32_t buf;   // 0: in: where to write; out: where the driver wrote
    int32_t size;   // 4: out: bytes written
    int32_t type;   // 8: VPU_ENC_MPEG4_* or VPU_ENC_H264_*
    int32_t flag;   // 12: 1 for MPEG-4
    int32_t level;  // 16: MPEG-4 profile-and-level indication
} vpu_enc_header_rec;

// Motion-JPEG header record (command 20).
typedef struct vpu_enc_mjpg_header_rec {
    int32_t rsv0;
    uint32_t buf_virt;  // 4: output virtual address
    int32_t size;       // 8: in: output buffer size; out: header bytes
} vpu_enc_mjpg_header_rec;

// Encode record (vpu_EncStartOneFrame).
typedef struct vpu_enc_param_rec {
    uint32_t src_frame;  // 0: address of the source frame record
    int32_t rsv1[2];     // 4, 8
    int32_t force_key;   // 12
    int32_t ctl12;       // 16: encode word 12
    int32_t qp;          // 20: quantisation parameter
    uint32_t out_addr;   // 24: 0 (output goes to the bitstream buffer)
    int32_t rsv28;       // 28
    int32_t ctl13;       // 32: encode word 13
} vpu_enc_param_rec;

// Output record (vpu_EncGetOutputInfo).
typedef struct vpu_enc_output_rec {
    uint32_t bs_addr;  // 0: produced bitstream in the bitstream buffer, 0 = none
    int32_t size;      // 4: its length
    int32_t rsv8[20];
} vpu_enc_output_rec;

#ifdef __cplusplus
static_assert(sizeof(vpu_enc_open_rec) == 530 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, gop) == 10 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, open16) == 16 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, open17) == 20 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, direct_output) == 22 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, sec) == 24 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, sec.avc.crop) == 34 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, sec.avc.crop_bottom) == 38 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, open13) == 519 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, open18_21) == 523 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_open_rec, open44_46) == 527 * 4, "encoder open record");
static_assert(offsetof(vpu_enc_mjpg_sec, huff_val) == 28, "Motion-JPEG section");
static_assert(offsetof(vpu_enc_mjpg_sec, huff_bits) == 676, "Motion-JPEG section");
static_assert(offsetof(vpu_enc_mjpg_sec, qmat) == 1700, "Motion-JPEG section");
static_assert(offsetof(vpu_enc_mjpg_sec, cinfo) == 1956, "Motion-JPEG section");
static_assert(sizeof(vpu_enc_mjpg_sec) == 495 * 4, "Motion-JPEG section");
static_assert(sizeof(vpu_enc_work_rec) == 16, "work-buffer record");
static_assert(sizeof(vpu_enc_header_rec) == 20, "header record");
static_assert(sizeof(vpu_enc_mjpg_header_rec) == 12, "Motion-JPEG header record");
static_assert(sizeof(vpu_enc_param_rec) == 36, "encode record");
static_assert(offsetof(vpu_enc_param_rec, qp) == 20, "encode record");
static_assert(offsetof(vpu_enc_param_rec, ctl13) == 32, "encode record");
static_assert(sizeof(vpu_enc_output_rec) == 88, "output record");
#endif
