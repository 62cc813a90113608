// The display-control block "/shmem/vss_shmem": surface slots and display
// device records shared by every process, guarded by "/nsem/vss_lock".
//
// The layout is a format between processes: little-endian 32-bit words,
// 32-bit address words, every offset fixed and checked below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "isink/vss.h"
#include "platform/ipudev.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VSS_BLOCK_SIZE 13356
#define VSS_SLOTS 8
#define VSS_DEVICES 6
#define VSS_DEVICE_BUFFERS 3  // each device's frame buffer is triple-buffered

// Slot states.
#define VS_STATE_FREE 0
#define VS_STATE_DRAWABLE 1
#define VS_STATE_HIDDEN 2  // window off the device or under 16 pixels

// Clip flags of a slot.
#define VS_CLIP_LEFT 1
#define VS_CLIP_RIGHT 2
#define VS_CLIP_TOP 4
#define VS_CLIP_BOTTOM 8
#define VS_CLIP_OFF 16  // window entirely off the device

// Edges in pixels; right and bottom are exclusive.
typedef struct vs_rect {
    int32_t left, right, top, bottom;
} vs_rect;

// A subframe allocation as the block keeps it (32-bit words).
typedef struct vss_subbuf {
    uint32_t size;
    uint32_t handle;  // allocator handle; stays 0 (nothing allocates subframes)
    uint32_t paddr;
    uint32_t vaddr;
} vss_subbuf;

// Surface slot, 316 bytes.
typedef struct vss_slot {
    int32_t id;              // 0: slot i holds i + 1
    int32_t next;            // 4: next surface up on the device (0 none)
    int32_t dev_id;          // 8: device record id 1..6
    uint32_t src_paddr;      // 12: current source frame (0 none yet)
    int32_t update;          // 16
    uint32_t subframe[6];    // 20: five words of the caller, then "ABGR"
    vss_subbuf subbuf[2];    // 44, 60
    uint8_t unused0[16];     // 76
    uint32_t drawn;          // 92: bit b: buffer b holds the current frame
    int32_t state;           // 96: VS_STATE_*
    vs_source src;           // 100
    vs_window win;           // 132: requested window
    vs_rect clip;            // 152: clipped window
    ipu_task task;           // 168
    int32_t subframe_on;     // 304
    int32_t clip_flags;      // 308: VS_CLIP_*
    // 312: next surface created by the same process. The block lies below
    // 2^31 in every process, so the address of a slot round-trips through
    // this 32-bit word (uintptr_t to uint32_t and back); another process's
    // value means nothing here.
    uint32_t local_next;
} vss_slot;

// Display device record, 320 bytes.
typedef struct vss_device {
    int32_t head;                           // 0: bottom-most surface id (0 none)
    int32_t fb_num;                         // 4: -1 marks an unused record
    int32_t main_fb_num;                    // 8
    int32_t next_buf;                       // 12: buffer drawn next, 0..2
    uint32_t clear_mask;                    // 16: bit b: clear buffer b before drawing
    uint32_t buf_paddr[VSS_DEVICE_BUFFERS]; // 20
    uint32_t format;                        // 32: fourcc
    vs_rect rect;                           // 36
    int32_t width;                          // 52
    int32_t height;                         // 56
    int32_t id;                             // 60: record i holds i + 1
    int32_t opened;                         // 64
    int32_t local_alpha;                    // 68
    fb_var_info saved_var;                  // 72: put back at close
    int32_t vs_count;                       // 232
    uint8_t unused0[8];                     // 236
    int32_t vsmax;                          // 244
    int32_t mode_index;                     // 248
    int32_t mode_count;                     // 252: 0..3
    int32_t drawing;                        // 256: 1 while a process draws
    int32_t close;                          // 260: power down after the last surface
    VideoMode modes[VS_MAX_MODES];            // 264
    char name[VS_NAME_SIZE];                // 312
} vss_device;

typedef struct vss_block {
    vss_slot slots[VSS_SLOTS];        // 0
    vss_device devices[VSS_DEVICES];  // 2528
    int32_t initialised;              // 4448: 1 once filled from the configuration
    uint8_t unused[8904];             // 4452
} vss_block;

#ifdef __cplusplus
}

static_assert(sizeof(vs_source) == 32 && sizeof(vs_window) == 20 && sizeof(vs_rect) == 16,
              "caller records");
static_assert(sizeof(VideoMode) == 16, "video mode");
static_assert(sizeof(vss_slot) == 316, "surface slot");
static_assert(offsetof(vss_slot, next) == 4 && offsetof(vss_slot, dev_id) == 8 &&
                  offsetof(vss_slot, src_paddr) == 12 && offsetof(vss_slot, update) == 16 &&
                  offsetof(vss_slot, subframe) == 20 && offsetof(vss_slot, subbuf) == 44 &&
                  offsetof(vss_slot, subbuf[1]) == 60 && offsetof(vss_slot, unused0) == 76 &&
                  offsetof(vss_slot, drawn) == 92 && offsetof(vss_slot, state) == 96 &&
                  offsetof(vss_slot, src) == 100 && offsetof(vss_slot, win) == 132 &&
                  offsetof(vss_slot, clip) == 152 && offsetof(vss_slot, task) == 168 &&
                  offsetof(vss_slot, subframe_on) == 304 && offsetof(vss_slot, clip_flags) == 308 &&
                  offsetof(vss_slot, local_next) == 312,
              "surface slot layout");
static_assert(sizeof(vss_device) == 320, "device record");
static_assert(offsetof(vss_device, fb_num) == 4 && offsetof(vss_device, main_fb_num) == 8 &&
                  offsetof(vss_device, next_buf) == 12 && offsetof(vss_device, clear_mask) == 16 &&
                  offsetof(vss_device, buf_paddr) == 20 && offsetof(vss_device, format) == 32 &&
                  offsetof(vss_device, rect) == 36 && offsetof(vss_device, width) == 52 &&
                  offsetof(vss_device, height) == 56 && offsetof(vss_device, id) == 60 &&
                  offsetof(vss_device, opened) == 64 && offsetof(vss_device, local_alpha) == 68 &&
                  offsetof(vss_device, saved_var) == 72 && offsetof(vss_device, vs_count) == 232 &&
                  offsetof(vss_device, unused0) == 236 && offsetof(vss_device, vsmax) == 244 &&
                  offsetof(vss_device, mode_index) == 248 && offsetof(vss_device, mode_count) == 252 &&
                  offsetof(vss_device, drawing) == 256 && offsetof(vss_device, close) == 260 &&
                  offsetof(vss_device, modes) == 264 && offsetof(vss_device, name) == 312,
              "device record layout");
static_assert(sizeof(vss_block) == VSS_BLOCK_SIZE, "display-control block");
static_assert(offsetof(vss_block, devices) == 2528 && offsetof(vss_block, initialised) == 4448 &&
                  offsetof(vss_block, unused) == 4452,
              "display-control block layout");
#endif
