// What the screen shows: the frame buffers' state and pixels as any process
// under the platform root sees them (for the snapshot tool and tests).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct screen_fb_info {
    uint32_t xres, yres, xres_virtual, yres_virtual;
    uint32_t xoffset, yoffset;  // pan
    uint32_t bits_per_pixel;
    uint32_t format;            // fourcc ("BGR3" ...)
    uint32_t mem_addr;          // frame memory (arena address), 0 before the first open
    uint32_t mem_len;
    uint32_t line_length;       // bytes
    int32_t blank;              // 0 unblank, 1 blank, 4 power down
    uint32_t ovl_x, ovl_y;      // overlay position
    uint32_t local_alpha_on;
    uint32_t alpha_addr[2];     // the two local-alpha buffers (xres x yres bytes), 0 if none
    uint32_t alpha_active;      // address of the active one
    uint32_t global_alpha_on, global_alpha;
    uint32_t color_key_on, color_key;
} screen_fb_info;

// State of frame buffer fb (0..3); the defaults while no process has opened
// a frame buffer under this root. 0, or < 0 for a bad index or no root.
int screen_fb_get(int fb, screen_fb_info *out);

// An RGB image, three bytes a pixel (R, G, B), rows of width pixels.
typedef struct screen_image {
    uint32_t width, height;
    uint8_t *rgb;
} screen_image;

// fb < 0: the screen: frame buffer 0's visible region (black when blanked)
// with frame buffer 1 over it at its overlay position, through its active
// local alpha when that is on, else its global alpha when on, else opaque,
// and not at all when blanked. fb 0..3: that frame buffer's visible region
// alone, whatever its blank state. 0, or < 0 (img untouched).
int screen_capture(int fb, screen_image *img);
void screen_image_free(screen_image *img);

#ifdef __cplusplus
}
#endif
