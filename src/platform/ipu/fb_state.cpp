// The frame buffers' shared record: $TKSE_ROOT/state/fbstate, mapped shared,
// guarded by a process mutex and an flock on the file. Its space is reserved
// before it is mapped.
#include "fb_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/tkse.h"

namespace {

// Keeps one record of the four frame buffers in a file that processes map shared, and hands it out
// only under lock. The first FbStateLock in a process maps the file, creating and filling it if
// allowed; later ones reuse that mapping. The constructor takes the process mutex and then the
// file lock, and the destructor releases them in reverse. The remaining functions fill in a unit's
// defaults and the colour fields of its format.
const uint32_t kMagic = 0x46425354;  // "TSBF"

std::mutex g_lock;
// Stays open as long as the mapping is used, because the file lock is taken through it. Both are
// set together, under g_lock.
int g_fd = -1;
fb_shared_state *g_map = nullptr;

// The mode files "/sys/class/graphics/fb%d/mode" come with the root.
void init_record(fb_shared_state *s) {
    memset(s, 0, sizeof *s);
    for (int i = 0; i < FB_COUNT; i++) fb_unit_defaults(&s->fb[i], i);
    s->size = sizeof *s;
    s->magic = kMagic;
}

// Maps the record; called with g_lock held.
void map_record(bool create) {
    const char *root = tkse_root();
    if (!root || !*root) return;
    std::string dir = std::string(root) + "/state";
    if (create) mkdir(dir.c_str(), 0700);
    std::string path = dir + "/fbstate";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return;
    flock(fd, LOCK_EX);
    struct stat st;
    void *m = MAP_FAILED;
    if (fstat(fd, &st) == 0 &&
        (size_t(st.st_size) >= sizeof(fb_shared_state) ||
         (create && posix_fallocate(fd, 0, sizeof(fb_shared_state)) == 0)))
        m = mmap(nullptr, sizeof(fb_shared_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    fb_shared_state *s = m == MAP_FAILED ? nullptr : static_cast<fb_shared_state *>(m);
    if (s && (s->magic != kMagic || s->size != sizeof *s)) {
        if (create) {
            init_record(s);
        } else {
            munmap(s, sizeof *s);
            s = nullptr;
        }
    }
    flock(fd, LOCK_UN);
    if (!s) {
        close(fd);
        return;
    }
    g_fd = fd;
    g_map = s;
}

}  // namespace

FbStateLock::FbStateLock(bool create) {
    // The mutex is needed besides flock because all threads share g_fd, and one open file's lock
    // does not exclude its own users. It is not recursive: a second FbStateLock in the same thread
    // would deadlock. It stays held even when state is null.
    g_lock.lock();
    if (!g_map) map_record(create);
    if (g_map) {
        flock(g_fd, LOCK_EX);
        state = g_map;
    }
}

FbStateLock::~FbStateLock() {
    if (state) flock(g_fd, LOCK_UN);
    g_lock.unlock();
}

void fb_var_set_format(fb_var_info *v, uint32_t fourcc) {
    auto set = [](fb_bitfield_info &b, uint32_t off, uint32_t len) { b = {off, len, 0}; };
    set(v->red, 0, 0);
    set(v->green, 0, 0);
    set(v->blue, 0, 0);
    set(v->transp, 0, 0);
    // Formats without a case below, such as the packed YUV ones, keep all colour fields at zero
    // length.
    v->nonstd = fourcc;
    switch (fourcc) {
    case IPU_PIX_BGR3:
    case IPU_PIX_RGB4:
        set(v->blue, 0, 8), set(v->green, 8, 8), set(v->red, 16, 8);
        break;
    case IPU_PIX_RGB3:
        set(v->red, 0, 8), set(v->green, 8, 8), set(v->blue, 16, 8);
        break;
    case IPU_PIX_ABGR:
        set(v->red, 0, 8), set(v->green, 8, 8), set(v->blue, 16, 8), set(v->transp, 24, 8);
        break;
    case IPU_PIX_RGBP:
        set(v->blue, 0, 5), set(v->green, 5, 6), set(v->red, 11, 5);
        break;
    case IPU_PIX_RGBO:
        set(v->blue, 0, 5), set(v->green, 5, 5), set(v->red, 10, 5);
        break;
    default:
        break;
    }
}

void fb_unit_defaults(fb_unit_state *u, int index) {
    // Leaves mem_addr at 0, which makes the first fb_open allocate the frame memory.
    memset(u, 0, sizeof *u);
    fb_var_info &v = u->var;
    v.xres = v.xres_virtual = 1280;
    v.yres = 800;
    v.yres_virtual = 3 * 800;
    v.bits_per_pixel = 24;
    fb_var_set_format(&v, IPU_PIX_BGR3);
    v.height = v.width = 0xffffffffu;  // size in mm unknown
    // The base layer shows from the start; overlays wait to be unblanked.
    u->blank = index == 0 ? FB_BLANK_MODE_UNBLANK : FB_BLANK_MODE_NORMAL;
    u->global_alpha = 255;
}
