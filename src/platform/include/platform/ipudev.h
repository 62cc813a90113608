// Requests and records of the IPU and frame-buffer drivers.
//
// All records are little-endian 32-bit words with 32-bit address words; they
// cross into the drivers unchanged, so their layouts are fixed here.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// "/dev/soc_ipu" (IPU control), opened for one request.
#define IPU_SET_VIDEO_AREA 0x490007UL    // arg: rectangle {x, y, w, h}
#define IPU_CLEAR_VIDEO_AREA 0x490008UL  // arg: 0

// "/dev/soc_ipua" (IPU 0), "/dev/soc_ipub" (IPU 1).
#define IPU_VERIFY_TASK 0x490001UL  // arg: ipu_task; 0 ok, 13..16 cut a crop by 8
#define IPU_START_TASK 0x490002UL   // arg: ipu_task
#define IPU_MEM_ALLOC 0x490003UL    // arg: one word, size in, handle out
#define IPU_MEM_FREE 0x490004UL     // arg: address of a word holding the address
#define IPU_STOP_DISPLAY 0x490006UL // arg: 0
#define IPU_MEM_MAP 0x490054UL      // arg: one word, handle in, address out
#define IPU_ROT_IC_TASK 0x490055UL  // arg: ipu_task

// Verify answers that ask the caller to shrink one crop by 8 pixels.
#define IPU_VERIFY_CUT_IN_WIDTH 13
#define IPU_VERIFY_CUT_IN_HEIGHT 14
#define IPU_VERIFY_CUT_OUT_WIDTH 15
#define IPU_VERIFY_CUT_OUT_HEIGHT 16

// "/dev/ipu_com": arg one word, a status word of the shared object in, the
// block's address out (0 and -1 are failures).
#define IPU_COM_MAP_BLOCK 0x0UL

// ---------------------------------------------------------------------------
// "/dev/fba".."/dev/fbd" (frame buffers 0..3) and "/dev/fb0".
#define FB_GET_VAR_INFO 0x490046UL        // arg: fb_var_info
#define FB_PUT_VAR_INFO 0x490047UL        // arg: fb_var_info
#define FB_SET_BLANK 0x490048UL           // arg: the integer itself (FB_BLANK_MODE_*)
#define FB_SET_GLOBAL_ALPHA 0x490050UL    // arg: {enable, alpha}
#define FB_SET_COLOR_KEY 0x490051UL       // arg: {enable, key}
#define FB_GET_MEM_ADDR 0x490053UL        // arg: one word out
#define FB_SET_LOCAL_ALPHA 0x490055UL     // arg: fb_local_alpha
#define FB_SET_LOCAL_ALPHA_BUF 0x490056UL // arg: address of a word holding an alpha address

// The standard frame-buffer requests on the same devices.
#define FBIO_GET_VSCREENINFO 0x4600UL  // arg: fb_var_info
#define FBIO_PUT_VSCREENINFO 0x4601UL  // arg: fb_var_info
#define FBIO_GET_FSCREENINFO 0x4602UL  // arg: fb_fix_info
#define FBIO_PAN_DISPLAY 0x4606UL      // arg: fb_var_info (xoffset, yoffset)
#define FBIO_BLANK 0x4611UL            // arg: the integer itself (FB_BLANK_MODE_*)
// The frame-buffer driver's own requests.
#define FBIO_SET_OVERLAY_POS 0xC0044624UL  // arg: fb_overlay_pos
#define FBIO_SET_LOCAL_ALPHA 0xC0104626UL  // arg: fb_local_alpha

// Blank values.
#define FB_BLANK_MODE_UNBLANK 0
#define FB_BLANK_MODE_NORMAL 1
#define FB_BLANK_MODE_POWERDOWN 4

// "activate" word of fb_var_info: apply even when unchanged.
#define FB_ACTIVATE_FORCE_BIT 0x80u

// fourcc codes, first character in the lowest byte.
#define IPU_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | \
     ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))
