// Video surfaces: the display devices' frame buffers (first use, set-up,
// release) and the stacking list of each device.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include "isink_devices.h"
#include "platform/device.h"
#include "vss_priv.h"

namespace {

// Manages the frame buffer behind each display device and the order of the surfaces on it.
// _initVideoDevice picks the size and saves the current screen settings, _openDevice writes the
// chosen mode to sysfs, _setDeviceConfig applies geometry and format, and _closeDevice puts the
// saved settings back, so the saving must come before the changes. Surfaces are chained through
// slot ids kept in the shared control block, starting at the device's head. Descriptors are opened
// on demand by _getDevicefd and kept in gFBDescs.
struct FmtInfo {
    uint32_t fourcc;
    int bits;
    int cs;
};

const FmtInfo kFormats[] = {
    {IPU_PIX_RGBP, 16, 1}, {IPU_PIX_RGBO, 16, 1}, {IPU_PIX_RGB4, 32, 1}, {IPU_PIX_ABGR, 32, 1},
    {IPU_PIX_YUYV, 16, 0}, {IPU_PIX_UYVY, 16, 0}, {IPU_PIX_422P, 24, 0},
};

const FmtInfo *find_fmt(uint32_t f) {
    for (const FmtInfo &i : kFormats)
        if (i.fourcc == f) return &i;
    return nullptr;
}

}  // namespace

int fmt2bit(uint32_t fmt) {
    const FmtInfo *f = find_fmt(fmt);
    return f ? f->bits : 0;
}

// An unknown format gives -1 and not 0, because 0 is a real class that makes _setDeviceConfig
// clear the background.
int fmt2cs(uint32_t fmt) {
    const FmtInfo *f = find_fmt(fmt);
    return f ? f->cs : -1;
}

// Ids count from 1, so id 3 is slots[2]. Id 0 gives null, which is how a list ends.
vss_slot *vs_slot_by_id(vss_block *b, int id) {
    return b && id >= 1 && id <= VSS_SLOTS ? &b->slots[id - 1] : nullptr;
}

vss_device *_getDevicebyDevID(vss_block *b, int dev_id) {
    return b && dev_id >= 1 && dev_id <= VSS_DEVICES ? &b->devices[dev_id - 1] : nullptr;
}

vss_device *vs_device_by_fb(vss_block *b, int fb_num) {
    if (fb_num < 0) return nullptr;  // -1 marks unused records
    for (vss_device &d : b->devices)
        if (d.fb_num == fb_num) return &d;
    return nullptr;
}

vss_device *vs_device_of(vss_slot *s) { return _getDevicebyDevID(gVSctl, s->dev_id); }

vss_slot *vs_next_on_device(vss_slot *s) { return vs_slot_by_id(gVSctl, s->next); }

// Appends at the end of the list, so the newest surface is on top. next is cleared first because a
// stale id would lead the list on into other slots.
void _addVideoSurface2Device(vss_device *dev, vss_slot *s) {
    s->next = 0;
    vss_slot *top = nullptr;
    vs_for_each_on_device(dev, [&](vss_slot *x) { top = x; });
    if (top) top->next = s->id;
    else dev->head = s->id;
}

// s->next must stay intact until its predecessor, or the head, has taken it over, so it is cleared
// last.
void _removeVideoSurfaceFromDevice(vss_device *dev, vss_slot *s) {
    if (dev->head == s->id) {
        dev->head = s->next;
    } else {
        vs_for_each_on_device(dev, [&](vss_slot *x) {
            if (x->next == s->id) x->next = s->next;
        });
    }
    s->next = 0;
}

void _reconfigAllVideoSurfaces(vss_device *dev) { vs_for_each_on_device(dev, _initVSIPUTask); }

// Returns 0 when the number is out of range or the open fails; callers treat anything not above 0
// as no device.
int _getDevicefd(vss_device *dev) {
    printf("_getDevicefd\n");
    if (dev->fb_num < 0 || dev->fb_num >= MM_FB_COUNT) return 0;
    FbDesc &d = gFBDescs[dev->fb_num];
    if (d.fd == 0) {
        int fd = dev_open(d.name, O_RDWR);
        if (fd <= 0) return 0;
        d.fd = fd;
    }
    return d.fd;
}

// Returns 1 for a device not yet opened and resets its rectangle to the full size. It does not set
// opened itself.
int _checkOnDevice(vss_device *dev) {
    if (dev->opened) return 0;
    dev->rect = {0, dev->width, 0, dev->height};
    return 1;
}

int _initVideoDevice(vss_device *dev, int mode) {
    printf("_initVideoDevice\n");
    // Only a main frame buffer with a mode list takes its size from a mode; others keep the width
    // and height they have.
    if (dev->fb_num == dev->main_fb_num && dev->mode_count > 0) {
        if (mode < 0 || mode >= dev->mode_count || mode >= VS_MAX_MODES) return -1;
        dev->mode_index = mode;
        dev->width = dev->modes[mode].width;
        dev->height = dev->modes[mode].height;
    }
    // Local alpha needs the VSALPHA environment variable, with whatever value, and a frame buffer
    // that is not the main one.
    dev->local_alpha = getenv("VSALPHA") != nullptr && dev->fb_num != dev->main_fb_num;
    int fd = _getDevicefd(dev);
    if (fd <= 0) return -1;
    int r = dev_ioctl(fd, FBIO_GET_VSCREENINFO, &dev->saved_var);
    if (r < 0) {
        VS_IOCTL_ERROR(r);
        return -1;
    }
    return dev->width == 0 || dev->height == 0 ? -1 : 0;
}

