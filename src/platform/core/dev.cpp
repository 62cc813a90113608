// Device files: the node table, descriptors of in-process drivers, host
// files behind the fixed-path mapping, and the per-device request log.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "drivers.h"
#include "platform/tkse.h"

namespace core {
namespace {

// Binds one device path to a driver; minor is handed to the driver's open, so a driver can serve
// several rows. "/dev/fba" and "/dev/fb0" both reach fb_driver with minor 0.
struct Node {
    const char *path;
    const dev_driver *drv;
    int minor;
};

const Node kNodes[] = {
    {"/dev/soc_ipu", &ipu_ctl_driver, 0}, {"/dev/soc_ipua", &ipu_driver, 0},
    {"/dev/soc_ipub", &ipu_driver, 1},    {"/dev/ipu_com", &ipu_com_driver, 0},
    {"/dev/fba", &fb_driver, 0},          {"/dev/fbb", &fb_driver, 1},
    {"/dev/fbc", &fb_driver, 2},          {"/dev/fbd", &fb_driver, 3},
    {"/dev/fb0", &fb_driver, 0},          {"/dev/soc_vpu", &vpu_driver, 0},
};

// Matches the whole string exactly. A path that misses, such as "/dev/fb0/", gets nullptr, and
// dev_open then treats it as a host path.
const Node *node(const char *path) {
    if (!path) return nullptr;
    for (const Node &n : kNodes)
        if (strcmp(n.path, path) == 0) return &n;
    return nullptr;
}

// One open device; the driver's close runs when the last user lets go, so a
// request in flight on another thread finishes before its state goes.
struct Open {
    const dev_driver *drv;
    void *priv;
    // Set by dev_close before it calls the driver's close itself, so that the destructor does not
    // close the same state twice.
    bool closed = false;
    ~Open() {
        if (!closed && drv->close) drv->close(priv);
    }
};

// Process-wide tables live until exit and are never destroyed: threads of
// the media framework may still make requests while the process ends.
struct FdTable {
    std::mutex m;
    // dev_close leaves a null entry, which dev_open fills again; the vector itself never shrinks,
    // so live descriptors keep their index.
    std::vector<std::shared_ptr<Open>> open;  // index = fd - DEV_FD_BASE
};
FdTable &fdt() {
    static FdTable *t = new FdTable;
    return *t;
}

// Returns a counted copy, so the caller can run the driver with the table unlocked while a
// concurrent dev_close cannot free the state under it.
std::shared_ptr<Open> lookup(int fd) {
    FdTable &t = fdt();
    std::lock_guard<std::mutex> g(t.m);
    size_t i = (size_t)(fd - DEV_FD_BASE);
    return fd >= DEV_FD_BASE && i < t.open.size() ? t.open[i] : nullptr;
}

// Tests only the range, not whether the descriptor is open. A stale device number therefore ends
// in EBADF here instead of reaching a host call.
bool is_dev_fd(int fd) { return fd >= DEV_FD_BASE; }

// Takes a positive errno value; drivers report negative ones, hence the fail(-r) calls.
int fail(int e) {
    errno = e;
    return -1;
}

// Compared as plain prefixes: "/sdc/a" matches "/sdc/", while "/sdc" alone does not.
constexpr std::string_view kFixed[] = {"/sdc/",    "/sda0/", "/etc/vpu_log_level", "/usr/share/gst-soc-plugins.conf",
                                       "/sys/class/graphics/", "/nsem/", "/shmem/"};

// Only whole ".." components are refused: "/sdc/../x" and "/sdc/.." fail, but "/sdc/..x" passes.
bool fixed_path(std::string_view p) {
    if (p.find("/../") != std::string_view::npos || (p.size() >= 3 && p.substr(p.size() - 3) == "/.."))
        return false;  // never leave fs/ by a dot-dot
    for (std::string_view f : kFixed)
        if (p.substr(0, f.size()) == f) return true;
    return false;
}

struct LogFiles {
    std::mutex m;
    std::map<std::string, int> fd;
};

// Opens each device's log once and keeps the descriptor for the life of the process. Failures are
// not remembered, so the next request tries again. The lock is held across the open so that two
// threads cannot both open and store the same log.
int log_fd(const char *device) {
    static LogFiles *logs = new LogFiles;
    std::lock_guard<std::mutex> g(logs->m);
    auto it = logs->fd.find(device);
    if (it != logs->fd.end()) return it->second;
    if (root_init() < 0) return -1;
    std::string p = root_path("log") + "/" + device + ".log";
    int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) logs->fd[device] = fd;
    return fd;
}

// The name becomes a file name under log/, so it must be one plain component of at most 63
// characters.
bool good_device_name(const char *d) {
    return d && *d && !strchr(d, '/') && strcmp(d, ".") && strcmp(d, "..") && strlen(d) < 64;
}

}  // namespace
}  // namespace core

