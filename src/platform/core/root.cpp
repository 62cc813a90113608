// Platform root, shared segments, sleeps and text conversion.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/core.h"
#include "platform/tkse.h"

// Sets up one directory tree per user or per TKSE_ROOT and builds on it what processes share:
// files under the root, mapped segments and locks that work across processes. root_init does the
// setup once per process and keeps its result; seg_map calls it itself, while root_path only joins
// strings and so relies on it having run. Sleeps, the clock and text conversion use none of that
// state. The weak id 0 yields to a strong definition at link time, such as the 2 in
// service_pid.cpp.
extern "C" __attribute__((weak)) const int tkse_default_pid = 0;

namespace core {
namespace {

std::once_flag root_once;
// Starts as a failure, so the early error branches of settle_root need not set it.
int root_rc = TKSE_E_SYS;
std::string &root_dir() {
    static std::string *d = new std::string;  // never destroyed: used until the last thread ends
    return *d;
}

int mkdir_one(const std::string &p, mode_t mode) {
    if (mkdir(p.c_str(), mode) == 0 || errno == EEXIST) return 0;
    return -1;
}

// mkdir -p: parents 0755, the last component with mode.
int mkdir_p(const std::string &p, mode_t mode) {
    // Starting at 1 skips the leading slash, which would give an empty path: "/a/b" makes "/a"
    // here and "/a/b" in the return.
    for (size_t i = 1; i < p.size(); ++i)
        if (p[i] == '/' && mkdir_one(p.substr(0, i), 0755) < 0) return -1;
    return mkdir_one(p, mode);
}

void settle_root() {
    const char *env = getenv("TKSE_ROOT");
    std::string dir = env && *env ? env : "/tmp/tkse-" + std::to_string(getuid());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Stored before the checks, so tkse_root has a path to return even when the setup fails.
    root_dir() = dir;
    const char *what = "cannot create it";
    if (mkdir_p(dir, 0700) == 0) {
        char real[PATH_MAX];
        struct stat st;
        if (!realpath(dir.c_str(), real)) {
            what = "cannot resolve it";
        } else if (lstat(real, &st) < 0 || !S_ISDIR(st.st_mode)) {
            what = "not a directory";
        } else if (st.st_uid != geteuid()) {
            // lstat succeeded, so errno is set by hand for the message printed at the end.
            errno = EPERM;
            what = "owned by another user";
        } else {
            // The resolved path is absolute, so a relative TKSE_ROOT survives a later change of
            // working directory.
            root_dir() = real;
            root_rc = 0;
            // fs/ is the device's own file system: its named semaphores and
            // shared-memory objects live there, and so do the frame
            // buffers' mode files, which keep what is written to them.
            for (const char *sub : {"pid", "msg", "names", "log", "fs", "state", "fs/nsem", "fs/shmem"})
                if (mkdir_one(root_dir() + "/" + sub, 0700) < 0) {
                    what = "cannot create its subfolders";
                    root_rc = TKSE_E_SYS;
                    break;
                }
            for (int fb = 0; root_rc == 0 && fb < 4; ++fb) {
                std::string dir = root_dir() + "/fs/sys/class/graphics/fb" + std::to_string(fb);
                int fd = mkdir_p(dir, 0755) < 0 ? -1
                         : open((dir + "/mode").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) {
                    what = "cannot create its subfolders";
                    root_rc = TKSE_E_SYS;
                } else {
                    close(fd);
                }
            }
        }
    }
    if (root_rc < 0)
        fprintf(stderr, "tkse: platform root %s unusable: %s (%s)\n", dir.c_str(), what,
                strerror(errno));
}

}  // namespace

int root_init() {
    // Threads arriving during the setup wait for it. A failure is kept as well and not tried
    // again.
    std::call_once(root_once, settle_root);
    return root_rc;
}

std::string root_path(const char *rel) { return root_dir() + "/" + rel; }

void shm_mutex_init(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // Robust mode is what makes a lock report EOWNERDEAD after its holder dies; ShmLock depends on
    // that.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

ShmLock::ShmLock(pthread_mutex_t *mx) : m(mx) {
    // A holder that died left the data as it was; take the lock over.
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}
ShmLock::~ShmLock() { pthread_mutex_unlock(m); }

FileLock::FileLock(const std::string &path) {
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EISDIR) fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
        }
}
FileLock::~FileLock() {
    if (fd >= 0) close(fd);
}

static void *map_file(int fd, size_t size, void *fixed) {
    int flags = MAP_SHARED | (fixed ? MAP_FIXED_NOREPLACE : 0);
    void *p = mmap(fixed, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    if (fixed && p != fixed) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        munmap(p, size);
        errno = EEXIST;
        return nullptr;
    }
    return p;
}

int file_reserve(int fd, uint64_t off, uint64_t len) {
    int e;
    while ((e = posix_fallocate(fd, (off_t)off, (off_t)len)) == EINTR) {
    }
    return e;
}

