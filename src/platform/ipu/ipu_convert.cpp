// Software IPU: crop, BT.601 limited-range conversion, bilinear scaling
// (libswscale, one context cached per geometry and format pair) and the
// eight rotation codes (own loops: flips first, then a clockwise turn).
#include "ipu_convert.h"

#include <errno.h>
#include <string.h>

#include <array>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

enum Layout { PACKED, NV12, P420, P420_VU, P422, P444 };

struct FormatInfo {
    uint32_t fourcc;
    AVPixelFormat av;
    Layout layout;
    int bpp;      // bytes per pixel of the first (or only) plane
    int out_bpp;  // bits per pixel when the IPU may write it, else 0
};

const FormatInfo kFormats[] = {
    {IPU_PIX_NV12, AV_PIX_FMT_NV12, NV12, 1, 0},
    {IPU_PIX_I420, AV_PIX_FMT_YUV420P, P420, 1, 0},
    {IPU_PIX_YV12, AV_PIX_FMT_YUV420P, P420_VU, 1, 0},
    {IPU_PIX_422P, AV_PIX_FMT_YUV422P, P422, 1, 0},
    {IPU_PIX_Y444, AV_PIX_FMT_YUV444P, P444, 1, 0},
    {IPU_PIX_YUYV, AV_PIX_FMT_YUYV422, PACKED, 2, 16},
    {IPU_PIX_UYVY, AV_PIX_FMT_UYVY422, PACKED, 2, 16},
    {IPU_PIX_RGBP, AV_PIX_FMT_RGB565LE, PACKED, 2, 16},
    {IPU_PIX_RGBO, AV_PIX_FMT_RGB555LE, PACKED, 2, 16},
    {IPU_PIX_RGB3, AV_PIX_FMT_RGB24, PACKED, 3, 24},
    {IPU_PIX_BGR3, AV_PIX_FMT_BGR24, PACKED, 3, 24},
    {IPU_PIX_RGB4, AV_PIX_FMT_BGR0, PACKED, 4, 32},
    {IPU_PIX_ABGR, AV_PIX_FMT_RGBA, PACKED, 4, 32},
};

