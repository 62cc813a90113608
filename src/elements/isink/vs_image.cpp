// Image routines of the video-surface module.
#include "isink/vs_image.h"

#include <string.h>

namespace {

uint32_t alpha_of(uint32_t px) { return px >> 24; }

// Luma (low byte) and chroma (high byte) of a pixel: c1 is bits 8..15, c2
// bits 16..23; the chroma component follows bit 1 of the destination address.
uint16_t yuv_of(uint32_t px, const uint16_t *at) {
    const int c1 = int(px >> 8 & 0xff), c2 = int(px >> 16 & 0xff);
    const int y = (59 * c1 + 11 * c2) / 100;
    // Neither formula can leave 0..255, so no clamp is needed: c1 = 0, c2 = 255 gives 25550 / 100
    // = 255 in the first, and c1 = c2 = 255 gives 50 / 100 = 0 in the second. A pixel with both at
    // 0 gives 128.
    const int c = uintptr_t(at) & 2 ? (12800 - 33 * c1 + 50 * c2) / 100 : (12800 - 42 * c1 - 8 * c2) / 100;
    return uint16_t((y & 0xff) | (c & 0xff) << 8);
}

}  // namespace

extern "C" {

// The stride counts pixels and bpp bytes: with width 10, stride 16 and bpp 2, row 1 starts at byte
// 32 and 20 bytes are cleared, so the padding keeps its content.
void _clearRect(void *mem, int width, int height, int stride, int bpp) {
    auto *p = static_cast<uint8_t *>(mem);
    for (int y = 0; y < height; ++y) memset(p + size_t(y) * stride * bpp, 0, size_t(width) * bpp);
}

void _clearImageARGB(uint32_t *img, int width, int height, int stride) {
    for (int y = 0; y < height; ++y) memset(img + size_t(y) * stride, 0, size_t(width) * 4);
}

// Source rows are packed at width; only dst has a stride. Pixels of zero alpha leave dst as it
// was.
void _copyImage(const uint32_t *src, uint32_t *dst, int width, int height, int stride) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t px = src[size_t(y) * width + x];
            if (alpha_of(px)) dst[size_t(y) * stride + x] = px;
        }
}

void _resizeImage(const uint32_t *src, int sw, int sh, uint32_t *dst, int width, int height, int stride) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Nearest sample, rounded down: 4 source columns over 8 give 0,0,1,1,2,2,3,3. As x <
            // width, the index stays below sw.
            const uint32_t px = src[size_t(int64_t(y) * sh / height) * sw + size_t(int64_t(x) * sw / width)];
            dst[size_t(y) * stride + x] = alpha_of(px) ? px : 0;
        }
}

// The alpha plane shares the index and stride of dst, and a skipped pixel keeps its old value in
// both.
void _copyImage2(const uint32_t *src, uint16_t *dst, uint8_t *alpha, int width, int height, int stride) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t px = src[size_t(y) * width + x];
            if (!alpha_of(px)) continue;
            uint16_t *d = dst + size_t(y) * stride + x;
            *d = yuv_of(px, d);
            alpha[size_t(y) * stride + x] = uint8_t(alpha_of(px));
        }
}

// Writes every target pixel, unlike _copyImage2: zero alpha clears both planes.
void _resizeImage2(const uint32_t *src, int sw, int sh, uint16_t *dst, uint8_t *alpha, int width,
                   int height, int stride) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t px = src[size_t(int64_t(y) * sh / height) * sw + size_t(int64_t(x) * sw / width)];
            uint16_t *d = dst + size_t(y) * stride + x;
            *d = alpha_of(px) ? yuv_of(px, d) : 0;
            alpha[size_t(y) * stride + x] = uint8_t(alpha_of(px));
        }
}

}  // extern "C"
