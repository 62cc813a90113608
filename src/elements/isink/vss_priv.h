// Internals of the display-control block and the video-surface module.
#pragma once

#include <semaphore.h>
#include <stdio.h>

#include "isink/vss.h"
#include "isink/vss_block.h"

#define VS_RED "\033[1;31m"
#define VS_BLUE "\033[1;34m"
#define VS_END "\033[0m"

// A failed driver request: source file, line and result, in red.
#define VS_IOCTL_ERROR(r) printf(VS_RED "%s:%d ioctl error, return %d\n" VS_END, __FILE_NAME__, __LINE__, (r))

#define VSS_LOCK_NAME "/nsem/vss_lock"
#define VSS_SHM_NAME "/shmem/vss_shmem"
#define VSS_CONFIG_FILE "/sdc/vssconfig"

// Flag bits of _getAndLockVSLock and _getVSControl.
#define VSS_CREATE 1
#define VSS_EXCLUSIVE 2

// This process's handles, set by the first user that reaches the block and
// kept for the life of the process.
extern sem_t *gVSlock;
extern vss_block *gVSctl;

sem_t *_getAndLockVSLock(int flags);
vss_block *_getVSControl(int flags);
void _initVSControl(vss_block *block);
void _getVideoDeviceInfo(vss_device *dev);

// The calling order of the first users in a process: reaches the block when
// this process has not yet (printing why it cannot) and holds the
// semaphore. Null on failure, with the semaphore not held.
vss_block *vss_enter(void);
// Waits on the semaphore of a block already reached, and posts it.
void vss_wait(void);
void vss_post(void);

// Frame-buffer device name of frame buffer n (0..3), or null.
const char *vs_fb_name(int n);

// --- Video-surface module ---------------------------------------------------

#define VS_FOURCC_ABGR 0x52474241u
#define VS_FOURCC_RGBP 0x50424752u

// An allocation of the allocator library in this process (native record).
typedef struct vs_dbuffer {
    int size;
    void *handle;  // the allocator's record, null when none
    uint32_t paddr;
    void *vaddr;
} vs_dbuffer;

// The drawing pass's dirty rectangle.
typedef struct vs_dirty {
    int valid;
    vs_rect r;
} vs_dirty;

// This process's surfaces, newest first, linked through local_next.
extern vss_slot *gvslocal;

// Formats of the frame buffers: bits per pixel (0 unknown) and colour space
// (1 RGB, 0 YUV, -1 unknown).
int fmt2bit(uint32_t fmt);
int fmt2cs(uint32_t fmt);

// The slot of a live surface handle of this process, or null.
vss_slot *vs_slot_of(VSHandle vs);
// Slots and devices of the block (null for ids out of range).
vss_slot *vs_slot_by_id(vss_block *b, int id);
vss_device *_getDevicebyDevID(vss_block *b, int dev_id);
vss_device *vs_device_by_fb(vss_block *b, int fb_num);
vss_device *vs_device_of(vss_slot *s);
// The next surface up on the same device, or null.
vss_slot *vs_next_on_device(vss_slot *s);
// Calls f for each surface of dev from the bottom to the top.
template <class F>
void vs_for_each_on_device(vss_device *dev, F f) {
    vss_slot *s = vs_slot_by_id(gVSctl, dev->head);
    for (int n = 0; s && n < VSS_SLOTS; ++n) {  // bounded: the block is shared
        vss_slot *next = vs_next_on_device(s);
        f(s);
        s = next;
    }
}
void _addVideoSurface2Device(vss_device *dev, vss_slot *s);
void _removeVideoSurfaceFromDevice(vss_device *dev, vss_slot *s);
void _reconfigAllVideoSurfaces(vss_device *dev);

// Device set-up and release.
int _getDevicefd(vss_device *dev);
int _initVideoDevice(vss_device *dev, int mode);
int _openDevice(vss_device *dev);
int _setDeviceConfig(vss_device *dev);
void _closeDevice(vss_device *dev);
int _checkOnDevice(vss_device *dev);

// Geometry.
int _checkSource(vs_source *src);
int _adjustDestRect(vs_rect *win, const vss_device *dev);
void _initVSIPUTask(vss_slot *s);
extern const int g_vstable[8][2];

// Drawing.
void _refreshOnDevice(vss_device *dev);
int _setAlpha(vss_device *dev);
void _clearBackground(vss_device *dev, vss_slot *s);

// The allocator library.
void open_allocator_dll(void);
void _dBufferRealloc(vs_dbuffer *buf, int size);
void _dBufferFree(vs_dbuffer *buf);
