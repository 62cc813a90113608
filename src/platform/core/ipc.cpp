// Named semaphores and shared-memory objects as files of the device's file
// system under the platform root.
#include "platform/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/core.h"

namespace core {
namespace {

// root/fs/<kind>/<name> for "/<kind>/<name>" with one plain component, or
// "" (errno EINVAL, or the root's failure).
std::string object_path(const char *name, std::string_view kind) {
    // A null name becomes an empty one and fails the prefix test with EINVAL.
    std::string_view n = name ? name : "";
    std::string prefix = "/" + std::string(kind) + "/";
    if (n.substr(0, prefix.size()) != prefix) {
        errno = EINVAL;
        return "";
    }
    std::string_view leaf = n.substr(prefix.size());
    // Only a single component passes, which keeps the object directly inside its kind's directory:
    // "/nsem/a" is accepted for "nsem", "/nsem/a/b" is not.
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.size() > NAME_MAX ||
        leaf.find('/') != std::string_view::npos) {
        errno = EINVAL;
        return "";
    }
    if (root_init() < 0) {
        errno = EIO;
        return "";
    }
    return root_path("fs/") + std::string(kind) + "/" + std::string(leaf);
}

// Semaphores mapped by this process, by file: one mapping each, counted.
struct SemUse {
    sem_t *sem;
    int refs;
};
// The mutex covers both the map and the counts in it. One entry per path means repeated opens in a
// process share one address.
struct SemTable {
    std::mutex m;
    std::map<std::string, SemUse> by_path;
};
SemTable &sems() {
    static SemTable *t = new SemTable;  // used until the last thread ends
    return *t;
}

sem_t *map_sem(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) return SEM_FAILED;
    // Touching a mapped page that lies wholly beyond the end of its file raises SIGBUS, so a short
    // file is refused here.
    if (size_t(st.st_size) < sizeof(sem_t)) {
        errno = EINVAL;
        return SEM_FAILED;
    }
    // The mapping outlives the descriptor, so callers close fd afterwards.
    void *p = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? SEM_FAILED : static_cast<sem_t *>(p);
}

// Builds an initialised semaphore in a private file and publishes it whole
// under path. 0, or -1 with errno (EEXIST when another process was first).
int create_sem(const std::string &path, mode_t mode, unsigned value) {
    // The temporary file sits beside the final path because link() cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // umask can only be read by setting it, hence the second call to restore it. mkostemp creates
    // the file as 0600 and fchmod ignores the umask, so it is applied by hand: 0666 under 022
    // gives 0644.
    mode_t mask = umask(0);
    umask(mask);
    // Stays -1 unless the whole chain up to link() succeeds. posix_fallocate returns its error
    // instead of setting errno, which is why the chain assigns it.
    int rc = -1;
    sem_t *s = SEM_FAILED;
    // The page is reserved before it is touched.
    if (fchmod(fd, mode & ~mask & 0777) == 0 && (errno = posix_fallocate(fd, 0, sizeof(sem_t))) == 0 &&
        (s = map_sem(fd)) != SEM_FAILED && sem_init(s, 1, value) == 0)
        rc = link(tmp.c_str(), path.c_str());
    // Saved because the cleanup calls may overwrite it, and the caller tells EEXIST from real
    // failures.
    int e = errno;
    if (s != SEM_FAILED) munmap(s, sizeof(sem_t));
    // Drops only the temporary name; after a successful link the file lives on under path.
    unlink(tmp.c_str());
    close(fd);
    errno = e;
    return rc;
}

}  // namespace
}  // namespace core

extern "C" {

sem_t *dev_sem_open(const char *name, int oflag, ...) {
    mode_t mode = 0;
    unsigned value = 0;
    if (oflag & O_CREAT) {
        va_list ap;
        va_start(ap, oflag);
        // A mode_t narrower than int is promoted when passed through the ellipsis, so it is read
        // as int.
        mode = mode_t(va_arg(ap, int));
        value = va_arg(ap, unsigned);
        va_end(ap);
        if (value > unsigned(SEM_VALUE_MAX)) {
            errno = EINVAL;
            return SEM_FAILED;
        }
    }
    std::string path = core::object_path(name, "nsem");
    if (path.empty()) return SEM_FAILED;
    core::SemTable &t = core::sems();
    // Held from the lookup to the insertion, so two threads opening the same name cannot both map
    // it.
    std::lock_guard<std::mutex> g(t.m);
    // A plain O_CREAT on a missing file takes two passes, one to create and one to open. If the
    // name is unlinked in between, the loop tries again, and after three passes gives up with
    // EAGAIN.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
                close(fd);
                errno = EEXIST;
                return SEM_FAILED;
            }
            auto it = t.by_path.find(path);
            if (it != t.by_path.end()) {
                // The existing mapping serves this open too, so the new descriptor is not needed.
                close(fd);
                ++it->second.refs;
                return it->second.sem;
            }
            sem_t *s = core::map_sem(fd);
            int e = errno;
            close(fd);
            errno = e;
            if (s != SEM_FAILED) t.by_path[path] = {s, 1};
            return s;
        }
        // A failure other than a missing file, or a missing file without O_CREAT, ends the call
        // with the errno of open().
        if (errno != ENOENT || !(oflag & O_CREAT)) return SEM_FAILED;
        if (core::create_sem(path, mode, value) < 0 && errno != EEXIST) return SEM_FAILED;
        // Made (or another process made it first): open what is there.
    }
    errno = EAGAIN;
    return SEM_FAILED;
}

int dev_sem_close(sem_t *sem) {
    core::SemTable &t = core::sems();
    std::lock_guard<std::mutex> g(t.m);
    // The table is keyed by path, so the address is searched for linearly; a pointer that is not
    // in it gives EINVAL.
    for (auto it = t.by_path.begin(); it != t.by_path.end(); ++it) {
        if (it->second.sem != sem) continue;
        // Two opens of one name need two closes; the first only lowers the count from 2 to 1. The
        // file itself stays until dev_sem_unlink.
        if (--it->second.refs == 0) {
            munmap(sem, sizeof(sem_t));
            t.by_path.erase(it);
        }
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int dev_sem_unlink(const char *name) {
    std::string path = core::object_path(name, "nsem");
    // Removes the name only: processes that have the semaphore mapped keep using it.
    return path.empty() ? -1 : unlink(path.c_str());
}

int dev_shm_open(const char *name, int oflag, mode_t mode) {
    const int allowed = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC;
    // Flags outside the list are refused, and so is write-only access, leaving read-only and
    // read-write.
    if ((oflag & ~allowed) || (oflag & O_ACCMODE) == O_WRONLY) {
        errno = EINVAL;
        return -1;
    }
    std::string path = core::object_path(name, "shmem");
    if (path.empty()) return -1;
    // With O_NOFOLLOW a symbolic link as the last component makes the open fail. A newly created
    // object has size 0, so it must be given a size before its mapping is used.
    return open(path.c_str(), oflag | O_CLOEXEC | O_NOFOLLOW, mode);
}

int dev_shm_unlink(const char *name) {
    std::string path = core::object_path(name, "shmem");
    return path.empty() ? -1 : unlink(path.c_str());
}

}  // extern "C"
