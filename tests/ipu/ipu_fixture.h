// Helpers of the IPU and frame-buffer tests: test pictures in every input
// format (own BT.601 encoder), pixel reading of the output formats, devices.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/ipudev.h"
#include "testsupport.h"

namespace ipt {

using Rgb = std::array<int, 3>;
// Components are 0 to 255 but held as int, so near() can subtract two of them without wrapping.
const Rgb kRed{255, 0, 0}, kLime{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
const Rgb kBlack{0, 0, 0};

// Quadrants: red top-left, lime top-right, blue bottom-left, white bottom-right.
inline Rgb quadrant(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    // With an odd size the extra column or row falls to the right or bottom: at width 5, x 0 and 1
    // are left and 2 to 4 are right.
    bool right = x >= w / 2, bottom = y >= h / 2;
    return bottom ? (right ? kWhite : kBlue) : (right ? kLime : kRed);
}

inline uint8_t clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
// Limited range: white gives 16 + 219 = 235 for luma and 128 for both chroma values, black gives
// 16, 128, 128. Adding 0.5 before the cut to int rounds to nearest, as the sums are positive.
inline void rgb_yuv(const Rgb &c, uint8_t *y, uint8_t *u, uint8_t *v) {
    double r = c[0], g = c[1], b = c[2];
    *y = clip(int(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255 + 0.5));
    *u = clip(int(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255 + 0.5));
    *v = clip(int(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255 + 0.5));
}

// Writes a w x h picture (pix(x, y)) in format fmt; returns the frame bytes.
template <class F>
std::vector<uint8_t> encode(uint32_t fmt, uint32_t w, uint32_t h, F pix) {
    std::vector<uint8_t> f;
    size_t n = size_t(w) * h;
    // Converts the pixel afresh for each component k (0 luma, 1 and 2 chroma), so pix must return
    // the same colour each time it is asked for a position.
    auto yuv = [&](uint32_t x, uint32_t y, int k) {
        uint8_t c[3];
        rgb_yuv(pix(x, y), &c[0], &c[1], &c[2]);
        return c[k];
    };
    switch (fmt) {
    case IPU_PIX_NV12:
    case IPU_PIX_I420:
    case IPU_PIX_YV12:
    case IPU_PIX_422P:
    case IPU_PIX_Y444: {
        // Pixels per chroma sample across and down: 1 and 1 for Y444, 2 and 1 for 422P, 2 and 2
        // for the rest. A 4 x 4 picture thus takes 48, 32 or 24 bytes. Sizes must be even where
        // halved, or the last column or row has no chroma of its own.
        int sx = fmt == IPU_PIX_Y444 ? 1 : 2, sy = fmt == IPU_PIX_422P || fmt == IPU_PIX_Y444 ? 1 : 2;
        size_t cw = w / sx, ch = h / sy;
        f.resize(n + 2 * cw * ch);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) f[y * w + x] = yuv(x, y, 0);
        for (uint32_t y = 0; y < ch; y++)
            for (uint32_t x = 0; x < cw; x++) {
                // Chroma comes from the top left pixel of its block and is not averaged, so
                // colours stay pure when their edges lie on even positions.
                uint8_t u = yuv(x * sx, y * sy, 1), v = yuv(x * sx, y * sy, 2);
                if (fmt == IPU_PIX_NV12) {
                    f[n + y * w + 2 * x] = u, f[n + y * w + 2 * x + 1] = v;
                } else {
                    bool vu = fmt == IPU_PIX_YV12;
                    // YV12 is I420 with the two chroma planes swapped: V comes first.
                    f[n + y * cw + x] = vu ? v : u;
                    f[n + cw * ch + y * cw + x] = vu ? u : v;
                }
            }
        return f;
    }
    case IPU_PIX_YUYV:
    case IPU_PIX_UYVY:
        f.resize(n * 2);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x += 2) {
                uint8_t *p = &f[(y * w + x) * 2];
                // Two pixels share four bytes and the left one supplies the chroma. The right one
                // is read as well, so the width must be even.
                uint8_t y0 = yuv(x, y, 0), y1 = yuv(x + 1, y, 0), u = yuv(x, y, 1), v = yuv(x, y, 2);
                if (fmt == IPU_PIX_YUYV) p[0] = y0, p[1] = u, p[2] = y1, p[3] = v;
                else p[0] = u, p[1] = y0, p[2] = v, p[3] = y1;
            }
        return f;
    default:
        break;
    }
    int bpp = fmt == IPU_PIX_RGBP || fmt == IPU_PIX_RGBO ? 2
              : fmt == IPU_PIX_RGB4 || fmt == IPU_PIX_ABGR ? 4 : 3;
    f.resize(n * bpp);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            Rgb c = pix(x, y);
            uint8_t *p = &f[(y * w + x) * bpp];
            unsigned r = c[0], g = c[1], b = c[2];
            switch (fmt) {
            // Stored low byte first: pure red is 0xF800 and is written as 00 F8. In the 555 format
            // below it is 0x7C00, with the top bit left at zero.
            case IPU_PIX_RGBP: { unsigned v = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3; p[0] = v, p[1] = v >> 8; break; }
            case IPU_PIX_RGBO: { unsigned v = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3; p[0] = v, p[1] = v >> 8; break; }
            case IPU_PIX_RGB3: p[0] = r, p[1] = g, p[2] = b; break;
            case IPU_PIX_BGR3: p[0] = b, p[1] = g, p[2] = r; break;
            // The fourth byte is 0 here but 255 in ABGR.
            case IPU_PIX_RGB4: p[0] = b, p[1] = g, p[2] = r, p[3] = 0; break;
            case IPU_PIX_ABGR: p[0] = r, p[1] = g, p[2] = b, p[3] = 255; break;
            }
        }
    return f;
}

