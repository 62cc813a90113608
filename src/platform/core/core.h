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

// A process-shared robust mutex living in a shared segment.
void shm_mutex_init(pthread_mutex_t *m);
struct ShmLock {
    explicit ShmLock(pthread_mutex_t *m);
    ~ShmLock();
    ShmLock(const ShmLock &) = delete;
    ShmLock &operator=(const ShmLock &) = delete;
    pthread_mutex_t *m;
};

// Maps the shared segment file root/name, creating and initialising it when
// missing: init(base, size) runs on a fresh file before any other process can
// see it. fixed != nullptr maps at that address (MAP_FIXED_NOREPLACE);
// want is the size of a new segment; an existing one keeps its own size,
// returned in *got. Returns the mapping or nullptr (reason in *why).
void *seg_map(const char *name, size_t want, void *fixed, size_t *got, void (*init)(void *, size_t),
              std::string *why);

// Reclaims what a previous holder of pid left behind (called at attach).
void flags_purge(int pid);
void smem_purge(int pid);
void names_purge(int pid);
void phys_purge(int pid);
// Maps the Smalloc segment (at attach, so message receivers can write cells).
int smem_map();

// Nonzero when addr lies in the physical arena (mapped in this process).
int phys_holds(uintptr_t addr);

// Size in bytes from the setting var (megabytes, 1..max_mb), else def_mb.
size_t env_mb(const char *var, size_t def_mb, size_t max_mb);

// Sleeps ms milliseconds, resuming after signals.
void sleep_ms(long ms);
// Monotonic clock in milliseconds.
int64_t now_ms();

}  // namespace core
