// Requests and records of the VPU device "/dev/soc_vpu".
//
// Every request but VPU_REQ_IS_BUSY takes a call record: an array of native
// pointers, one per argument of the library call in argument order, each
// pointing at the caller's copy of that argument. The records below cross
// into the driver unchanged: little-endian 32-bit words, 32-bit address
// words, fixed sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Request codes: 0x5600 + n, no direction or size bits.
#define VPU_REQ_IS_BUSY 0x5600UL           // no call record: the argument is 0
#define VPU_REQ_WAIT_FOR_INT 0x5601UL      // {int timeout_ms}
#define VPU_REQ_SW_RESET 0x5602UL          // {vpu_handle, int index}
#define VPU_REQ_GET_VERSION 0x5603UL       // {vpu_version_rec *}
#define VPU_REQ_DEC_OPEN 0x5604UL          // {vpu_handle *, vpu_dec_open_rec *}
#define VPU_REQ_DEC_CLOSE 0x5606UL         // {vpu_handle}
#define VPU_REQ_DEC_SET_ESC_SEQ 0x5607UL   // {vpu_handle, int flag}
#define VPU_REQ_DEC_INITIAL_INFO 0x5608UL  // {vpu_handle, vpu_init_info_rec *}
#define VPU_REQ_DEC_REGISTER_FB 0x5609UL   // {vpu_handle, vpu_frame_rec *, int count, int stride, vpu_extra_buf_rec *}
#define VPU_REQ_DEC_GET_BITS 0x560bUL      // {vpu_handle, uint32_t *rd, uint32_t *wr, uint32_t *free}
#define VPU_REQ_DEC_UPDATE_BITS 0x560cUL   // {vpu_handle, int bytes}
#define VPU_REQ_DEC_START_FRAME 0x560dUL   // {vpu_handle, vpu_dec_param_rec *}
#define VPU_REQ_DEC_OUTPUT_INFO 0x560eUL   // {vpu_handle, vpu_output_info_rec *}
#define VPU_REQ_DEC_BITS_FLUSH 0x560fUL    // {vpu_handle}
#define VPU_REQ_DEC_CLR_DISP 0x5610UL      // {vpu_handle, int index}
#define VPU_REQ_DEC_COMMAND 0x5611UL       // {vpu_handle, int command, void *param}
#define VPU_REQ_GET_PHY_MEM 0x5612UL       // {vpu_mem_rec *}
#define VPU_REQ_FREE_PHY_MEM 0x5613UL      // {vpu_mem_rec *}
#define VPU_REQ_PHY_MEM_CHECK 0x5614UL     // {const char *} (second argument only)
#define VPU_REQ_GET_VIRT_MEM 0x5618UL      // {vpu_mem_rec *}; nonzero on success
#define VPU_REQ_FREE_VIRT_MEM 0x5619UL     // {vpu_mem_rec *}
#define VPU_REQ_PHY_MEMCPY 0x561eUL        // {void *dst, const void *src, int len}

// Start-one-frame answers besides 0.
#define VPU_START_END_OF_STREAM (-19)
#define VPU_START_NEED_DATA (-20)
// Initial-information answer for a sequence the VPU cannot decode (profile,
// chroma format, bit depth or size); any other nonzero answer means that no
// sequence header is buffered yet.
#define VPU_INIT_UNSUPPORTED (-95)

// Decoder instance handle: a driver-chosen 32-bit token (never 0).
typedef int32_t vpu_handle;

// Decoder open record (request 0x5604).
typedef struct vpu_dec_open_rec {
    int32_t format;             // 0: 2 is H.264
    uint32_t ring_phys;         // 4
    uint32_t ring_virt;         // 8: JPEG only
    int32_t ring_size;          // 12
    int32_t rsv16[2];           // 16, 20
    int32_t reorder;            // 24
    int32_t chroma_interleave;  // 28: 1 NV12, 0 planar
    int32_t file_play;          // 32
    int32_t width;              // 36
    int32_t height;             // 40
    int32_t avc_extension;      // 44
    int32_t rsv48[3];           // 48..56
    uint32_t work2_phys;        // 60
    int32_t work2_size;         // 64
    int32_t mp4_class;          // 68
    int32_t map_type;           // 72: 0 linear, 1 tiled frame, 2 tiled field
    int32_t tiled_to_linear;    // 76
    int32_t word80;             // 80: always 1
    int32_t jpeg;               // 84
} vpu_dec_open_rec;

// Initial-information record (request 0x5608).
typedef struct vpu_init_info_rec {
    int32_t width, height;        // 0, 4: aligned to macroblocks
    int32_t rsv8;                 // 8
    int32_t fr_num, fr_den;       // 12, 16: 0, 0 when the stream has no timing
    int32_t crop_left, crop_top;  // 20, 24
    int32_t crop_right, crop_bottom;  // 28, 32: edges, not amounts
    int32_t rsv36[4];             // 36..48
    int32_t min_frames;           // 52
    int32_t rsv56[5];             // 56..72
    int32_t jpeg_src_format;      // 76
    int32_t rsv80;                // 80
    int32_t profile, level;       // 84, 88
    int32_t interlace;            // 92: 0 or 1
    int32_t rsv96[6];             // 96..116
    int32_t aspect;               // 120: idc 1..16, or (sar_w << 16) | sar_h
    int32_t rsv124[7];            // 124..148
} vpu_init_info_rec;

// Decode-parameter record (request 0x560d).
typedef struct vpu_dec_param_rec {
    int32_t rsv0[3];        // 0, 4, 8
    int32_t key_search;     // 12
    int32_t skip_mode;      // 16: 0 none, 1 only I and IDR, 2 skip non-reference B
    int32_t skip_count;     // 20
    int32_t chunk_size;     // 24
    int32_t rsv28[4];       // 28..40
    uint32_t jpeg_phys;     // 44
    uint32_t jpeg_virt;     // 48
} vpu_dec_param_rec;

