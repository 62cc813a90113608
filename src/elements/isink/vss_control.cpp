// The display-control block: its semaphore, its mapping through
// "/dev/ipu_com", and its filling from the configuration file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isink/sconf.h"
#include "platform/device.h"
#include "platform/ipc.h"
#include "isink_devices.h"
#include "vss_priv.h"

// vss_enter sets the semaphore before the block, so a non-null gVSctl implies a usable gVSlock.
// vss_wait and vss_post depend on that and check nothing themselves.
sem_t *gVSlock = nullptr;
vss_block *gVSctl = nullptr;

namespace {

int open_flags(int flags) { return (flags & VSS_CREATE ? O_CREAT : 0) | (flags & VSS_EXCLUSIVE ? O_EXCL : 0); }

// The block's objects are for every process of the device: 0666 whatever
// the umask, which is put back at once so the rest of the process keeps its
// own.
struct OpenUmask {
    mode_t saved = umask(0);
    ~OpenUmask() { umask(saved); }
};

// A signal can end sem_wait without the semaphore being taken, so that case waits again.
void sem_wait_all(sem_t *s) {
    while (sem_wait(s) < 0 && errno == EINTR) {
    }
}

// The default stands in only for a missing field; text that is no number gives 0, as atoi does.
int field_int(sconf_section *cs, const char *key, int def) {
    const char *v = sconf_cs_get_field(cs, key, 0);
    return v ? atoi(v) : def;
}

// Frame-buffer numbers that name a frame-buffer device.
bool fb_number_ok(int n) { return vs_fb_name(n) != nullptr; }

// Fills dev from a device section; false when the section is no device.
bool device_from_section(sconf_section *cs, vss_device *dev) {
    // Both fields are required, and fb_num -1 switches a section off. All rejections come before
    // the first write to dev, so the caller can offer the same entry to the next section.
    const char *fb = sconf_cs_get_field(cs, "fb_num", 0);
    const char *fmt = sconf_cs_get_field(cs, "format", 0);
    if (!fb || !fmt || atoi(fb) == -1) return false;
    int fb_num = atoi(fb);
    int main_fb = field_int(cs, "main_fb_num", fb_num);
    if (!fb_number_ok(fb_num) || !fb_number_ok(main_fb)) {
        // A device must name frame buffers that exist (fba..fbd).
        printf(VS_RED "%s: device %s names no frame buffer (fb_num %d, main_fb_num %d)\n" VS_END,
               VSS_CONFIG_FILE, cs->name, fb_num, main_fb);
        return false;
    }
    memset(dev->name, 0, sizeof dev->name);
    // Copies one byte less than the field holds; after the memset a long name is cut but still
    // terminated.
    strncpy(dev->name, cs->name, sizeof dev->name - 1);
    dev->fb_num = fb_num;
    dev->format = fmt_from_str(fmt);
    dev->close = field_int(cs, "close", 1);
    dev->main_fb_num = main_fb;
    dev->vsmax = field_int(cs, "vsmax", 4);
    dev->mode_count = 0;
    // Keys are read as mode0, mode1 and so on up to the first gap. Text that does not parse takes
    // no place: if mode1 is bad, mode2 is stored at index 1, so an index into modes can differ
    // from the number in the key.
    for (int k = 0; dev->mode_count < VS_MAX_MODES; ++k) {
        char key[16];
        snprintf(key, sizeof key, "mode%d", k);
        const char *text = sconf_cs_get_field(cs, key, 0);
        if (!text) break;
        if (video_mode_from_str(text, &dev->modes[dev->mode_count]) == 0) ++dev->mode_count;
    }
    return true;
}

}  // namespace

// Doubles as the range check for frame-buffer numbers read from the configuration.
const char *vs_fb_name(int n) { return n >= 0 && n < MM_FB_COUNT ? gFBDescs[n].name : nullptr; }

// Returns with the semaphore held. The initial count of 1 applies only when this call creates it,
// so the creator passes the wait at once.
sem_t *_getAndLockVSLock(int flags) {
    sem_t *s;
    {
        OpenUmask m;
        s = dev_sem_open(VSS_LOCK_NAME, open_flags(flags), 0666, 1u);
    }
    if (s == SEM_FAILED) {
        printf(VS_RED "%s: can not get lock %s!\n" VS_END, "_getAndLockVSLock", VSS_LOCK_NAME);
        return nullptr;
    }
    sem_wait_all(s);
    return s;
}

