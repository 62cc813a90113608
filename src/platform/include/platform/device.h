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

// open takes the host's O_* flags unchanged.
int dev_open(const char *path, int flags, ...);
int dev_close(int fd);
// req is the device's plain request number; arg is a pointer or an integer
// passed by value (FB_SET_BLANK takes the integer itself).
int dev_ioctl(int fd, unsigned long req, ...);
ssize_t dev_read(int fd, void *buf, size_t n);
ssize_t dev_write(int fd, const void *buf, size_t n);
off_t dev_lseek(int fd, off_t off, int whence);
void *dev_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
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
// address. Size from $TKSE_PHYS_MB (default 512).
uint32_t phys_alloc(size_t size, size_t align);  // 0 when exhausted
int phys_free(uint32_t addr);                    // 0, or < 0 if not allocated
uintptr_t phys_base(void);
size_t phys_size(void);
// Nonzero when [addr, addr + len) lies inside the arena.
int phys_contains(uint32_t addr, size_t len);
// Size of the live block starting at addr, 0 if none.
size_t phys_block_size(uint32_t addr);

// Request log: one line per request, "0x<code> <word> <word> ...", in
// $TKSE_ROOT/log/<device>.log. Drivers call dev_log; tests read the file.
void dev_log(const char *device, unsigned long code, int nwords, ...);
void dev_logv(const char *device, unsigned long code, int nwords, const long *words);
// Path of a device's log file (into out).
const char *dev_log_path(const char *device, char *out, size_t n);

#ifdef __cplusplus
}
#endif
