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