extern "C" {

// Returns out, never path itself. "/sdc/a/b" becomes root/fs/sdc/a/b when that file or its
// directory exists; otherwise the host path is kept unchanged. A null path gives an empty string.
const char *dev_map_path(const char *path, char *out, size_t n) {
    if (!out || n == 0) return nullptr;
    out[0] = 0;
    if (!path) return out;
    std::string r = path;
    if (core::fixed_path(path) && core::root_init() == 0) {
        std::string m = core::root_path("fs") + path;
        std::string dir = m.substr(0, m.find_last_of('/'));
        struct stat st;
        // The directory test lets a caller create a new file in the mapped tree, where the file
        // itself cannot exist yet.
        if (stat(m.c_str(), &st) == 0 || (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) r = m;
    }
    if (r.size() >= n) return out;  // does not fit: an empty path that opens nothing
    memcpy(out, r.c_str(), r.size() + 1);
    return out;
}

// Device nodes are looked up before any mapping. The driver's open runs before the table lock is
// taken, so it does not hold up requests on other descriptors.
int dev_open(const char *path, int flags, ...) {
    if (!path) return core::fail(EFAULT);
    if (const core::Node *nd = core::node(path)) {
        void *priv = nullptr;
        int r = nd->drv->open ? nd->drv->open(nd->minor, flags, &priv) : -ENODEV;
        if (r < 0) return core::fail(-r);
        auto o = std::make_shared<core::Open>();
        o->drv = nd->drv;
        o->priv = priv;
        core::FdTable &t = core::fdt();
        std::lock_guard<std::mutex> g(t.m);
        // Takes the lowest free slot: with slots 0 and 1 in use and 2 empty, the result is
        // DEV_FD_BASE + 2.
        size_t i = 0;
        while (i < t.open.size() && t.open[i]) ++i;
        if (i == t.open.size()) t.open.push_back(o);
        else t.open[i] = o;
        return DEV_FD_BASE + (int)i;
    }
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    char mapped[4096];
    int fd = open(dev_map_path(path, mapped, sizeof mapped), flags, mode);
    if (fd >= DEV_FD_BASE) {  // would collide with device descriptors
        close(fd);
        return core::fail(EMFILE);
    }
    return fd;
}

int dev_close(int fd) {
    if (!core::is_dev_fd(fd)) return close(fd);
    std::shared_ptr<core::Open> o;
    {
        core::FdTable &t = core::fdt();
        std::lock_guard<std::mutex> g(t.m);
        size_t i = (size_t)(fd - DEV_FD_BASE);
        if (i >= t.open.size() || !t.open[i]) return core::fail(EBADF);
        // Emptying the slot under the lock makes later lookups fail with EBADF. From here no new
        // user can appear, so the count tested below can only fall.
        o = std::move(t.open[i]);
    }
    if (o.use_count() > 1 || !o->drv->close) return 0;  // closes when the request in flight ends
    o->closed = true;
    int r = o->drv->close(o->priv);
    return r < 0 ? core::fail(-r) : 0;
}

int dev_ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    uintptr_t arg = va_arg(ap, uintptr_t);
    va_end(ap);
    if (!core::is_dev_fd(fd)) return ioctl(fd, req, arg);
    auto o = core::lookup(fd);
    if (!o) return core::fail(EBADF);
    if (!o->drv->ioctl) return core::fail(ENOTTY);
    int r = o->drv->ioctl(o->priv, req, arg);
    // The driver's negative code is returned as it is, not turned into -1, so callers must test
    // for a result below 0.
    if (r < 0) errno = -r;
    return r;
}

ssize_t dev_read(int fd, void *buf, size_t n) {
    if (!core::is_dev_fd(fd)) return read(fd, buf, n);
    // Device descriptors have no byte stream: an open one gives EINVAL, a closed one EBADF.
    return core::lookup(fd) ? core::fail(EINVAL) : core::fail(EBADF);
}

ssize_t dev_write(int fd, const void *buf, size_t n) {
    if (!core::is_dev_fd(fd)) return write(fd, buf, n);
    return core::lookup(fd) ? core::fail(EINVAL) : core::fail(EBADF);
}

off_t dev_lseek(int fd, off_t off, int whence) {
    if (!core::is_dev_fd(fd)) return lseek(fd, off, whence);
    return core::lookup(fd) ? core::fail(ESPIPE) : core::fail(EBADF);
}

// For a device the driver picks the address; the addr hint is not passed on.
void *dev_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    if (!core::is_dev_fd(fd)) return mmap(addr, len, prot, flags, fd, off);
    auto o = core::lookup(fd);
    if (!o) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (!o->drv->mmap) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    return o->drv->mmap(o->priv, len, prot, flags, off);
}

