// The display-device query over the shared display-control block, and the
// destroy operation of the video-surface module: what the video sink uses.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t width;
    int32_t height;
    int32_t refresh;
    int32_t interlaced;  // 1 "i", 0 "p"
} VideoMode;

// One display device as the query reports it.
typedef struct {
    char name[8];     // NUL-terminated
    int32_t fb_num;   // device id: the frame-buffer number; < 0 ends a list
    int32_t max_width;
    int32_t max_height;
    int32_t mode_num;
    VideoMode modes[3];  // mode_num of them
} VideoDeviceDesc;

// Fills desc with device idx: 0, or -1 when there is none.
int queryVideoDevice(int idx, VideoDeviceDesc *desc);
// Destroys a surface made by the video-surface module.
void destroyVideoSurface(void *surface);

#ifdef __cplusplus
}
#endif