int shared_reserve(int fd, size_t size) {
    int r;
    while ((r = fallocate(fd, 0, 0, (off_t)size)) < 0 && errno == EINTR) {
    }
    return r == 0 || errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

bool no_space(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

std::string shortfall(int fd, uint64_t len) {
    struct statvfs fs;
    char b[96];
    if (fstatvfs(fd, &fs) == 0)
        snprintf(b, sizeof b, "%llu KiB needed, %llu KiB free", (unsigned long long)(len + 1023) / 1024,
                 (unsigned long long)fs.f_bavail * fs.f_frsize / 1024);
    else
        snprintf(b, sizeof b, "%llu KiB needed", (unsigned long long)(len + 1023) / 1024);
    return b;
}

void *seg_map(const char *name, size_t want, void *fixed, size_t *got, void (*init)(void *, size_t),
              std::string *why, bool reserve, int *fd_out) {
    if (root_init() < 0) {
        *why = "platform root unusable";
        errno = EIO;
        return nullptr;
    }
    std::string path = root_path(name);
    auto fail = [&](const char *step) -> void * {
        int e = errno;
        *why = std::string(step) + " " + path + ": " + strerror(e);
        if (fixed && e == EEXIST) {
            char range[64];
            snprintf(range, sizeof range, " (address range at %p is taken)", fixed);
            *why += range;
        }
        errno = e;
        return nullptr;
    };
    // Space for the whole segment before anything touches it: a page that
    // the file system cannot back ends the process at its first touch.
    // False when it cannot be had (the descriptor is then closed).
    auto sized = [&](int fd, size_t size, bool made) -> bool {
        int e = 0;
        if (reserve) e = made ? file_reserve(fd, 0, size) : shared_reserve(fd, size);
        else if (made && ftruncate(fd, (off_t)size) < 0) e = errno;
        if (e == 0) return true;
        if (no_space(e)) *why = "cannot reserve " + path + " (" + shortfall(fd, size) + "): " + strerror(e);
        else *why = "cannot size " + path + ": " + strerror(e);
        close(fd);
        errno = e;
        return false;
    };
    // The mapping; the descriptor handed out or closed.
    auto mapped = [&](int fd, size_t size) -> void * {
        void *p = map_file(fd, size, fixed);
        int e = errno;
        if (p && fd_out) *fd_out = fd;
        else close(fd);
        errno = e;
        if (!p) return fail("cannot map");
        *got = size;
        return p;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) < 0 || st.st_size <= 0) {
                close(fd);
                errno = EINVAL;
                return fail("bad segment");
            }
            // A segment left sparse (by an earlier build) gets its space now.
            if (!sized(fd, (size_t)st.st_size, false)) return nullptr;
            return mapped(fd, (size_t)st.st_size);
        }
        if (errno != ENOENT) return fail("cannot open");
        // One process at a time builds a segment: two that each reserved
        // its space could find no room on a small file system where one fits.
        FileLock builders(root_dir());
        if (access(path.c_str(), F_OK) == 0) continue;  // another one was first
        // Build the segment in a private file, then publish it whole.
        std::string tmp = path + ".XXXXXX";
        fd = mkostemp(&tmp[0], O_CLOEXEC);
        if (fd < 0) return fail("cannot create");
        void *p = nullptr;
        if (sized(fd, want, true) && !(p = map_file(fd, want, fixed))) {
            int e = errno;
            close(fd);
            errno = e;
            fail("cannot map");
        }
        if (!p) {
            int e = errno;
            unlink(tmp.c_str());
            errno = e;
            return nullptr;
        }
        init(p, want);
        int linked = link(tmp.c_str(), path.c_str());
        int e = errno;
        unlink(tmp.c_str());
        if (linked == 0) {
            if (fd_out) *fd_out = fd;
            else close(fd);
            *got = want;
            return p;
        }
        close(fd);
        munmap(p, want);
        errno = e;
        if (e != EEXIST) return fail("cannot publish");
        // Another process published it first: map theirs.
    }
    errno = EAGAIN;
    return fail("cannot settle");
}

size_t env_mb(const char *var, size_t def_mb, size_t max_mb) {
    const char *e = getenv(var);
    if (!e || !*e) return def_mb << 20;
    char *end;
    long mb = strtol(e, &end, 10);
    // "64" gives 67108864 bytes; "64M" stops at the M and falls back to the default, as do 0 and
    // negative numbers.
    if (*end || mb < 1 || (size_t)mb > max_mb) {
        fprintf(stderr, "tkse: %s must be 1..%zu, using %zu\n", var, max_mb, def_mb);
        return def_mb << 20;
    }
    return (size_t)mb << 20;
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left into ts, so a signal does not restart the full wait.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace core

extern "C" {

const char *tkse_root(void) {
    core::root_init();
    return core::root_dir().c_str();
}

int tkse_dly_tsk(int ms) {
    if (ms < 0) return TKSE_E_PAR;
    core::sleep_ms(ms);
    return TKSE_E_OK;
}

int tkse_slp_tsk(int ms) { return tkse_dly_tsk(ms); }

// Returns the number of codes before the terminator; max counts the terminator too. Bytes A4 A2 41
// give 0xA4A2, 0x0041 and return 2, but with max 2 only the first code fits and the result is 1.
int eucstotcs(TC *tcs, const char *eucs, size_t max) {
    if (!tcs || !eucs) return TKSE_E_PAR;
    if (max == 0) return 0;
    const unsigned char *s = (const unsigned char *)eucs;
    size_t n = 0;
    while (*s && n + 1 < max) {
        // s[1] can be read because s[0] is not the terminator. If s[1] is, it fails the trail
        // range and the lone lead byte is copied as a single code.
        unsigned b1 = s[0], b2 = s[1];
        // Two-byte EUC: a lead byte 0xA1..0xFE (or SS2 0x8E) and a trail 0xA1..0xFE.
        if ((b1 == 0x8E || (b1 >= 0xA1 && b1 <= 0xFE)) && b2 >= 0xA1 && b2 <= 0xFE) {
            tcs[n++] = (TC)((b1 << 8) | b2);
            s += 2;
        } else {
            tcs[n++] = (TC)b1;
            s += 1;
        }
    }
    tcs[n] = 0;
    return (int)n;
}

}  // extern "C"