int dev_munmap(void *addr, size_t len) {
    // A driver may hand out arena memory itself: the arena stays mapped.
    if (core::phys_holds((uintptr_t)addr)) return 0;
    return munmap(addr, len);
}

int dev_access(const char *path, int mode) {
    if (!path) return core::fail(EFAULT);
    // A known node counts as accessible for every mode, without asking its driver.
    if (core::node(path)) return 0;
    char mapped[4096];
    return access(dev_map_path(path, mapped, sizeof mapped), mode);
}

FILE *dev_fopen(const char *path, const char *mode) {
    if (!path || !mode) {
        errno = EFAULT;
        return nullptr;
    }
    // Nodes have no host descriptor that stdio could use, so they are refused before mapping.
    if (core::node(path)) {
        errno = ENODEV;
        return nullptr;
    }
    char mapped[4096];
    return fopen(dev_map_path(path, mapped, sizeof mapped), mode);
}

// Writes the code in hex and the words in decimal: code 16 with words 3 and -1 gives "0x10 3 -1".
// Words past the 64th are dropped, and bad arguments are ignored silently.
void dev_logv(const char *device, unsigned long code, int nwords, const long *words) {
    if (!core::good_device_name(device) || nwords < 0 || (nwords > 0 && !words)) return;
    int fd = core::log_fd(device);
    if (fd < 0) return;
    std::string line = "0x";
    char b[32];
    snprintf(b, sizeof b, "%lx", code);
    line += b;
    for (int i = 0; i < nwords && i < 64; ++i) {
        snprintf(b, sizeof b, " %ld", words[i]);
        line += b;
    }
    line += '\n';
    // One write with O_APPEND: lines of other threads and processes never mix.
    ssize_t w;
    while ((w = write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
    }
}

// Each variable argument must be passed as a long, because va_arg reads it as one; a plain int
// needs a cast.
void dev_log(const char *device, unsigned long code, int nwords, ...) {
    long words[64];
    if (nwords < 0) return;
    if (nwords > 64) nwords = 64;
    va_list ap;
    va_start(ap, nwords);
    for (int i = 0; i < nwords; ++i) words[i] = va_arg(ap, long);
    va_end(ap);
    dev_logv(device, code, nwords, words);
}

// Leaves out empty when the name is bad, the root is unusable or the path does not fit. It does
// not create the log file.
const char *dev_log_path(const char *device, char *out, size_t n) {
    if (!out || n == 0) return nullptr;
    out[0] = 0;
    if (!core::good_device_name(device) || core::root_init() < 0) return out;
    std::string p = core::root_path("log") + "/" + device + ".log";
    if (p.size() < n) memcpy(out, p.c_str(), p.size() + 1);
    return out;
}

}  // extern "C"
