// Device files, physical memory and the per-device request log.
//
// The system's own code opens device nodes and its fixed paths through these
// calls (GStreamer, GLib and ALSA keep the host's calls). Device nodes are
// served by in-process drivers; descriptors of devices lie at and above
// DEV_FD_BASE; every other path goes to the host's file system, after the
// fixed-path mapping below.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_FD_BASE 0x40000

// open takes the host's O_* flags unchanged; -1 with errno on failure.
int dev_open(const char *path, int flags, ...);
int dev_close(int fd);
// req is the device's plain request number; arg is a pointer or an integer
// passed by value (FB_SET_BLANK takes the integer itself). On a device the
// driver's result comes back as it is (< 0, a negative errno, on failure;
// errno is set too); on a host descriptor, the host's ioctl result.
int dev_ioctl(int fd, unsigned long req, ...);
ssize_t dev_read(int fd, void *buf, size_t n);
ssize_t dev_write(int fd, const void *buf, size_t n);
off_t dev_lseek(int fd, off_t off, int whence);
void *dev_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
// Unmaps; an address inside the physical arena (which a driver's mmap may
// return as it is) leaves the arena mapped.
int dev_munmap(void *addr, size_t len);
int dev_access(const char *path, int mode);
FILE *dev_fopen(const char *path, const char *mode);

// Fixed paths of the device ("/sdc/...", "/sda0/...", "/etc/vpu_log_level",
// "/usr/share/gst-soc-plugins.conf", "/sys/class/graphics/...", "/nsem/...",
// "/shmem/...") resolve under $TKSE_ROOT/fs when that file exists there (or,
// for a path being created, when its directory exists there). Writes the
// resolved path into out (size n) and returns out; other paths are copied
// unchanged.
const char *dev_map_path(const char *path, char *out, size_t n);

// In-process drivers. A driver serves one or more nodes; minor tells which.
typedef struct dev_driver {
    const char *name;  // log name, e.g. "soc_ipu"
    int (*open)(int minor, int flags, void **priv);
    int (*close)(void *priv);
    int (*ioctl)(void *priv, unsigned long req, uintptr_t arg);
    // Optional: map len bytes at offset off (a physical address for the
    // frame buffers). Returns MAP_FAILED on failure.
    void *(*mmap)(void *priv, size_t len, int prot, int flags, off_t off);
} dev_driver;

// Physically contiguous memory: one arena mapped at a fixed address below
// 0x7fff8000 in every process under the root; physical address == CPU
// address. Base 0x48000000, size from $TKSE_PHYS_MB (1..880, default 512;
// the first process under a root fixes it).
//
// phys_alloc takes a device block (frame memory), which stays until freed.
// phys_alloc_proc takes a block for the calling process (attaching first)
// and records its platform id and the process itself: once that process has
// ended (however; a detach does not end it), a process that takes the id
// later reclaims the block, and so does an allocation that finds no room.
// Both return zeroed memory whose file-system space is reserved; 0 when the
// arena has no room or the root's file system cannot hold the block.
// phys_free gives a block back (cleared); a process's block only from the
// process that took it (else -EPERM); -EINVAL if not allocated.
//
// A block table of another layout (an earlier build's) is made anew, with a
// new arena, once no process that may use it (one of an earlier build) is
// attached to the root; until then the arena is unavailable. A process maps
// the arena at its first use of device memory (or at attach, to reclaim what
// an ended holder of its id left).
uint32_t phys_alloc(size_t size, size_t align);
uint32_t phys_alloc_proc(size_t size, size_t align);
int phys_free(uint32_t addr);
// Bytes in live blocks; their count in *blocks (may be null).
size_t phys_used(size_t *blocks);
uintptr_t phys_base(void);
size_t phys_size(void);
// Nonzero when [addr, addr + len) lies inside the arena.
int phys_contains(uint32_t addr, size_t len);
// Size of the live block starting at addr, 0 if none.
size_t phys_block_size(uint32_t addr);

// Request log: one line per request, "0x<code> <word> <word> ...", in
// $TKSE_ROOT/log/<device>.log: the code in lower-case hex, each word in
// signed decimal. Drivers call dev_log (every word passed as a long: cast
// ints, or use dev_log_words from C++); tests read the file.
void dev_log(const char *device, unsigned long code, int nwords, ...);
void dev_logv(const char *device, unsigned long code, int nwords, const long *words);
// Path of a device's log file (into out).
const char *dev_log_path(const char *device, char *out, size_t n);

// State of the IPU control device "/dev/soc_ipu": the last area set by
// IPU_SET_VIDEO_AREA (x, y, width, height) and whether display is on (set
// by that request, cleared by IPU_CLEAR_VIDEO_AREA). It is kept in
// $TKSE_ROOT/state/soc_ipu as one line
// "on=<0|1> x=<x> y=<y> width=<w> height=<h>"; before any request all are 0.
// Returns 0, or < 0 when it cannot be read. Either pointer may be null.
int ipu_ctl_state(int32_t area[4], int *display_on);

#ifdef __cplusplus
}

// dev_log with each word converted to long.
template <class... W>
inline void dev_log_words(const char *device, unsigned long code, W... words) {
    const long w[sizeof...(W) + 1] = {static_cast<long>(words)...};
    dev_logv(device, code, (int)sizeof...(W), w);
}
#endif