// The default covers the 16-bit RGB and packed 4:2:2 formats. Planar formats have no single pixel
// size and must not be passed here or to pixel().
inline int out_bytes_pp(uint32_t fmt) {
    switch (fmt) {
    case IPU_PIX_RGB4: case IPU_PIX_ABGR: return 4;
    case IPU_PIX_BGR3: case IPU_PIX_RGB3: return 3;
    default: return 2;
    }
}

// Pixel (x, y) of an output frame of width w, as RGB.
inline Rgb pixel(uint32_t fmt, const uint8_t *frame, uint32_t w, uint32_t x, uint32_t y) {
    const uint8_t *p = frame + (size_t(y) * w + x) * out_bytes_pp(fmt);
    // Repeats the top bits in the low ones so that the full range is reached: 31 becomes 255 and 0
    // stays 0. A plain shift would stop at 248.
    auto e5 = [](unsigned v) { return int(v << 3 | v >> 2); };
    switch (fmt) {
    case IPU_PIX_BGR3: case IPU_PIX_RGB4: return {p[2], p[1], p[0]};
    case IPU_PIX_RGB3: case IPU_PIX_ABGR: return {p[0], p[1], p[2]};
    case IPU_PIX_RGBP: { unsigned v = p[0] | p[1] << 8; return {e5(v >> 11), int((v >> 5 & 63) << 2 | (v >> 9 & 3)), e5(v & 31)}; }
    case IPU_PIX_RGBO: { unsigned v = p[0] | p[1] << 8; return {e5(v >> 10 & 31), e5(v >> 5 & 31), e5(v & 31)}; }
    default: {  // packed 4:2:2
        // Rounds x down to the even pixel that starts the pair: x 5 reads the pair at 4, takes its
        // second luma and shares its chroma.
        const uint8_t *q = frame + (size_t(y) * w + (x & ~1u)) * 2;
        bool yuyv = fmt == IPU_PIX_YUYV;
        int Y = yuyv ? q[(x & 1) * 2] : q[1 + (x & 1) * 2], U = yuyv ? q[1] : q[0], V = yuyv ? q[3] : q[2];
        // Undoes the limited range of rgb_yuv: luma 235 gives 1.164 * 219, about 254.9, which
        // rounds to 255.
        double c = 1.164 * (Y - 16);
        return {clip(int(c + 1.596 * (V - 128) + .5)), clip(int(c - 0.392 * (U - 128) - 0.813 * (V - 128) + .5)),
                clip(int(c + 2.017 * (U - 128) + .5))};
    }
    }
}