#define IPU_PIX_NV12 IPU_FOURCC('N', 'V', '1', '2')
#define IPU_PIX_I420 IPU_FOURCC('I', '4', '2', '0')
#define IPU_PIX_YV12 IPU_FOURCC('Y', 'V', '1', '2')
#define IPU_PIX_YUYV IPU_FOURCC('Y', 'U', 'Y', 'V')
#define IPU_PIX_UYVY IPU_FOURCC('U', 'Y', 'V', 'Y')
#define IPU_PIX_422P IPU_FOURCC('4', '2', '2', 'P')
#define IPU_PIX_Y444 IPU_FOURCC('Y', '4', '4', '4')
#define IPU_PIX_RGBP IPU_FOURCC('R', 'G', 'B', 'P')  // RGB565, little-endian words
#define IPU_PIX_RGBO IPU_FOURCC('R', 'G', 'B', 'O')  // RGB555, little-endian words
#define IPU_PIX_RGB3 IPU_FOURCC('R', 'G', 'B', '3')  // bytes R, G, B
#define IPU_PIX_BGR3 IPU_FOURCC('B', 'G', 'R', '3')  // bytes B, G, R
#define IPU_PIX_RGB4 IPU_FOURCC('R', 'G', 'B', '4')  // bytes B, G, R, X
#define IPU_PIX_ABGR IPU_FOURCC('A', 'B', 'G', 'R')  // bytes R, G, B, A

// IPU rotation codes: bit 0 vertical flip, bit 1 horizontal flip, bit 2 a
// 90-degree clockwise turn (flips first).
#define IPU_ROTATE_NONE 0
#define IPU_ROTATE_VERT_FLIP 1
#define IPU_ROTATE_HORIZ_FLIP 2
#define IPU_ROTATE_180 3
#define IPU_ROTATE_90_RIGHT 4
#define IPU_ROTATE_90_RIGHT_VFLIP 5
#define IPU_ROTATE_90_RIGHT_HFLIP 6
#define IPU_ROTATE_90_LEFT 7

// ---------------------------------------------------------------------------
// Records.

typedef struct fb_bitfield_info {
    uint32_t offset;
    uint32_t length;
    uint32_t msb_right;
} fb_bitfield_info;

// Variable screen information: 40 words.
typedef struct fb_var_info {
    uint32_t xres;            // word 0
    uint32_t yres;            // word 1
    uint32_t xres_virtual;    // word 2
    uint32_t yres_virtual;    // word 3
    uint32_t xoffset;         // word 4
    uint32_t yoffset;         // word 5
    uint32_t bits_per_pixel;  // word 6
    uint32_t grayscale;       // word 7
    fb_bitfield_info red;     // words 8..10
    fb_bitfield_info green;   // words 11..13
    fb_bitfield_info blue;    // words 14..16
    fb_bitfield_info transp;  // words 17..19
    uint32_t nonstd;          // word 20: pixel format fourcc
    uint32_t activate;        // word 21
    uint32_t height;          // word 22, mm
    uint32_t width;           // word 23, mm
    uint32_t accel_flags;
    uint32_t pixclock;
    uint32_t left_margin;
    uint32_t right_margin;
    uint32_t upper_margin;
    uint32_t lower_margin;
    uint32_t hsync_len;
    uint32_t vsync_len;
    uint32_t sync;
    uint32_t vmode;
    uint32_t rotate;
    uint32_t colorspace;
    uint32_t reserved[4];
} fb_var_info;

// Fixed screen information in the device's 32-bit layout (68 bytes).
typedef struct fb_fix_info {
    char id[16];
    uint32_t smem_start;  // physical address of the frame memory
    uint32_t smem_len;    // its length in bytes
    uint32_t type;
    uint32_t type_aux;
    uint32_t visual;
    uint16_t xpanstep;
    uint16_t ypanstep;
    uint16_t ywrapstep;
    uint16_t pad0;
    uint32_t line_length;  // bytes per line: xres * bits per pixel / 8
    uint32_t mmio_start;
    uint32_t mmio_len;
    uint32_t accel;
    uint16_t capabilities;
    uint16_t reserved[2];
    uint16_t pad1;
} fb_fix_info;

// Argument of FBIO_SET_OVERLAY_POS.
typedef struct fb_overlay_pos {
    uint16_t x;
    uint16_t y;
} fb_overlay_pos;

