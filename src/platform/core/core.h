// Internals shared by the process services and the device layer.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace core {

// Settles and creates the platform root (once per process). 0, or
// TKSE_E_SYS when the root cannot be used (reported once on stderr).
int root_init();
// root + "/" + rel (the root must be settled).
std::string root_path(const char *rel);

// The caller's platform process id, attaching first if needed (< 0 on
// failure).
int self_pid();
// The caller's platform id while it is attached (never attaches), else 0.
int attached_pid();
// Nonzero when a live process holds platform id pid.
int pid_alive(int pid);
// Another live process attached to the root (never the caller) that did not
// record the arena table layout `layout` at its attach: its platform id, with
// its host process id in *host (0 if unknown); 0 when there is none.
int other_live_pid(long *host, uint32_t layout);

// A process-shared robust mutex living in a shared segment.
void shm_mutex_init(pthread_mutex_t *m);
struct ShmLock {
    explicit ShmLock(pthread_mutex_t *m);
    ~ShmLock();
    ShmLock(const ShmLock &) = delete;
    ShmLock &operator=(const ShmLock &) = delete;
    pthread_mutex_t *m;
};

// Holds an exclusive flock on the file (made when missing) or directory at
// path for its scope; fd < 0 when it cannot be opened.
struct FileLock {
    explicit FileLock(const std::string &path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    int fd;
};

// Maps the shared segment file root/name, creating and initialising it when
// missing: init(base, size) runs on a fresh file before any other process can
// see it. fixed != nullptr maps at that address (MAP_FIXED_NOREPLACE);
// want is the size of a new segment; an existing one keeps its own size,
// returned in *got. reserve: the file system's space for the whole segment
// is reserved before it is mapped (else a new file is sparse). fd_out, when
// given, receives the open descriptor of the mapped file. Returns the
// mapping, or nullptr with errno set (no_space(errno) when the file system
// cannot hold the segment) and the reason in *why.
void *seg_map(const char *name, size_t want, void *fixed, size_t *got, void (*init)(void *, size_t),
              std::string *why, bool reserve = true, int *fd_out = nullptr);

// Reserves the file system's space for [off, off + len) of a file that no
// other process writes there (posix_fallocate; the file grows to cover it).
// 0, or an errno value.
int file_reserve(int fd, uint64_t off, uint64_t len);
// Reserves the space of a whole file that other processes may be writing
// through their mappings: only the file system's own reservation, never
// glibc's fallback, which writes a zero over each zero byte it reads. A file
// system without one leaves the file as it is (0). 0, or an errno value.
int shared_reserve(int fd, size_t size);
// Nonzero for the errno values of a file system that cannot hold more.
bool no_space(int err);
// "<n> KiB needed, <m> KiB free" for len bytes more on fd's file system.
std::string shortfall(int fd, uint64_t len);

// Reclaims what a previous holder of pid left behind (called at attach).
void flags_purge(int pid);
void smem_purge(int pid);
void names_purge(int pid);
void phys_purge(int pid);
// Map the Smalloc segment (at attach, so message receivers can write cells)
// and the event flags: 0, TKSE_E_NOMEM when the root's file system cannot
// hold the segment, TKSE_E_SYS on any other failure.
int smem_map();
int flags_map();

// Nonzero when addr lies in the physical arena (mapped in this process).
int phys_holds(uintptr_t addr);
// The arena block table's layout (its first word).
uint32_t phys_layout();

// Size in bytes from the setting var (megabytes, 1..max_mb), else def_mb.
size_t env_mb(const char *var, size_t def_mb, size_t max_mb);

// Sleeps ms milliseconds, resuming after signals.
void sleep_ms(long ms);
// Monotonic clock in milliseconds.
int64_t now_ms();

}  // namespace core