// The tolerance applies to each channel on its own and is inclusive: a difference of 12 passes, 13
// fails.
inline ::testing::AssertionResult near(const Rgb &got, const Rgb &want, int tol = 12) {
    for (int i = 0; i < 3; i++)
        if (abs(got[i] - want[i]) > tol)
            return ::testing::AssertionFailure() << "got (" << got[0] << "," << got[1] << "," << got[2]
                                                 << ") want (" << want[0] << "," << want[1] << "," << want[2] << ")";
    return ::testing::AssertionSuccess();
}

// Takes the bytes in memory order, so the code reads correctly on a little-endian machine, where
// the lowest byte is the first letter.
inline std::string fourcc(uint32_t f) { return std::string(reinterpret_cast<const char *>(&f), 4); }

// An open device, closed at the end.
struct Dev {
    int fd;
    // A failed open leaves fd negative, and the destructor then skips the close; tests check fd
    // themselves. Pass a Dev by reference, because a copy would close the same descriptor again.
    explicit Dev(const char *path) : fd(dev_open(path, O_RDWR)) {}
    ~Dev() { if (fd >= 0) dev_close(fd); }
    int ioctl(unsigned long req, const void *arg) { return dev_ioctl(fd, req, arg); }
    int ioctl_value(unsigned long req, long v) { return dev_ioctl(fd, req, v); }
};

// Contiguous memory from the IPU's memory requests.
inline uint8_t *ipu_alloc(Dev &ipu, size_t size) {
    // One 32-bit word serves both requests: it goes in as the size, and what the allocation leaves
    // in it is handed to the map request, whose result is used as the address. The map runs only
    // if the allocation succeeded. Nothing is freed here.
    uint32_t w = uint32_t(size);
    if (ipu.ioctl(IPU_MEM_ALLOC, &w) < 0 || ipu.ioctl(IPU_MEM_MAP, &w) < 0) return nullptr;
    return reinterpret_cast<uint8_t *>(uintptr_t(w));
}
// Keeps the low 32 bits, so only buffers at addresses that fit, such as those from ipu_alloc,
// survive the conversion.
inline uint32_t phys(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

inline ipu_task task(uint32_t ifmt, uint32_t iw, uint32_t ih, const void *in, uint32_t ofmt, uint32_t ow,
                     uint32_t oh, const void *out, int rot = 0) {
    ipu_task t;
    // Clears the fields that are not set below. Input and output crops cover the whole frames, so
    // a test that wants a part changes the crop afterwards.
    memset(&t, 0, sizeof t);
    t.input = {iw, ih, ifmt, {0, 0, iw, ih}, phys(in)};
    t.output.width = ow, t.output.height = oh, t.output.format = ofmt;
    t.output.rotate = uint8_t(rot);
    t.output.crop = {0, 0, ow, oh};
    t.output.paddr = phys(out);
    t.priority = 1, t.timeout = 100;
    return t;
}

// Every log line of a device.
inline std::vector<std::string> log_lines(const char *dev) {
    char p[4096];
    dev_log_path(dev, p, sizeof p);
    std::vector<std::string> out;
    std::string s = ts::read_file(p), line;
    for (char c : s) {
        // A line counts only once its newline is seen; text after the last newline is left out.
        if (c == '\n') out.push_back(line), line.clear();
        else line += c;
    }
    return out;
}

}  // namespace ipt