const FormatInfo *find_format(uint32_t fourcc) {
    for (const FormatInfo &f : kFormats)
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

bool is_yuv422_packed(uint32_t fourcc) { return fourcc == IPU_PIX_YUYV || fourcc == IPU_PIX_UYVY; }

// One crop axis against its frame: 0 inside, code when cutting the length by
// 8 (perhaps repeatedly) brings it inside, -EINVAL when nothing can.
int crop_axis(uint32_t pos, uint32_t len, uint32_t frame, int code) {
    uint64_t end = uint64_t(pos) + len;
    if (len == 0 || pos >= frame) return -EINVAL;
    if (end <= frame) return 0;
    uint64_t cut = (end - frame + 7) / 8 * 8;
    return cut < len ? code : -EINVAL;
}

// Bilinear filtering; swscale's fast variant keeps a 1080p frame well inside
// a frame period on one core.
const int kScaleFlags = SWS_FAST_BILINEAR;

// swscale contexts by geometry and format; the IPU runs one task at a time.
struct CachedContext {
    SwsContext *ctx = nullptr;
    int sw = 0, sh = 0, dw = 0, dh = 0;
    AVPixelFormat sf = AV_PIX_FMT_NONE, df = AV_PIX_FMT_NONE;
    uint64_t used = 0;
};

struct Engine {
    std::mutex lock;
    std::array<CachedContext, 8> cache;
    uint64_t clock = 0;
    std::vector<uint8_t> tmp1, tmp2, tmp3;  // scratch images of the stages

    // The hardware prints nothing; libswscale's notices would reach the
    // service's standard error.
    Engine() { av_log_set_level(AV_LOG_QUIET); }

    SwsContext *context(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df) {
        CachedContext *victim = &cache[0];
        for (CachedContext &c : cache) {
            if (c.ctx && c.sw == sw && c.sh == sh && c.sf == sf && c.dw == dw && c.dh == dh &&
                c.df == df) {
                c.used = ++clock;
                return c.ctx;
            }
            if (c.used < victim->used) victim = &c;
        }
        SwsContext *ctx = sws_getContext(sw, sh, sf, dw, dh, df, kScaleFlags, nullptr, nullptr,
                                         nullptr);
        if (!ctx) return nullptr;
        const int *bt601 = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(ctx, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);
        sws_freeContext(victim->ctx);
        *victim = {ctx, sw, sh, dw, dh, sf, df, ++clock};
        return ctx;
    }
};

// Outlives static destruction: a streaming thread may still draw while the
// program ends.
Engine &engine() {
    static Engine *e = new Engine;
    return *e;
}

struct Image {
    const uint8_t *plane[4] = {};
    int stride[4] = {};
};

// Input planes of the crop origin (x and y already made even where the
// chroma is subsampled).
Image input_image(const FormatInfo &f, const uint8_t *base, uint32_t w, uint32_t h, uint32_t x,
                  uint32_t y) {
    Image im;
    size_t luma = size_t(w) * h;
    switch (f.layout) {
    case PACKED:
        im.plane[0] = base + size_t(y) * w * f.bpp + size_t(x) * f.bpp;
        im.stride[0] = int(w) * f.bpp;
        break;
    case NV12:
        im.plane[0] = base + size_t(y) * w + x;
        im.plane[1] = base + luma + size_t(y / 2) * w + x;
        im.stride[0] = im.stride[1] = int(w);
        break;
    case P420:
    case P420_VU: {
        const uint8_t *u = base + luma, *v = base + luma + luma / 4;
        if (f.layout == P420_VU) std::swap(u, v);
        size_t off = size_t(y / 2) * (w / 2) + x / 2;
        im.plane[0] = base + size_t(y) * w + x;
        im.plane[1] = u + off;
        im.plane[2] = v + off;
        im.stride[0] = int(w);
        im.stride[1] = im.stride[2] = int(w / 2);
        break;
    }
    case P422: {
        size_t off = size_t(y) * (w / 2) + x / 2;
        im.plane[0] = base + size_t(y) * w + x;
        im.plane[1] = base + luma + off;
        im.plane[2] = base + luma + luma / 2 + off;
        im.stride[0] = int(w);
        im.stride[1] = im.stride[2] = int(w / 2);
        break;
    }
    case P444: {
        size_t off = size_t(y) * w + x;
        for (int i = 0; i < 3; i++) {
            im.plane[i] = base + luma * i + off;
            im.stride[i] = int(w);
        }
        break;
    }
    }
    return im;
}

// Copies a pw x ph image of bpp-byte pixels into its rotated place: flips
// by bits 0 (vertical) and 1 (horizontal), then a clockwise turn by bit 2.
void rotate_plane(const uint8_t *src, int sstride, int pw, int ph, uint8_t *dst, int dstride,
                  int bpp, int code) {
    bool vflip = code & 1, hflip = code & 2, turn = code & 4;
    int ow = turn ? ph : pw, oh = turn ? pw : ph;
    for (int y = 0; y < oh; y++) {
        // Source of the row's first pixel and the step to the next one.
        const uint8_t *s;
        ptrdiff_t step;
        if (!turn) {
            int sy = vflip ? ph - 1 - y : y;
            int sx = hflip ? pw - 1 : 0;
            s = src + ptrdiff_t(sy) * sstride + ptrdiff_t(sx) * bpp;
            step = hflip ? -bpp : bpp;
        } else {
            // D(x, y) = F(y, ph - 1 - x) with F the flipped source.
            int sx = hflip ? pw - 1 - y : y;
            int sy0 = vflip ? 0 : ph - 1;
            s = src + ptrdiff_t(sy0) * sstride + ptrdiff_t(sx) * bpp;
            step = vflip ? sstride : -sstride;
        }
        uint8_t *d = dst + ptrdiff_t(y) * dstride;
        switch (bpp) {
        case 1:
            for (int x = 0; x < ow; x++, s += step) d[x] = *s;
            break;
        case 2:
            for (int x = 0; x < ow; x++, s += step) memcpy(d + 2 * x, s, 2);
            break;
        case 3:
            for (int x = 0; x < ow; x++, s += step) memcpy(d + 3 * x, s, 3);
            break;
        default:
            for (int x = 0; x < ow; x++, s += step) memcpy(d + 4 * x, s, 4);
            break;
        }
    }
}

// libswscale writes whole SIMD blocks past a row's end, and some of its
// unscaled paths copy whole strides: where that could reach outside the
// output crop it writes into private padded rows, and the crop alone is then
// placed into the output.
struct Scratch {
    uint8_t *plane[4] = {};
    int stride[4] = {};
};

const int kRowSlack = 256;  // bytes past each row's end that swscale may write

Scratch scratch(std::vector<uint8_t> &buf, int n, int w, int h, int bpp) {
    int stride = (w * bpp + kRowSlack + 63) & ~63;
    size_t plane = size_t(stride) * (h + 1);
    buf.resize(plane * n + 64);
    uint8_t *base = reinterpret_cast<uint8_t *>((uintptr_t(buf.data()) + 63) & ~uintptr_t(63));
    Scratch s;
    for (int i = 0; i < n; i++) {
        s.plane[i] = base + plane * i;
        s.stride[i] = stride;
    }
    return s;
}

void copy_rows(const uint8_t *src, int sstride, uint8_t *dst, int dstride, size_t bytes, int rows) {
    for (int y = 0; y < rows; y++) memcpy(dst + ptrdiff_t(y) * dstride, src + ptrdiff_t(y) * sstride, bytes);
}

// Where libswscale's writes stay inside the output crop, an upright
// conversion goes straight into the output, with the context that the
// scratch path would use, or (below) one that converts each pixel alike.
//
// Through its general scaler (every scaled conversion; unscaled ones from
// NV12, 4:4:4 and packed 4:2:2 into RGB) libswscale writes whole blocks of
// 8 pixels: straight when the crop's width is a multiple of 8. A narrower
// context would change a scaled conversion's scale and leave a seam, and
// the general scaler's kernels depend on the whole width.
//
// Its own unscaled converters from 4:2:0 and 4:2:2 planes into RGB write
// blocks of 16 but convert each pixel alone: the first whole blocks go
// straight, the last columns through the scratch image with a context of
// their own width.
//
// Its unscaled converters between packed formats may convert whole strides
// at once, and those into packed YUV write past a row's end: both keep the
// scratch path.
//
// libswscale picks its kernels by the alignment of the rows too: straight
// only into rows as aligned as the scratch image's, so that the pixels come
// out the same.
const int kScaledBlock = 8, kUnscaledBlock = 16, kRowAlign = 16;

enum class Direct { NONE, BLOCKS_OF_8, BLOCKS_OF_16 };

Direct direct_kind(const FormatInfo &fi, const FormatInfo &fo, bool scaled, int height) {
    if (scaled) return Direct::BLOCKS_OF_8;
    if (is_yuv422_packed(fo.fourcc)) return Direct::NONE;  // fo is RGB from here on
    switch (fi.layout) {
    case P420:
    case P420_VU:
    case P422:
        // Odd heights go through the general scaler.
        return height & 1 ? Direct::BLOCKS_OF_8 : Direct::BLOCKS_OF_16;
    case NV12:
    case P444:
        return Direct::BLOCKS_OF_8;
    case PACKED:
        return is_yuv422_packed(fi.fourcc) ? Direct::BLOCKS_OF_8 : Direct::NONE;
    }
    return Direct::NONE;
}

// 0 when done, 1 when the task is left to the scratch path, or a negative
// errno value (nothing written).
int convert_direct(Engine &e, const ipu_task *t, const FormatInfo &fi, const FormatInfo &fo,
                   const uint8_t *in, uint32_t cx, uint32_t cy, uint8_t *dst, int dstride) {
    int sw = int(t->input.crop.w), sh = int(t->input.crop.h);
    int ow = int(t->output.crop.w), oh = int(t->output.crop.h);
    Direct kind = direct_kind(fi, fo, sw != ow || sh != oh, oh);
    int whole = kind == Direct::BLOCKS_OF_8 ? (ow % kScaledBlock ? 0 : ow)
                : kind == Direct::BLOCKS_OF_16 ? ow / kUnscaledBlock * kUnscaledBlock
                                               : 0;
    if (whole == 0 || (uintptr_t(dst) | uintptr_t(dstride)) % kRowAlign) return 1;
    int rest = ow - whole;  // blocks of 16 only; whole is even, so the tail's chroma lines up
    SwsContext *ctx = e.context(rest ? whole : sw, sh, fi.av, whole, oh, fo.av);
    SwsContext *last = rest ? e.context(rest, sh, fi.av, rest, oh, fo.av) : nullptr;
    if (!ctx || (rest && !last)) return -ENOMEM;
    const Image src = input_image(fi, in, t->input.width, t->input.height, cx, cy);
    uint8_t *d[4] = {dst};
    int ds[4] = {dstride};
    sws_scale(ctx, src.plane, src.stride, 0, sh, d, ds);
    if (rest) {
        const Image tail = input_image(fi, in, t->input.width, t->input.height, cx + whole, cy);
        Scratch m = scratch(e.tmp1, 1, rest, oh, fo.bpp);
        sws_scale(last, tail.plane, tail.stride, 0, sh, m.plane, m.stride);
        copy_rows(m.plane[0], m.stride[0], dst + size_t(whole) * fo.bpp, dstride, size_t(rest) * fo.bpp, oh);
    }
    return 0;
}

}  // namespace

