// Shared state of the four frame buffers (internal to the frame-buffer
// stand-in and the screen reader). One record in a file under the platform
// root, mapped by every process that opens a frame buffer.
#pragma once
#include <stdint.h>

#include "platform/ipudev.h"

#define FB_COUNT 4
// Frame memory of each frame buffer: the panel (1280 x 800) at 32 bits per
// pixel, three buffers deep. Geometries that need more are refused.
#define FB_MEM_BYTES (1280u * 800u * 4u * 3u)
// Largest visible geometry, and so the size of each local-alpha buffer.
#define FB_MAX_XRES 1920u
#define FB_MAX_YRES 1088u
#define FB_ALPHA_BYTES (FB_MAX_XRES * FB_MAX_YRES)

struct fb_unit_state {
    fb_var_info var;
    uint32_t mem_addr;  // 0 until the first open allocates it
    uint32_t mem_len;
    int32_t blank;      // FB_BLANK_MODE_*
    uint16_t ovl_x, ovl_y;
    uint32_t local_alpha_on;
    uint32_t alpha_addr[2];  // 0 until local alpha is first enabled
    uint32_t alpha_active;   // address of the active alpha buffer
    uint32_t global_alpha_on, global_alpha;
    uint32_t color_key_on, color_key;
};

struct fb_shared_state {
    uint32_t magic;
    uint32_t size;
    fb_unit_state fb[FB_COUNT];
};

// Holds the state locked (within the process and across processes) while
// alive. state is null when the record cannot be mapped (or, for a reader,
// does not exist yet).
struct FbStateLock {
    // create: make the record (and the mode files) when missing.
    explicit FbStateLock(bool create = true);
    ~FbStateLock();
    FbStateLock(const FbStateLock &) = delete;
    FbStateLock &operator=(const FbStateLock &) = delete;
    fb_shared_state *state = nullptr;
};

// Defaults of one frame buffer (1280 x 800, three buffers, "BGR3").
void fb_unit_defaults(fb_unit_state *u, int index);
// Sets the colour fields of var for its format (nonstd).
void fb_var_set_format(fb_var_info *var, uint32_t fourcc);
