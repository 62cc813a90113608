// Display devices and video surfaces.
//
// The display devices (frame buffers with their pixel format, resolution and
// video modes) are described in "/sdc/vssconfig" and published to every
// process in the display-control block (isink/vss_block.h). A video surface
// is a source of frames in physically contiguous memory that the IPU draws,
// scaled, clipped and rotated, into a window of a device.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VS_MAX_MODES 3
#define VS_NAME_SIZE 8  // at most 7 characters and a NUL
#define VS_MAX_DEVICES 6
#define VS_MODE_TEXT_SIZE 48  // room for any video_mode_to_str text

typedef struct VideoMode {
    int32_t width, height, refresh;
    int32_t interlaced;  // 1 for "i", 0 for "p"
} VideoMode;

// A display device as queryVideoDevice gives it.
typedef struct VideoDeviceDesc {
    char name[VS_NAME_SIZE];
    int32_t fb_num;  // frame-buffer number: the id that names the device
    int32_t max_width, max_height;
    int32_t mode_num;
    VideoMode modes[VS_MAX_MODES];  // the first mode_num are written
} VideoDeviceDesc;

// Fills desc with device index (0..5): 0, or -1 for an index not below 6, a
// null desc, a block that cannot be reached or a record that holds no device.
int queryVideoDevice(int index, VideoDeviceDesc *desc);

// Up to four characters packed into a fourcc, the first in the lowest byte.
uint32_t fmt_from_str(const char *text);
// "<anything>:<width>x<height><p|i>-<rate>" into mode: 0, or -1 (mode
// untouched).
int video_mode_from_str(const char *text, VideoMode *mode);
// "U:%dx%d%s-%d\n" into text (VS_MODE_TEXT_SIZE bytes).
void video_mode_to_str(char *text, const VideoMode *mode);

// --- Video surfaces -------------------------------------------------------

// Source: crop edges (right and bottom exclusive), size (multiples of 8),
// fourcc, one word not read.
typedef struct vs_source {
    int32_t crop_left, crop_right, crop_top, crop_bottom;
    int32_t width, height;
    uint32_t format;
    int32_t reserved;
} vs_source;

// Window on the device (pixels; right and bottom exclusive) and the IPU
// rotation code 0..7.
typedef struct vs_window {
    int32_t left, right, top, bottom;
    int32_t rotation;
} vs_window;

// Argument of render2VideoSurface: the frame's physical address first.
typedef struct vs_frame {
    uint32_t paddr;
} vs_frame;

// Argument of configVideoSurface: size of the command's data and the data.
typedef struct vs_config_param {
    int size;
    void *data;
} vs_config_param;

// Configuration commands.
#define VS_CONFIG_LAYER 1        // no data: raise the surface to the top
#define VS_CONFIG_WINDOW 2       // vs_window: new window and rotation
#define VS_CONFIG_DEINTERLACE 4  // int: deinterlace mode

// Results.
#define VS_RENDER_BUSY 1   // another process draws the device; nothing drawn
#define VS_ERR_PARAM (-9)  // null or malformed arguments

// A surface handle is the address of its slot in the block (this process).
typedef void *VSHandle;

VSHandle createVideoSurface(int devid, int mode_idx, vs_source *src, vs_window *win);
void destroyVideoSurface(VSHandle vs);
// Destroys every surface this process created.
void video_surface_destroy(void);
int configVideoSurface(VSHandle vs, int cmd, vs_config_param *param);
int render2VideoSurface(VSHandle vs, const vs_frame *frame);
// Records a subframe description (five words; null clears it). Only index 0
// fits the slot.
int updateSubFrame2VideoSurface(VSHandle vs, const uint32_t *desc, int index);

#ifdef __cplusplus
}
#endif
