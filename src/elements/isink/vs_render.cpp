// Video surfaces: drawing a device's surfaces into its next buffer and
// panning to it, the background clear and the alpha mask.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "isink_devices.h"
#include "platform/device.h"
#include "vss_priv.h"

namespace {

// Index of the buffer drawn next (the block is shared: kept in range).
int next_buffer(const vss_device *dev) { return int(uint32_t(dev->next_buf) % VSS_DEVICE_BUFFERS); }

// Verifies the task on IPU 0, cutting a crop by 8 while the IPU asks for it,
// and starts it.
void run_task(ipu_task *t) {
    int ipu = _getIPUid(0);
    if (ipu <= 0) return;
    int r;
    for (;;) {
        // Verification repeats after each cut, since the IPU names one dimension at a time. The
        // cuts are made in the caller's task, so for a surface they last until _initVSIPUTask
        // computes its crops again. A crop of 8 or less is not cut further, which bounds the loop.
        r = dev_ioctl(ipu, IPU_VERIFY_TASK, t);
        uint32_t *cut = r == IPU_VERIFY_CUT_IN_WIDTH     ? &t->input.crop.w
                        : r == IPU_VERIFY_CUT_IN_HEIGHT  ? &t->input.crop.h
                        : r == IPU_VERIFY_CUT_OUT_WIDTH  ? &t->output.crop.w
                        : r == IPU_VERIFY_CUT_OUT_HEIGHT ? &t->output.crop.h
                                                         : nullptr;
        if (!cut || *cut <= 8) break;
        *cut -= 8;
    }
    if (r < 0 || r > 5) {  // no cut helps: the task cannot run
        VS_IOCTL_ERROR(r);
        return;
    }
    if ((r = dev_ioctl(ipu, IPU_START_TASK, t)) < 0) VS_IOCTL_ERROR(r);
}

// Right and bottom edges are exclusive: a rectangle ending at 100 does not overlap one starting at
// 100.
bool overlaps(const vs_rect &a, const vs_rect &b) {
    return !(a.right <= b.left || a.left >= b.right || a.bottom <= b.top || a.top >= b.bottom);
}

// Bit b of drawn says that buffer b already holds the surface's current frame. Such a surface is
// drawn again only where this pass has painted over it, which works because surfaces are visited
// from bottom to top.
bool _needRender(const vss_slot *s, int b, const vs_dirty *dirty) {
    if (!s->src_paddr || s->state != VS_STATE_DRAWABLE) return false;
    if (!(s->drawn & (1u << b))) return true;
    return dirty->valid && overlaps(s->clip, dirty->r);
}

// The dirty area grows to one bounding box: clips spanning 0..100 and 200..300 give 0..300. A
// surface lying in the gap may be redrawn needlessly, but none that was painted over is missed.
void _renderSuface(vss_slot *s, vss_device *dev, vs_dirty *dirty) {
    if (!dirty->valid) {
        dirty->r = s->clip;
        dirty->valid = 1;
    } else {
        dirty->r.left = std::min(dirty->r.left, s->clip.left);
        dirty->r.right = std::max(dirty->r.right, s->clip.right);
        dirty->r.top = std::min(dirty->r.top, s->clip.top);
        dirty->r.bottom = std::max(dirty->r.bottom, s->clip.bottom);
    }
    const int b = next_buffer(dev);
    // Each buffer has its own bit, so a buffer is wiped once, when it is next drawn into. The wipe
    // has to come before run_task and before the bit of any surface above is handled, or it would
    // erase what was just drawn.
    if (dev->clear_mask & (1u << b)) {
        _clearBackground(dev, nullptr);
        dev->clear_mask &= ~(1u << b);
    }
    s->task.input.paddr = s->src_paddr;
    s->task.output.paddr = dev->buf_paddr[b];
    run_task(&s->task);
    s->drawn |= 1u << b;
}

void _FlipOnDevice(vss_device *dev) {
    int fd = _getDevicefd(dev);
    if (fd <= 0) return;
    const int b = next_buffer(dev);
    fb_var_info var;
    int r = dev_ioctl(fd, FBIO_GET_VSCREENINFO, &var);
    if (r >= 0) {
        var.yoffset = var.yres * uint32_t(b);
        r = dev_ioctl(fd, FBIO_PAN_DISPLAY, &var);
    }
    if (r < 0) {
        VS_IOCTL_ERROR(r);
        return;
    }
    // Advances only after a successful pan; on failure the same buffer is drawn into again by the
    // next pass.
    dev->next_buf = (b + 1) % VSS_DEVICE_BUFFERS;
}

void _fillDeviceLocalAlphaBuf(vss_device *dev, uint8_t *a0, uint8_t *a1, size_t size) {
    const int64_t stride = int64_t(dev->rect.right) - dev->rect.left;
    vs_for_each_on_device(dev, [&](vss_slot *s) {
        if (s->clip_flags & VS_CLIP_OFF) return;
        const vs_rect &c = s->clip;
        // Rounding to multiples of 8 can turn a narrow clip inside out: 3..6 becomes 8..0. The
        // length would then be -8, which size_t turns into a huge memset.
        if (c.right <= c.left) return;
        for (int64_t y = c.top; y < c.bottom; ++y) {
            int64_t at = (y + dev->rect.top) * stride + c.left + dev->rect.left;
            int64_t n = int64_t(c.right) - c.left;
            if (at < 0 || at + n > int64_t(size)) continue;  // outside the mapped buffers
            memset(a0 + at, 255, size_t(n));
            memset(a1 + at, 255, size_t(n));
        }
    });
}

}  // namespace

