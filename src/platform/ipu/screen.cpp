// Reading the frame buffers back: state, one buffer's visible region, and
// the composite of frame buffers 0 and 1.
#include "platform/screen.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fb_state.h"
#include "ipu_convert.h"
#include "platform/device.h"
#include "platform/tkse.h"

namespace {

// Turns frame-buffer memory into packed 8-bit RGB: one buffer alone, or buffer 1 blended over
// buffer 0. screen_fb_get copies a unit's state while it holds FbStateLock, or takes the defaults
// when the lock carries no state. screen_capture starts from that description, lets visible_rgb
// convert the panned region row by row, and does the blending itself. Pixels are read straight
// from arena addresses, so phys_contains is asked first. The image is malloc memory that the
// caller returns through screen_image_free.
uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// BT.601 limited range to RGB.
void yuv_rgb(int y, int u, int v, uint8_t *rgb) {
    // Fixed point with 8 fraction bits; the 128 rounds before the shift. With u = v = 128, y = 235
    // gives (298 * 219 + 128) >> 8 = 255 and y = 16 gives 0. Strong chroma overshoots the byte
    // range, hence clamp8.
    int c = 298 * (y - 16), d = u - 128, e = v - 128;
    rgb[0] = clamp8((c + 409 * e + 128) >> 8);
    rgb[1] = clamp8((c - 100 * d - 208 * e + 128) >> 8);
    rgb[2] = clamp8((c + 516 * d + 128) >> 8);
}

// Repeats the top bits in the freed low bits so that full scale stays full: 31 becomes 248 | 7 =
// 255, where a plain shift would stop at 248.
uint8_t expand5(unsigned v) { return uint8_t(v << 3 | v >> 2); }
uint8_t expand6(unsigned v) { return uint8_t(v << 2 | v >> 4); }

// One row of pixels of a frame-buffer format to RGB.
void row_to_rgb(uint32_t fmt, const uint8_t *s, uint32_t n, uint8_t *d) {
    for (uint32_t x = 0; x < n; x++, d += 3) {
        switch (fmt) {
        case IPU_PIX_BGR3:
            d[0] = s[3 * x + 2], d[1] = s[3 * x + 1], d[2] = s[3 * x];
            break;
        case IPU_PIX_RGB3:
            memcpy(d, s + 3 * x, 3);
            break;
        case IPU_PIX_RGB4:
            d[0] = s[4 * x + 2], d[1] = s[4 * x + 1], d[2] = s[4 * x];
            break;
        case IPU_PIX_ABGR:
            memcpy(d, s + 4 * x, 3);
            break;
        case IPU_PIX_RGBP: {
            unsigned w = s[2 * x] | s[2 * x + 1] << 8;
            d[0] = expand5(w >> 11 & 31), d[1] = expand6(w >> 5 & 63), d[2] = expand5(w & 31);
            break;
        }
        case IPU_PIX_RGBO: {
            unsigned w = s[2 * x] | s[2 * x + 1] << 8;
            d[0] = expand5(w >> 10 & 31), d[1] = expand5(w >> 5 & 31), d[2] = expand5(w & 31);
            break;
        }
        case IPU_PIX_YUYV:
        case IPU_PIX_UYVY: {
            // Two neighbouring pixels share a 4-byte group with one u and one v. For x = 3 the
            // group starts at byte 4, and luma is its byte 2 in YUYV or byte 3 in UYVY.
            const uint8_t *p = s + 4 * (x / 2);
            bool yuyv = fmt == IPU_PIX_YUYV;
            int y = yuyv ? p[(x & 1) * 2] : p[1 + (x & 1) * 2];
            int u = yuyv ? p[1] : p[0], v = yuyv ? p[3] : p[2];
            yuv_rgb(y, u, v, d);
            break;
        }
        default:
            d[0] = d[1] = d[2] = 0;
        }
    }
}

void to_info(const fb_unit_state &u, screen_fb_info *o) {
    memset(o, 0, sizeof *o);
    o->xres = u.var.xres, o->yres = u.var.yres;
    o->xres_virtual = u.var.xres_virtual, o->yres_virtual = u.var.yres_virtual;
    o->xoffset = u.var.xoffset, o->yoffset = u.var.yoffset;
    o->bits_per_pixel = u.var.bits_per_pixel;
    o->format = u.var.nonstd;
    o->mem_addr = u.mem_addr, o->mem_len = u.mem_len;
    // Rows lie xres pixels apart, not xres_virtual; visible_rgb steps through memory by this
    // value.
    o->line_length = u.var.xres * u.var.bits_per_pixel / 8;
    o->blank = u.blank;
    o->ovl_x = u.ovl_x, o->ovl_y = u.ovl_y;
    o->local_alpha_on = u.local_alpha_on;
    o->alpha_addr[0] = u.alpha_addr[0], o->alpha_addr[1] = u.alpha_addr[1];
    o->alpha_active = u.alpha_active;
    o->global_alpha_on = u.global_alpha_on, o->global_alpha = u.global_alpha;
    o->color_key_on = u.color_key_on, o->color_key = u.color_key;
}

// A frame buffer's visible region (its pan offset) as RGB; black where its
// memory is not in the arena.
std::vector<uint8_t> visible_rgb(const screen_fb_info &f) {
    std::vector<uint8_t> rgb(size_t(f.xres) * f.yres * 3);
    size_t bpp = f.bits_per_pixel / 8;
    size_t stride = f.line_length;  // the IPU writes rows of xres pixels
    size_t start = size_t(f.yoffset) * stride + f.xoffset * bpp;
    // With xres 800 at 16 bits the stride is 1600, so yoffset 480 starts at byte 768000. The
    // vector is already zeroed, so an early return is the black picture.
    if (!f.mem_addr || !phys_contains(f.mem_addr + uint32_t(start),
                                      size_t(f.yres - 1) * stride + f.xres * bpp))
        return rgb;
    const uint8_t *mem = reinterpret_cast<const uint8_t *>(uintptr_t(f.mem_addr)) + start;
    for (uint32_t y = 0; y < f.yres; y++)
        row_to_rgb(f.format, mem + y * stride, f.xres, rgb.data() + size_t(y) * f.xres * 3);
    return rgb;
}

bool blanked(const screen_fb_info &f) { return f.blank != 0; }

}  // namespace