// Call with the semaphore held: the test and the filling of a new block further down must not run
// in two processes at once.
vss_block *_getVSControl(int flags) {
    int fd;
    {
        OpenUmask m;
        fd = dev_shm_open(VSS_SHM_NAME, O_RDWR | open_flags(flags), 0666);
    }
    if (fd < 0) {
        printf(VS_RED "%s: can not get share memory %s!\n" VS_END, "_getVSControl", VSS_SHM_NAME);
        return nullptr;
    }
    struct stat st;
    // A new object grows from empty to the block size and reads as zeros, which is how initialised
    // == 0 marks a block nobody has filled.
    if (ftruncate(fd, VSS_BLOCK_SIZE) < 0 || fstat(fd, &st) < 0) {
        close(fd);
        return nullptr;
    }
    int com = dev_open("/dev/ipu_com", O_RDWR);
    if (com < 0) {
        close(fd);
        return nullptr;
    }
    uint32_t word;  // the platform's status word of the object
    memcpy(&word, reinterpret_cast<const char *>(&st) + 24, sizeof word);
    // The request replaces the word with the address of the mapped block; 0 and all ones are
    // refused as addresses.
    int r = dev_ioctl(com, IPU_COM_MAP_BLOCK, &word);
    dev_close(com);
    if (r < 0 || word == 0 || word == 0xffffffffu) {
        printf(VS_RED "%s: can not mmap share memory %d!\n" VS_END, "_getVSControl", fd);
        close(fd);
        return nullptr;
    }
    // The descriptor stays open with the mapping for the life of the process.
    auto *block = reinterpret_cast<vss_block *>(uintptr_t(word));
    if (block->initialised == 0) {
        _initVSControl(block);
        // Set after the filling and before the semaphore is released, so later processes keep the
        // contents they find.
        block->initialised = 1;
    }
    return block;
}

// Ids start at 1, which leaves 0 free to mean none. Device entries that no section fills keep
// frame buffer -1.
void _initVSControl(vss_block *block) {
    for (int i = 0; i < VSS_SLOTS; ++i) {
        block->slots[i].id = i + 1;
        block->slots[i].state = VS_STATE_FREE;
    }
    for (int i = 0; i < VSS_DEVICES; ++i) {
        block->devices[i].id = i + 1;
        block->devices[i].fb_num = -1;
        block->devices[i].main_fb_num = -1;
    }
    sconf_section *sections = sconf_get_css_from_file(VSS_CONFIG_FILE);
    int found = 0;
    // An entry is used up only by an accepted section: of three sections with the second rejected,
    // the first and third fill devices 0 and 1. Sections beyond VSS_DEVICES are ignored.
    for (sconf_section *cs = sections; cs && found < VSS_DEVICES; cs = cs->next) {
        vss_device *dev = &block->devices[found];
        if (!device_from_section(cs, dev)) continue;
        _getVideoDeviceInfo(dev);
        ++found;
    }
    sconf_free_cs(sections);
}

// Takes the size from the main frame buffer's current screen settings. If the device cannot be
// opened or queried, width and height stay as they were.
void _getVideoDeviceInfo(vss_device *dev) {
    printf("_getVideoDeviceInfo\n");
    if (dev->fb_num == dev->main_fb_num && dev->mode_count > 0) return;  // a mode gives the size
    const char *name = vs_fb_name(dev->main_fb_num);
    int fd = name ? dev_open(name, O_RDWR) : -1;
    if (fd <= 0) return;
    fb_var_info var;
    int r = dev_ioctl(fd, FBIO_GET_VSCREENINFO, &var);
    if (r >= 0) {
        dev->width = int32_t(var.xres);
        dev->height = int32_t(var.yres);
        printf(VS_BLUE "MAX resolution %dx%d\n" VS_END, dev->width, dev->height);
    } else {
        VS_IOCTL_ERROR(r);
    }
    dev_close(fd);
}

// The first call in a process opens the semaphore, then maps the block under it; later calls only
// wait. Each successful call has to be matched by vss_post.
vss_block *vss_enter(void) {
    if (gVSctl) {
        vss_wait();
        return gVSctl;
    }
    sem_t *s = _getAndLockVSLock(VSS_CREATE);
    if (!s) {
        printf(VS_RED "Can not create/open ipc semphone!\n" VS_END);
        return nullptr;
    }
    gVSlock = s;
    vss_block *b = _getVSControl(VSS_CREATE);
    if (!b) {
        printf(VS_RED "Can not create/open ipc sharememory!\n" VS_END);
        // The semaphore was taken above and is shared, so closing it without a post would leave
        // other processes waiting.
        sem_post(s);
        dev_sem_close(s);  // the next user starts again from the semaphore
        gVSlock = nullptr;
        return nullptr;
    }
    gVSctl = b;
    return b;
}

void vss_wait(void) { sem_wait_all(gVSlock); }

void vss_post(void) { sem_post(gVSlock); }