size_t ipu_frame_bytes(uint32_t fourcc, uint32_t width, uint32_t height) {
    const FormatInfo *f = find_format(fourcc);
    if (!f || width == 0 || height == 0 || width > 8192 || height > 8192) return 0;
    size_t luma = size_t(width) * height;
    switch (f->layout) {
    case PACKED:
        if (is_yuv422_packed(fourcc) && (width & 1)) return 0;
        return luma * f->bpp;
    case NV12:
    case P420:
    case P420_VU:
        return (width & 1) || (height & 1) ? 0 : luma * 3 / 2;
    case P422:
        return (width & 1) ? 0 : luma * 2;
    case P444:
        return luma * 3;
    }
    return 0;
}

int ipu_output_bpp(uint32_t fourcc) {
    const FormatInfo *f = find_format(fourcc);
    return f ? f->out_bpp : 0;
}

int ipu_task_verify(const ipu_task *t) {
    const auto &in = t->input;
    const auto &out = t->output;
    if (!ipu_frame_bytes(in.format, in.width, in.height)) return -EINVAL;
    if (!ipu_output_bpp(out.format) || !ipu_frame_bytes(out.format, out.width, out.height))
        return -EINVAL;
    if (out.rotate > 7) return -EINVAL;
    // Packed 4:2:2 output is written in whole pixel pairs.
    if (is_yuv422_packed(out.format) && ((out.crop.x | out.crop.w) & 1)) return -EINVAL;
    const int checks[4] = {
        crop_axis(in.crop.x, in.crop.w, in.width, IPU_VERIFY_CUT_IN_WIDTH),
        crop_axis(in.crop.y, in.crop.h, in.height, IPU_VERIFY_CUT_IN_HEIGHT),
        crop_axis(out.crop.x, out.crop.w, out.width, IPU_VERIFY_CUT_OUT_WIDTH),
        crop_axis(out.crop.y, out.crop.h, out.height, IPU_VERIFY_CUT_OUT_HEIGHT),
    };
    // Any axis that no cut can fix makes the task impossible.
    for (int c : checks)
        if (c < 0) return c;
    for (int c : checks)
        if (c > 0) return c;
    return 0;
}