// A device without modes has nothing to switch and counts as success.
int _openDevice(vss_device *dev) {
    printf("_openDevice\n");
    if (dev->mode_count <= 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/sys/class/graphics/fb%d/mode", dev->fb_num);
    FILE *f = dev_fopen(path, "w");
    if (!f) {
        printf(VS_RED "No /sys/class/graphics/fb1/mode device to open\n" VS_END);
        return -1;
    }
    // An index outside the table falls back to the first mode.
    int k = dev->mode_index >= 0 && dev->mode_index < VS_MAX_MODES ? dev->mode_index : 0;
    char text[VS_MODE_TEXT_SIZE];
    video_mode_to_str(text, &dev->modes[k]);
    fputs(text, f);
    fflush(f);
    fclose(f);
    return 0;
}

// Blanks the display, changes its geometry, then positions and unblanks it, so the change is not
// visible. The result is 0 even when a step fails, so callers cannot detect failure from it.
int _setDeviceConfig(vss_device *dev) {
    printf("_setDeviceConfig\n");
    int fd = _getDevicefd(dev);
    if (fd <= 0) return 0;
    // A failing request is printed; those marked "ends" end the set-up.
    auto failed = [](int res, int line) {
        if (res >= 0) return false;
        printf(VS_RED "%s:%d ioctl error, return %d\n" VS_END, __FILE_NAME__, line, res);
        return true;
    };
    fb_overlay_pos pos = {0, 0};
    failed(dev_ioctl(fd, FBIO_SET_OVERLAY_POS, &pos), __LINE__);
    if (failed(dev_ioctl(fd, FBIO_BLANK, FB_BLANK_MODE_POWERDOWN), __LINE__)) return 0;  // ends
    fb_var_info var;
    if (failed(dev_ioctl(fd, FBIO_GET_VSCREENINFO, &var), __LINE__)) return 0;  // ends
    const int32_t w = dev->rect.right - dev->rect.left, h = dev->rect.bottom - dev->rect.top;
    var.xres = var.xres_virtual = uint32_t(w);
    var.yres = uint32_t(h);
    // Room for VSS_DEVICE_BUFFERS full frames stacked vertically, which are addressed one by one
    // below.
    var.yres_virtual = uint32_t(h) * VSS_DEVICE_BUFFERS;
    var.nonstd = dev->format;
    // Makes the driver apply the settings even if they equal the current ones.
    var.activate |= FB_ACTIVATE_FORCE_BIT;
    var.bits_per_pixel = uint32_t(fmt2bit(dev->format));
    if (failed(dev_ioctl(fd, FBIO_PUT_VSCREENINFO, &var), __LINE__)) return 0;  // ends
    if (failed(dev_ioctl(fd, FBIO_GET_VSCREENINFO, &var), __LINE__)) return 0;  // ends
    fb_fix_info fix;
    // Read only after the new settings are in place, as the line length depends on them.
    if (failed(dev_ioctl(fd, FBIO_GET_FSCREENINFO, &fix), __LINE__)) return 0;  // ends
    pos = {uint16_t(dev->rect.left), uint16_t(dev->rect.top)};
    failed(dev_ioctl(fd, FBIO_SET_OVERLAY_POS, &pos), __LINE__);
    if (failed(dev_ioctl(fd, FBIO_BLANK, FB_BLANK_MODE_UNBLANK), __LINE__)) return 0;  // ends
    // With 480 rows and a line length of 2048, buffer 1 starts 983040 bytes after buffer 0.
    for (int i = 0; i < VSS_DEVICE_BUFFERS; ++i)
        dev->buf_paddr[i] = fix.smem_start + uint32_t(i) * uint32_t(h) * fix.line_length;
    if (fmt2cs(dev->format) == 0) _clearBackground(dev, nullptr);
    return 0;
}

// Needs the settings saved by _initVideoDevice. If a request fails, the descriptor stays in the
// table and a later call can try again.
void _closeDevice(vss_device *dev) {
    int fd = _getDevicefd(dev);
    if (fd <= 0) return;
    int r = dev_ioctl(fd, FBIO_PUT_VSCREENINFO, &dev->saved_var);
    if (r < 0) {
        VS_IOCTL_ERROR(r);
        return;  // the descriptor stays open
    }
    if (dev->close && (r = dev_ioctl(fd, FBIO_BLANK, FB_BLANK_MODE_POWERDOWN)) < 0) {
        VS_IOCTL_ERROR(r);
        return;
    }
    dev_close(fd);
    // Marks the entry as not open, so the next _getDevicefd opens the device anew instead of
    // returning a closed descriptor.
    gFBDescs[dev->fb_num].fd = 0;
}
