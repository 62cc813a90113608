// Image routines of the video-surface module over 32-bit pixels whose top
// byte is the alpha (nothing in the system calls them). Strides are in
// pixels of the destination.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Zeroes width * bpp bytes in each of height rows, stride pixels apart.
void _clearRect(void *mem, int width, int height, int stride, int bpp);
void _clearImageARGB(uint32_t *img, int width, int height, int stride);
// Copies the pixels of src (rows of width) whose alpha is nonzero.
void _copyImage(const uint32_t *src, uint32_t *dst, int width, int height, int stride);
// Nearest neighbour scale of src (sw x sh) to width x height; alpha 0 writes 0.
void _resizeImage(const uint32_t *src, int sw, int sh, uint32_t *dst, int width, int height, int stride);
// As _copyImage into a 4:2:2 plane (luma low byte, chroma high byte, the
// chroma component alternating with bit 1 of the destination address) and an
// alpha plane; pixels with alpha 0 are left alone.
void _copyImage2(const uint32_t *src, uint16_t *dst, uint8_t *alpha, int width, int height, int stride);
// As _resizeImage with the conversion of _copyImage2; alpha 0 writes 0.
void _resizeImage2(const uint32_t *src, int sw, int sh, uint16_t *dst, uint8_t *alpha, int width,
                   int height, int stride);

#ifdef __cplusplus
}
#endif