int ipu_task_convert(const ipu_task *t, const uint8_t *in, uint8_t *out) {
    int r = ipu_task_verify(t);
    if (r != 0) return r < 0 ? r : -EINVAL;
    const FormatInfo &fi = *find_format(t->input.format);
    const FormatInfo &fo = *find_format(t->output.format);

    // Crop origins on the chroma grid of subsampled inputs.
    uint32_t cx = t->input.crop.x, cy = t->input.crop.y;
    if (fi.layout == NV12 || fi.layout == P420 || fi.layout == P420_VU || fi.layout == P422 ||
        is_yuv422_packed(fi.fourcc))
        cx &= ~1u;
    if (fi.layout == NV12 || fi.layout == P420 || fi.layout == P420_VU) cy &= ~1u;
    Image src = input_image(fi, in, t->input.width, t->input.height, cx, cy);
    int sw = int(t->input.crop.w), sh = int(t->input.crop.h);

    int ocw = int(t->output.crop.w), och = int(t->output.crop.h);
    int ostride = int(t->output.width) * fo.bpp;
    uint8_t *dst0 = out + size_t(t->output.crop.y) * ostride + size_t(t->output.crop.x) * fo.bpp;
    int code = t->output.rotate;

    Engine &e = engine();
    std::lock_guard<std::mutex> g(e.lock);
    if (code == 0) {
        int d = convert_direct(e, t, fi, fo, in, cx, cy, dst0, ostride);
        if (d <= 0) return d;
    }

    // Scale into the unrotated size, then turn or copy into place. Packed
    // 4:2:2 output that turns goes through planar 4:4:4 so that pixels turn
    // one by one.
    bool turn = code & 4;
    int pw = turn ? och : ocw, ph = turn ? ocw : och;
    bool via444 = code != 0 && is_yuv422_packed(fo.fourcc);
    AVPixelFormat mid = via444 ? AV_PIX_FMT_YUV444P : fo.av;
    int mbpp = via444 ? 1 : fo.bpp;
    int nplanes = via444 ? 3 : 1;
    SwsContext *ctx = e.context(sw, sh, fi.av, pw, ph, mid);
    if (!ctx) return -ENOMEM;
    Scratch m = scratch(e.tmp1, nplanes, pw, ph, mbpp);
    sws_scale(ctx, src.plane, src.stride, 0, sh, m.plane, m.stride);

    if (!via444) {
        if (code == 0)
            copy_rows(m.plane[0], m.stride[0], dst0, ostride, size_t(ocw) * fo.bpp, och);
        else
            rotate_plane(m.plane[0], m.stride[0], pw, ph, dst0, ostride, fo.bpp, code);
        return 0;
    }
    SwsContext *pack = e.context(ocw, och, AV_PIX_FMT_YUV444P, ocw, och, fo.av);
    if (!pack) return -ENOMEM;
    Scratch turned = scratch(e.tmp2, 3, ocw, och, 1);
    for (int i = 0; i < 3; i++)
        rotate_plane(m.plane[i], m.stride[i], pw, ph, turned.plane[i], turned.stride[i], 1, code);
    Scratch packed = scratch(e.tmp3, 1, ocw, och, fo.bpp);
    sws_scale(pack, turned.plane, turned.stride, 0, och, packed.plane, packed.stride);
    copy_rows(packed.plane[0], packed.stride[0], dst0, ostride, size_t(ocw) * fo.bpp, och);
    return 0;
}