// Argument of FB_SET_LOCAL_ALPHA and FBIO_SET_LOCAL_ALPHA: {1, 0, 0, 0} in;
// the two alpha buffers' physical addresses come back in alpha_phy_addr0/1.
typedef struct fb_local_alpha {
    uint32_t enable;
    uint32_t alpha_in_pixel;
    uint32_t alpha_phy_addr0;
    uint32_t alpha_phy_addr1;
} fb_local_alpha;

// Arguments of FB_SET_GLOBAL_ALPHA and FB_SET_COLOR_KEY.
typedef struct fb_global_alpha {
    uint32_t enable;
    uint32_t alpha;
} fb_global_alpha;
typedef struct fb_color_key {
    uint32_t enable;
    uint32_t color_key;
} fb_color_key;

typedef struct ipu_crop {
    uint32_t x;
    uint32_t y;
    uint32_t w;
    uint32_t h;
} ipu_crop;

// IPU task (136 bytes), the argument of IPU_ROT_IC_TASK, IPU_VERIFY_TASK and
// IPU_START_TASK. Output crop is given in output orientation.
typedef struct ipu_task {
    struct {
        uint32_t width;        // 0
        uint32_t height;       // 4
        uint32_t format;       // 8
        ipu_crop crop;         // 12..27
        uint32_t paddr;        // 28
        uint8_t deinterlace;   // 32: enable
        uint8_t motion;        // 33
        uint8_t reserved[6];   // 34..39
    } input;
    struct {
        uint32_t width;        // 40
        uint32_t height;       // 44
        uint32_t format;       // 48
        uint8_t rotate;        // 52: IPU rotation code
        uint8_t pad[3];        // 53..55
        ipu_crop crop;         // 56..71
        uint32_t paddr;        // 72
    } output;
    uint8_t reserved[52];      // 76..127
    uint8_t priority;          // 128
    uint8_t task_id;           // 129
    uint8_t pad[2];            // 130..131
    int32_t timeout;           // 132
} ipu_task;

#ifdef __cplusplus
static_assert(sizeof(fb_var_info) == 160, "fb_var_info is 40 words");
static_assert(offsetof(fb_var_info, bits_per_pixel) == 24, "fb_var_info layout");
static_assert(offsetof(fb_var_info, nonstd) == 80, "fb_var_info layout");
static_assert(offsetof(fb_var_info, activate) == 84, "fb_var_info layout");
static_assert(sizeof(fb_fix_info) == 68, "fb_fix_info is the 32-bit layout");
static_assert(offsetof(fb_fix_info, smem_start) == 16, "fb_fix_info layout");
static_assert(offsetof(fb_fix_info, smem_len) == 20, "fb_fix_info layout");
static_assert(offsetof(fb_fix_info, line_length) == 44, "fb_fix_info layout");
static_assert(offsetof(fb_fix_info, capabilities) == 60, "fb_fix_info layout");
static_assert(sizeof(fb_overlay_pos) == 4, "fb_overlay_pos layout");
static_assert(sizeof(fb_local_alpha) == 16, "fb_local_alpha layout");
static_assert(sizeof(ipu_task) == 136, "ipu_task is 136 bytes");
static_assert(offsetof(ipu_task, input.format) == 8, "ipu_task layout");
static_assert(offsetof(ipu_task, input.crop) == 12, "ipu_task layout");
static_assert(offsetof(ipu_task, input.paddr) == 28, "ipu_task layout");
static_assert(offsetof(ipu_task, input.deinterlace) == 32, "ipu_task layout");
static_assert(offsetof(ipu_task, output.width) == 40, "ipu_task layout");
static_assert(offsetof(ipu_task, output.format) == 48, "ipu_task layout");
static_assert(offsetof(ipu_task, output.rotate) == 52, "ipu_task layout");
static_assert(offsetof(ipu_task, output.crop) == 56, "ipu_task layout");
static_assert(offsetof(ipu_task, output.paddr) == 72, "ipu_task layout");
static_assert(offsetof(ipu_task, priority) == 128, "ipu_task layout");
static_assert(offsetof(ipu_task, task_id) == 129, "ipu_task layout");
static_assert(offsetof(ipu_task, timeout) == 132, "ipu_task layout");
#endif
