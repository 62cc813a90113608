// The frame-buffer and IPU device tables of the render step, also used by
// the display devices and the video-surface module. Descriptors and frame
// memory addresses are opened or read on first use and kept for the life of
// the process.
#pragma once

#include <stdint.h>

struct FbDesc {
    const char *name;
    int fd;         // 0 = not open
    uint32_t addr;  // frame memory, 0 = not known
};
struct IpuDesc {
    const char *name;
    int fd;  // 0 = not open
};

#define MM_FB_COUNT 4
#define MM_IPU_COUNT 2
extern FbDesc gFBDescs[MM_FB_COUNT];  // "/dev/fba".."/dev/fbd"
extern IpuDesc gIPUDesc[MM_IPU_COUNT];  // "/dev/soc_ipua", "/dev/soc_ipub"

// Descriptor of IPU index, opened on first use; 0 when it cannot be had.
int _getIPUid(int index);
