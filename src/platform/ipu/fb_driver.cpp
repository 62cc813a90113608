// Frame buffers "/dev/fba".."/dev/fbd" (and "/dev/fb0"): screen information,
// frame memory in the arena, blank, pan, overlay position, local and global
// alpha, colour key. Both request numberings reach the same state.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <initializer_list>

#include "drivers.h"
#include "fb_state.h"
#include "ipu_convert.h"
#include "ipu_log.h"

namespace {

// Serves open, close, ioctl and mmap for the four frame buffers out of one record that processes
// share. Opening makes sure the unit has frame memory and hands back a small handle that holds
// only the unit's index. Later requests turn that index into the unit's entry under an
// FbStateLock, so a setting made through one handle is seen through the others. The ioctls change
// settings and report addresses but touch no pixels; callers get at the memory itself through
// fb_mmap.
struct FbOpen {
    int index;
};

const char *const kLogNames[FB_COUNT] = {"fba", "fbb", "fbc", "fbd"};

// Allocates the unit's frame memory once; its address never moves. Also
// replaces memory the arena no longer holds (a new arena under an old root).
int ensure_memory(fb_unit_state *u) {
    // A recorded address counts only while the arena still knows a block of at least that size
    // there.
    if (u->mem_addr && phys_block_size(u->mem_addr) >= u->mem_len) return 0;
    uint32_t a = phys_alloc(FB_MEM_BYTES, 4096);
    if (!a) return -ENOMEM;
    u->mem_addr = a;
    u->mem_len = FB_MEM_BYTES;
    // The alpha addresses came from the same lost arena, so they are dropped too and ensure_alpha
    // allocates afresh at the next enable.
    u->alpha_addr[0] = u->alpha_addr[1] = u->alpha_active = 0;
    u->local_alpha_on = 0;
    return 0;
}

// Gives the unit both alpha buffers, keeping those that are still valid. If the second allocation
// fails the first stays recorded, so a later enable reuses it.
int ensure_alpha(fb_unit_state *u) {
    for (uint32_t &a : u->alpha_addr) {
        if (a && phys_block_size(a) >= FB_ALPHA_BYTES) continue;
        a = phys_alloc(FB_ALPHA_BYTES, 4096);
        if (!a) return -ENOMEM;
    }
    return 0;
}

// Validates a variable-information record for this frame buffer and
// completes it (format from depth when nonstd is 0, depth from format when
// bits_per_pixel is 0, colour fields).
int check_var(const fb_unit_state *u, fb_var_info *v) {
    if (v->xres == 0 || v->yres == 0 || v->xres > FB_MAX_XRES || v->yres > FB_MAX_YRES)
        return -EINVAL;
    // A virtual size below the visible one, including 0, is raised to it rather than refused.
    if (v->xres_virtual < v->xres) v->xres_virtual = v->xres;
    if (v->yres_virtual < v->yres) v->yres_virtual = v->yres;
    uint32_t fmt = v->nonstd;
    if (fmt == 0)
        fmt = v->bits_per_pixel == 16   ? IPU_PIX_RGBP
              : v->bits_per_pixel == 24 ? IPU_PIX_BGR3
              : v->bits_per_pixel == 32 ? IPU_PIX_RGB4
                                        : 0;
    // The result is 0 for unknown formats and for input-only ones such as NV12, so both are
    // refused. So is a record with neither nonstd nor bits_per_pixel, since fmt is then still 0.
    int bpp = ipu_output_bpp(fmt);
    if (!bpp || (v->bits_per_pixel && uint32_t(bpp) != v->bits_per_pixel)) return -EINVAL;
    v->bits_per_pixel = uint32_t(bpp);
    // Computed in 64 bits so that large virtual sizes cannot wrap and pass. With the 12,288,000
    // bytes of FB_MEM_BYTES, 1280 x 2400 at 24 bits needs 9,216,000 and fits; 1920 x 2176 at 32
    // bits needs 16,711,680 and gets -ENOMEM.
    uint64_t bytes = uint64_t(v->xres_virtual) * v->yres_virtual * bpp / 8;
    if (bytes > u->mem_len) return -ENOMEM;
    if (uint64_t(v->xoffset) + v->xres > v->xres_virtual ||
        uint64_t(v->yoffset) + v->yres > v->yres_virtual)
        return -EINVAL;
    fb_var_set_format(v, fmt);
    return 0;
}

int set_blank(fb_unit_state *u, uintptr_t arg) {
    // The range is checked at full width, before the value is narrowed to the 32-bit field.
    long mode = long(arg);
    if (mode < FB_BLANK_MODE_UNBLANK || mode > FB_BLANK_MODE_POWERDOWN) return -EINVAL;
    u->blank = int32_t(mode);
    return 0;
}

// Turns local alpha on or off and reports both buffer addresses either way. Turning it off keeps
// the buffers, so existing mappings stay usable and the next enable finds them again; the
// addresses are 0 if none were ever allocated.
int set_local_alpha(fb_unit_state *u, fb_local_alpha *la) {
    if (la->enable) {
        int r = ensure_alpha(u);
        if (r < 0) return r;
        u->alpha_active = u->alpha_addr[0];  // each enable starts on the first
        u->local_alpha_on = 1;
    } else {
        u->local_alpha_on = 0;
    }
    la->alpha_phy_addr0 = u->alpha_addr[0];
    la->alpha_phy_addr1 = u->alpha_addr[1];
    return 0;
}

int fb_open(int minor, int, void **priv) {
    if (minor < 0 || minor >= FB_COUNT) return -ENODEV;
    FbStateLock l;
    if (!l.state) return -EIO;
    // Runs under the state lock, so two processes opening the same unit at once cannot both
    // allocate its memory.
    int r = ensure_memory(&l.state->fb[minor]);
    if (r < 0) return r;
    *priv = new FbOpen{minor};
    return 0;
}

// Frees the handle alone. Frame memory, alpha buffers and settings stay in the shared record for
// other users and later opens.
int fb_close(void *priv) {
    delete static_cast<FbOpen *>(priv);
    return 0;
}

int fb_ioctl(void *priv, unsigned long req, uintptr_t arg) {
    int index = static_cast<FbOpen *>(priv)->index;
    const char *dev = kLogNames[index];
    FbStateLock l;
    if (!l.state) return -EIO;
    fb_unit_state *u = &l.state->fb[index];
    void *p = reinterpret_cast<void *>(arg);
    // The blank requests carry the mode in arg itself, so a zero there is a value and must not be
    // rejected as a null pointer.
    bool by_value = req == FB_SET_BLANK || req == FBIO_BLANK;
    if (!by_value && !p) {
        ipu_log(dev, req, {-EFAULT});
        return -EFAULT;
    }
    int r = 0;
    switch (req) {
    case FB_GET_VAR_INFO:
    case FBIO_GET_VSCREENINFO: {
        auto *v = static_cast<fb_var_info *>(p);
        *v = u->var;
        ipu_log(dev, req, {v->xres, v->yres, v->xres_virtual, v->yres_virtual, v->xoffset,
                           v->yoffset, v->bits_per_pixel, v->nonstd, r});
        return r;
    }
    case FB_PUT_VAR_INFO:
    case FBIO_PUT_VSCREENINFO: {
        auto *v = static_cast<fb_var_info *>(p);
        // Validation completes a copy, so a refused request leaves both the caller's record and
        // the unit's state as they were.
        fb_var_info n = *v;
        r = check_var(u, &n);
        if (r == 0) {
            // The force bit belongs to this one request and is kept out of the stored and returned
            // record.
            n.activate &= ~FB_ACTIVATE_FORCE_BIT;
            u->var = n;
            *v = n;
        }
        ipu_log(dev, req, {n.xres, n.yres, n.xres_virtual, n.yres_virtual, n.xoffset, n.yoffset,
                           n.bits_per_pixel, n.nonstd, r});
        return r;
    }
    case FBIO_GET_FSCREENINFO: {
        auto *f = static_cast<fb_fix_info *>(p);
        memset(f, 0, sizeof *f);
        snprintf(f->id, sizeof f->id, "fb%d", index);
        f->smem_start = u->mem_addr;
        f->smem_len = u->mem_len;
        f->type = 0;    // packed pixels
        f->visual = 2;  // true colour
        f->ypanstep = 1;
        f->line_length = u->var.xres * u->var.bits_per_pixel / 8;
        ipu_log(dev, req, {f->smem_start, f->smem_len, f->line_length, r});
        return r;
    }
    case FBIO_PAN_DISPLAY: {
        auto *v = static_cast<const fb_var_info *>(p);
        // Only the two offsets are taken from the caller; the limits come from the stored
        // geometry. With yres 800 and yres_virtual 2400, yoffset 1600 is the last accepted value
        // and 1601 gives -EINVAL.
        if (uint64_t(v->xoffset) + u->var.xres > u->var.xres_virtual ||
            uint64_t(v->yoffset) + u->var.yres > u->var.yres_virtual)
            r = -EINVAL;
        else
            u->var.xoffset = v->xoffset, u->var.yoffset = v->yoffset;
        ipu_log(dev, req, {v->xoffset, v->yoffset, r});
        return r;
    }
    case FB_SET_BLANK:
    case FBIO_BLANK:
        r = set_blank(u, arg);
        ipu_log(dev, req, {long(arg), r});
        return r;
    case FB_GET_MEM_ADDR:
        *static_cast<uint32_t *>(p) = u->mem_addr;
        ipu_log(dev, req, {u->mem_addr, r});
        return r;
    case FB_SET_LOCAL_ALPHA:
    case FBIO_SET_LOCAL_ALPHA: {
        auto *la = static_cast<fb_local_alpha *>(p);
        uint32_t enable = la->enable;
        r = set_local_alpha(u, la);
        ipu_log(dev, req, {enable, u->alpha_addr[0], u->alpha_addr[1], r});
        return r;
    }
    case FB_SET_LOCAL_ALPHA_BUF: {
        uint32_t a = *static_cast<const uint32_t *>(p);
        // Unallocated slots hold 0, so the test for a nonzero address keeps 0 from matching one of
        // them.
        if (a && (a == u->alpha_addr[0] || a == u->alpha_addr[1]))
            u->alpha_active = a;
        else
            r = -EINVAL;
        ipu_log(dev, req, {a, r});
        return r;
    }
    case FB_SET_GLOBAL_ALPHA: {
        auto *g = static_cast<const fb_global_alpha *>(p);
        // Checked before either field is written, so a refused request changes neither the switch
        // nor the value.
        if (g->alpha > 255) {
            r = -EINVAL;
        } else {
            u->global_alpha_on = g->enable != 0;
            u->global_alpha = g->alpha;
        }
        ipu_log(dev, req, {g->enable, g->alpha, r});
        return r;
    }
    case FB_SET_COLOR_KEY: {
        auto *k = static_cast<const fb_color_key *>(p);
        u->color_key_on = k->enable != 0;
        u->color_key = k->color_key;
        ipu_log(dev, req, {k->enable, k->color_key, r});
        return r;
    }
    case FBIO_SET_OVERLAY_POS: {
        auto *o = static_cast<const fb_overlay_pos *>(p);
        u->ovl_x = o->x, u->ovl_y = o->y;
        ipu_log(dev, req, {o->x, o->y, r});
        return r;
    }
    default:
        ipu_log(dev, req, {-ENOTTY});
        return -ENOTTY;
    }
}

// Maps frame memory (offset 0 or its physical address) or an alpha buffer
// (its physical address): a second mapping of the arena's pages, so that the
// caller's munmap leaves the arena alone.
void *fb_mmap(void *priv, size_t len, int, int, off_t off) {
    int index = static_cast<FbOpen *>(priv)->index;
    FbStateLock l;
    if (!l.state || len == 0) return MAP_FAILED;
    const fb_unit_state *u = &l.state->fb[index];
    uint64_t start = off == 0 ? u->mem_addr : uint64_t(off);
    // A base of 0 means the buffer was never allocated and matches nothing. The whole range must
    // lie in one buffer; it may not run from frame memory into an alpha buffer.
    auto within = [&](uint64_t base, uint64_t size) {
        return base && start >= base && start + len <= base + size;
    };
    if (start % 4096 ||
        !(within(u->mem_addr, u->mem_len) || within(u->alpha_addr[0], FB_ALPHA_BYTES) ||
          within(u->alpha_addr[1], FB_ALPHA_BYTES)))
        return MAP_FAILED;
    // An old size of 0 makes mremap add a mapping of the same shared pages instead of moving the
    // existing one. It works on the address directly, so the arena must be mapped in this process
    // at its physical addresses.
    return mremap(reinterpret_cast<void *>(uintptr_t(start)), 0, len, MREMAP_MAYMOVE);
}

}  // namespace

extern "C" const dev_driver fb_driver = {"fb", fb_open, fb_close, fb_ioctl, fb_mmap};