// Output-information record (request 0x560e).
typedef struct vpu_output_info_rec {
    int32_t disp_idx;        // 0: >= 0 frame; -1 ended; -2, -3 none this time
    int32_t dec_idx;         // 4: >= 0 frame; -1 no free frame; -2 skipped; -3 nothing decoded
    int32_t rsv8;            // 8
    int32_t pic_type;        // 12: 0 I, 1 P, 2 B
    int32_t rsv16;           // 16
    int32_t pic_type_ext;    // 20: bit 0 IDR
    int32_t rsv24[8];        // 24..52
    int32_t status;          // 56
    int32_t interlaced;      // 60
    int32_t more_in_chunk;   // 64
    int32_t rsv68;           // 68
    int32_t pic_struct;      // 72: 1 top field, 2 bottom field, 3 frame
    int32_t top_first;       // 76
    int32_t rsv80;           // 80
    int32_t progressive;     // 84
    int32_t rsv88;           // 88
    int32_t dec_height;      // 92
    int32_t dec_width;       // 96
    int32_t crop_left, crop_top, crop_right, crop_bottom;  // 100..112
    int32_t aspect;          // 116
    int32_t rsv120[5];       // 120..136
    int32_t dec_info;        // 140
    int32_t rsv144[18];      // 144..212
    uint32_t start_phys;     // 216: ring address of the frame's first byte
    uint32_t end_phys;       // 220: ring address just past its last byte
    int32_t consumed;        // 224: bytes from 216 to 220 modulo the ring size
    int32_t rsv228[20];      // 228..304
} vpu_output_info_rec;

// Frame record (one per registered frame, request 0x5609).
typedef struct vpu_frame_rec {
    int32_t stride_y;   // 0
    int32_t stride_c;   // 4
    int32_t index;      // 8
    uint32_t y_phys;    // 12
    uint32_t cb_phys;   // 16
    uint32_t cr_phys;   // 20
    uint32_t mv_phys;   // 24
} vpu_frame_rec;

// Extra-buffer record (request 0x5609).
typedef struct vpu_extra_buf_rec {
    uint32_t work_phys;   // 0
    int32_t work_size;    // 4
    uint32_t work2_phys;  // 8: VP8 only
    int32_t work2_size;   // 12
    int32_t rsv16[3];     // 16..24
} vpu_extra_buf_rec;

// Memory descriptor (requests 0x5612, 0x5613, 0x5618, 0x5619).
typedef struct vpu_mem_rec {
    int32_t size;        // 0: given by the caller
    uint32_t phys;       // 4
    uint32_t drv_addr;   // 8
    uint32_t virt;       // 12
} vpu_mem_rec;

// Version record (request 0x5603).
typedef struct vpu_version_rec {
    int32_t fw_major, fw_minor, fw_release, fw_code;
    int32_t lib_major, lib_minor, lib_release;
} vpu_version_rec;

#ifdef __cplusplus
static_assert(sizeof(vpu_dec_open_rec) == 88, "open record");
static_assert(offsetof(vpu_dec_open_rec, chroma_interleave) == 28, "open record");
static_assert(offsetof(vpu_dec_open_rec, work2_phys) == 60, "open record");
static_assert(offsetof(vpu_dec_open_rec, map_type) == 72, "open record");
static_assert(offsetof(vpu_dec_open_rec, jpeg) == 84, "open record");
static_assert(sizeof(vpu_init_info_rec) == 152, "initial information");
static_assert(offsetof(vpu_init_info_rec, crop_left) == 20, "initial information");
static_assert(offsetof(vpu_init_info_rec, min_frames) == 52, "initial information");
static_assert(offsetof(vpu_init_info_rec, jpeg_src_format) == 76, "initial information");
static_assert(offsetof(vpu_init_info_rec, profile) == 84, "initial information");
static_assert(offsetof(vpu_init_info_rec, interlace) == 92, "initial information");
static_assert(offsetof(vpu_init_info_rec, aspect) == 120, "initial information");
static_assert(sizeof(vpu_dec_param_rec) == 52, "decode parameters");
static_assert(offsetof(vpu_dec_param_rec, key_search) == 12, "decode parameters");
static_assert(offsetof(vpu_dec_param_rec, jpeg_phys) == 44, "decode parameters");
static_assert(sizeof(vpu_output_info_rec) == 308, "output information");
static_assert(offsetof(vpu_output_info_rec, pic_type) == 12, "output information");
static_assert(offsetof(vpu_output_info_rec, pic_type_ext) == 20, "output information");
static_assert(offsetof(vpu_output_info_rec, status) == 56, "output information");
static_assert(offsetof(vpu_output_info_rec, pic_struct) == 72, "output information");
static_assert(offsetof(vpu_output_info_rec, progressive) == 84, "output information");
static_assert(offsetof(vpu_output_info_rec, dec_height) == 92, "output information");
static_assert(offsetof(vpu_output_info_rec, aspect) == 116, "output information");
static_assert(offsetof(vpu_output_info_rec, dec_info) == 140, "output information");
static_assert(offsetof(vpu_output_info_rec, start_phys) == 216, "output information");
static_assert(offsetof(vpu_output_info_rec, consumed) == 224, "output information");
static_assert(sizeof(vpu_frame_rec) == 28, "frame record");
static_assert(offsetof(vpu_frame_rec, mv_phys) == 24, "frame record");
static_assert(sizeof(vpu_extra_buf_rec) == 28, "extra-buffer record");
static_assert(sizeof(vpu_mem_rec) == 16, "memory descriptor");
static_assert(sizeof(vpu_version_rec) == 28, "version record");
#endif
