// Named semaphores ("/nsem/<name>") and shared-memory objects
// ("/shmem/<name>") of the device.
//
// Each is a file of the device's file system under the platform root
// ($TKSE_ROOT/fs/nsem/<name>, $TKSE_ROOT/fs/shmem/<name>), so two roots never
// share one and a test or another process can look at it: a semaphore is a
// process-shared sem_t in a mapped file, used with the host's sem_wait,
// sem_trywait, sem_post and sem_getvalue; a shared-memory object is a plain
// file whose descriptor takes the host's ftruncate, fstat, mmap and close.
// A name is the prefix and one path component. Failures set errno.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// As sem_open: oflag O_CREAT (then mode_t mode and unsigned value follow)
// and O_EXCL. Opening a name again in a process gives the same semaphore.
// SEM_FAILED on failure (EINVAL for a bad name).
sem_t *dev_sem_open(const char *name, int oflag, ...);
// Drops this process's use of the semaphore (it stays under the root).
int dev_sem_close(sem_t *sem);
int dev_sem_unlink(const char *name);

// As shm_open: O_RDONLY or O_RDWR, with O_CREAT, O_EXCL, O_TRUNC. Returns a
// host descriptor (close-on-exec), or -1.
int dev_shm_open(const char *name, int oflag, mode_t mode);
int dev_shm_unlink(const char *name);

#ifdef __cplusplus
}
#endif
