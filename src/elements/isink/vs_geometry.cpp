// Video surfaces: source check, window clipping and the IPU task of a
// surface.
#include <string.h>

#include "vss_priv.h"

// By IPU rotation code: which clip amount (0 left, 1 right, 2 top, 3 bottom)
// moves the source crop's x and which its y. The IPU flips first (bit 0
// vertical, bit 1 horizontal), then turns clockwise (bit 2): under the turn
// the window's top shows the source's left columns, its right the top rows.
const int g_vstable[8][2] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 1}, {2, 0}, {3, 1}, {3, 0}};

namespace {

// Multiples of 8 below and above v.
int64_t down8(int64_t v) { return v >= 0 ? v / 8 * 8 : -((-v + 7) / 8 * 8); }
int64_t up8(int64_t v) { return -down8(-v); }
// A clip amount: the share of extent that num of span pixels cut, down to a
// multiple of 8 (signed division).
int64_t amount(int64_t num, int64_t extent, int64_t span) { return num * extent / span / 8 * 8; }

}  // namespace

int _checkSource(vs_source *src) {
    if (src->width <= 0 || src->height <= 0 || src->width % 8 || src->height % 8) return -1;
    const int64_t c[4] = {up8(src->crop_left), up8(src->crop_top), down8(src->crop_right),
                          down8(src->crop_bottom)};
    for (int64_t v : c)
        if (v < INT32_MIN || v > INT32_MAX) return -1;  // rounded out of range
    src->crop_left = int32_t(c[0]);
    src->crop_top = int32_t(c[1]);
    src->crop_right = int32_t(c[2]);
    src->crop_bottom = int32_t(c[3]);
    return 0;
}

int _adjustDestRect(vs_rect *win, const vss_device *dev) {
    if (win->right <= 0 || win->left >= dev->width || win->bottom <= 0 || win->top >= dev->height)
        return VS_CLIP_OFF;
    int flags = 0;
    if (win->left < 0) win->left = 0, flags |= VS_CLIP_LEFT;
    if (win->top < 0) win->top = 0, flags |= VS_CLIP_TOP;
    if (win->right > dev->width) win->right = dev->width, flags |= VS_CLIP_RIGHT;
    if (win->bottom > dev->height) win->bottom = dev->height, flags |= VS_CLIP_BOTTOM;
    win->left = int32_t(up8(win->left));
    win->top = int32_t(up8(win->top));
    win->right = int32_t(down8(win->right));
    win->bottom = int32_t(down8(win->bottom));
    return flags;
}

void _initVSIPUTask(vss_slot *s) {
    if (s->clip_flags & VS_CLIP_OFF) {
        s->state = VS_STATE_HIDDEN;
        return;
    }
    const vss_device *dev = vs_device_of(s);
    if (!dev) return;
    s->state = VS_STATE_DRAWABLE;
    ipu_task &t = s->task;
    t.input.width = uint32_t(s->src.width);
    t.input.height = uint32_t(s->src.height);
    t.input.format = s->src.format;
    // Extents in 64 bits: crops and windows may span the whole 32-bit range.
    int64_t x = s->src.crop_left, y = s->src.crop_top;
    int64_t w = int64_t(s->src.crop_right) - x, h = int64_t(s->src.crop_bottom) - y;
    const vs_window &win = s->win;
    const int rot = win.rotation & 7;
    if (s->clip_flags) {
        // Source extents along the window's axes: a quarter turn swaps them.
        const int64_t hext = rot < 4 ? w : h, vext = rot < 4 ? h : w;
        const int64_t span_x = int64_t(win.right) - win.left, span_y = int64_t(win.bottom) - win.top;
        int64_t a[4] = {0, 0, 0, 0};
        if (s->clip_flags & VS_CLIP_LEFT) a[0] = amount(-int64_t(win.left), hext, span_x);
        if (s->clip_flags & VS_CLIP_RIGHT) a[1] = amount(int64_t(win.right) - dev->width, hext, span_x);
        if (s->clip_flags & VS_CLIP_TOP) a[2] = amount(-int64_t(win.top), vext, span_y);
        if (s->clip_flags & VS_CLIP_BOTTOM) a[3] = amount(int64_t(win.bottom) - dev->height, vext, span_y);
        if (rot < 4) {
            w -= a[0] + a[1];
            h -= a[2] + a[3];
        } else {
            w -= a[2] + a[3];
            h -= a[0] + a[1];
        }
        x += a[g_vstable[rot][0]];
        y += a[g_vstable[rot][1]];
    }
    t.input.crop = {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)};
    t.output.format = dev->format;
    t.output.width = uint32_t(dev->rect.right) - uint32_t(dev->rect.left);
    t.output.height = uint32_t(dev->rect.bottom) - uint32_t(dev->rect.top);
    const vs_rect &c = s->clip, &d = dev->rect;
    t.output.crop = {uint32_t(c.left) - uint32_t(d.left), uint32_t(c.top) - uint32_t(d.top),
                     uint32_t(c.right) - uint32_t(c.left), uint32_t(c.bottom) - uint32_t(c.top)};
    t.output.rotate = uint8_t(rot);
    if (t.input.crop.w < 16 || t.input.crop.h < 16 || t.output.crop.w < 16 || t.output.crop.h < 16)
        s->state = VS_STATE_HIDDEN;
}