extern "C" int screen_fb_get(int fb, screen_fb_info *out) {
    if (fb < 0 || fb >= FB_COUNT || !out) return -EINVAL;
    if (!tkse_root()) return -ENOENT;
    FbStateLock l(false);
    fb_unit_state u;
    if (l.state)
        u = l.state->fb[fb];
    else
        fb_unit_defaults(&u, fb);
    to_info(u, out);
    return 0;
}

extern "C" int screen_capture(int fb, screen_image *img) {
    if (!img || fb >= FB_COUNT) return -EINVAL;
    screen_fb_info base, ovl;
    int r = screen_fb_get(fb < 0 ? 0 : fb, &base);
    if (r < 0) return r;
    std::vector<uint8_t> out;
    // A buffer asked for by number is shown even when blanked; only the composite (fb < 0) honours
    // blanking.
    if (fb >= 0 || !blanked(base)) out = visible_rgb(base);
    else out.assign(size_t(base.xres) * base.yres * 3, 0);

    if (fb < 0 && screen_fb_get(1, &ovl) == 0 && !blanked(ovl)) {
        std::vector<uint8_t> top = visible_rgb(ovl);
        const uint8_t *alpha = nullptr;
        // The alpha plane holds one byte per overlay pixel and replaces the global value. If it is
        // not in the arena, alpha stays null and the global value applies.
        if (ovl.local_alpha_on && ovl.alpha_active &&
            phys_contains(ovl.alpha_active, size_t(ovl.xres) * ovl.yres))
            alpha = reinterpret_cast<const uint8_t *>(uintptr_t(ovl.alpha_active));
        unsigned global = ovl.global_alpha_on ? ovl.global_alpha : 255;
        // Testing the offset first keeps the unsigned subtraction from wrapping: on a base 800
        // wide, ovl_x 700 leaves at most 100 columns and ovl_x 900 leaves 0.
        uint32_t w = ovl.ovl_x < base.xres ? std::min(ovl.xres, base.xres - ovl.ovl_x) : 0;
        uint32_t h = ovl.ovl_y < base.yres ? std::min(ovl.yres, base.yres - ovl.ovl_y) : 0;
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                size_t i = size_t(y) * ovl.xres + x;
                unsigned a = alpha ? alpha[i] : global;
                uint8_t *d = &out[(size_t(y + ovl.ovl_y) * base.xres + x + ovl.ovl_x) * 3];
                const uint8_t *s = &top[i * 3];
                // Adding 127 rounds to nearest: s = 255 over d = 0 with a = 128 gives 32767 / 255
                // = 128.
                for (int c = 0; c < 3; c++) d[c] = uint8_t((s[c] * a + d[c] * (255 - a) + 127) / 255);
            }
        }
    }
    img->width = base.xres;
    img->height = base.yres;
    img->rgb = static_cast<uint8_t *>(malloc(out.size()));
    if (!img->rgb) return -ENOMEM;
    memcpy(img->rgb, out.data(), out.size());
    return 0;
}

extern "C" void screen_image_free(screen_image *img) {
    if (!img) return;
    free(img->rgb);
    img->rgb = nullptr;
}