// Forgets what every buffer holds, then redraws just the next one. The other buffers catch up in
// later passes, as _needRender finds their bits clear. The callers hold the block's semaphore.
void _refreshOnDevice(vss_device *dev) {
    vs_for_each_on_device(dev, [](vss_slot *s) { s->drawn = 0; });
    vs_dirty dirty = {0, {0, 0, 0, 0}};
    vs_for_each_on_device(dev, [&](vss_slot *s) {
        if (s->src_paddr && s->state == VS_STATE_DRAWABLE) _renderSuface(s, dev, &dirty);
    });
    _FlipOnDevice(dev);
}

// Has the IPU scale a zeroed 640x480 picture over the target: the whole device when s is null,
// otherwise the output crop of that surface. Without a source buffer it returns and nothing is
// cleared.
void _clearBackground(vss_device *dev, vss_slot *s) {
    printf("_clearBackground\n");
    vs_dbuffer mem = {0, nullptr, 0, nullptr};
    // Two bytes for each pixel: 614400 bytes.
    _dBufferRealloc(&mem, 640 * 480 * 2);
    if (!mem.handle) return;
    memset(mem.vaddr, 0, size_t(mem.size));
    ipu_task t;
    memset(&t, 0, sizeof t);
    t.input.width = 640;
    t.input.height = 480;
    t.input.format = VS_FOURCC_RGBP;
    t.input.crop = {0, 0, 640, 480};
    t.input.paddr = mem.paddr;
    if (s) {
        t.output.format = s->task.output.format;
        t.output.width = s->task.output.width;
        t.output.height = s->task.output.height;
        t.output.crop = s->task.output.crop;
    } else {
        t.output.format = dev->format;
        t.output.width = uint32_t(dev->width);
        t.output.height = uint32_t(dev->height);
        t.output.crop = {0, 0, uint32_t(dev->width), uint32_t(dev->height)};
    }
    t.output.paddr = dev->buf_paddr[next_buffer(dev)];
    run_task(&t);
    _dBufferFree(&mem);
}

int _setAlpha(vss_device *dev) {
    int fd = _getDevicefd(dev);
    if (fd <= 0) return 0;
    fb_local_alpha la = {1, 0, 0, 0};
    int r = dev_ioctl(fd, FBIO_SET_LOCAL_ALPHA, &la);
    if (r < 0) {
        VS_IOCTL_ERROR(r);
        return 0;
    }
    // One alpha byte for each pixel of the device rectangle: 720x480 needs 345600 bytes in each of
    // the two buffers.
    const size_t size = size_t(int64_t(dev->rect.right - dev->rect.left) * (dev->rect.bottom - dev->rect.top));
    if (size == 0) return 0;
    void *a0 = dev_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(la.alpha_phy_addr0));
    if (a0 == MAP_FAILED) {
        printf(VS_RED "Error: failed to map alpha buffer 0 to memory.\n" VS_END);
        return 0;
    }
    void *a1 = dev_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(la.alpha_phy_addr1));
    if (a1 == MAP_FAILED) {
        printf(VS_RED "Error: failed to map alpha buffer 1 to memory.\n" VS_END);
        dev_munmap(a0, size);
        return -1;
    }
    // Zeroing first drops the areas of surfaces that have moved or gone; the fill then sets 255
    // where the present ones lie.
    memset(a0, 0, size);
    memset(a1, 0, size);
    _fillDeviceLocalAlphaBuf(dev, static_cast<uint8_t *>(a0), static_cast<uint8_t *>(a1), size);
    dev_munmap(a0, size);
    dev_munmap(a1, size);
    return 0;
}

extern "C" int render2VideoSurface(VSHandle vs, const vs_frame *frame) {
    vss_slot *s = vs_slot_of(vs);
    if (!s || !frame) {
        printf(VS_RED "%s: parameters error!\n" VS_END, "render2VideoSurface");
        return VS_ERR_PARAM;
    }
    // The address is stored even for a hidden surface, so a later _refreshOnDevice can show this
    // frame once a new window makes the surface drawable.
    s->src_paddr = frame->paddr;
    s->drawn = 0;
    if (s->state == VS_STATE_HIDDEN) return 0;
    vss_device *dev = vs_device_of(s);
    if (!dev) return VS_ERR_PARAM;
    if (dev->drawing) {
        // Another renderer is at work: skip this frame rather than queue.
        int r;
        // A signal only repeats the attempt; a semaphore held elsewhere ends it with
        // VS_RENDER_BUSY.
        while ((r = sem_trywait(gVSlock)) < 0 && errno == EINTR) {
        }
        if (r < 0) return VS_RENDER_BUSY;
    } else {
        vss_wait();
    }
    dev->drawing = 1;
    vs_dirty dirty = {0, {0, 0, 0, 0}};
    const int b = next_buffer(dev);
    // With A below B and both drawn in this buffer, a new frame for A also redraws B where they
    // overlap. A new frame for B leaves A alone, because nothing is dirty yet when A is visited.
    vs_for_each_on_device(dev, [&](vss_slot *x) {
        if (_needRender(x, b, &dirty)) _renderSuface(x, dev, &dirty);
    });
    // Panning comes after all drawing, as it moves next_buf on and _renderSuface reads that for
    // its target.
    _FlipOnDevice(dev);
    dev->drawing = 0;
    vss_post();
    return 0;
}
