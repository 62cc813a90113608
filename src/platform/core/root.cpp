// Platform root, shared segments, sleeps and text conversion.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// Maps the segment file if it exists, else creates it at size want. An existing file keeps its
// size: asking for 32 MB where 16 MB exists puts 16 MB in *got. Only a creator runs init, so
// callers must check the contents themselves.
void *seg_map(const char *name, size_t want, void *fixed, size_t *got, void (*init)(void *, size_t),
              std::string *why) {
    if (root_init() < 0) {
        *why = "platform root unusable";
        return nullptr;
    }
    std::string path = root_path(name);
    auto fail = [&](const char *step) -> void * {
        *why = std::string(step) + " " + path + ": " + strerror(errno);
        if (fixed && errno == EEXIST) {
            char range[64];
            snprintf(range, sizeof range, " (address range at %p is taken)", fixed);
            *why += range;
        }
        return nullptr;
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
            void *p = map_file(fd, (size_t)st.st_size, fixed);
            // close may change errno, which fail still has to print. The mapping outlives the
            // descriptor.
            int e = errno;
            close(fd);
            errno = e;
            if (!p) return fail("cannot map");
            *got = (size_t)st.st_size;
            return p;
        }
        if (errno != ENOENT) return fail("cannot open");
        // Build the segment in a private file, then publish it whole.
        std::string tmp = path + ".XXXXXX";
        fd = mkostemp(&tmp[0], O_CLOEXEC);
        if (fd < 0) return fail("cannot create");
        void *p = nullptr;
        if (ftruncate(fd, (off_t)want) == 0) p = map_file(fd, want, fixed);
        if (!p) {
            int e = errno;
            unlink(tmp.c_str());
            close(fd);
            errno = e;
            return fail("cannot map");
        }
        init(p, want);
        // link fails with EEXIST where rename would replace the file, so one creator wins and
        // openers only ever see an initialised segment.
        int linked = link(tmp.c_str(), path.c_str());
        int e = errno;
        unlink(tmp.c_str());
        close(fd);
        if (linked == 0) {
            *got = want;
            return p;
        }
        // Frees the fixed address; otherwise the next attempt would collide with this process's
        // own mapping.
        munmap(p, want);
        errno = e;
        if (e != EEXIST) return fail("cannot publish");
        // Another process published it first: map theirs.
    }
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
