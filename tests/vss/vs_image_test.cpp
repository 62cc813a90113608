// The video-surface module's image routines.
#include <gtest/gtest.h>

#include <vector>

#include "isink/vs_image.h"

namespace {

// The last argument of the copy is the target's stride in pixels: rows of 2 go into rows of 3, and
// the third column must keep its old value.
TEST(VsImage, CopyResizeAndClear) {
    const uint32_t src[4] = {0xff112233u, 0x00445566u, 0x80778899u, 0x01aabbccu};  // 2 x 2
    std::vector<uint32_t> dst(3 * 2, 0xdeadbeefu);  // stride 3
    _copyImage(src, dst.data(), 2, 2, 3);
    EXPECT_EQ(dst, (std::vector<uint32_t>{0xff112233u, 0xdeadbeefu, 0xdeadbeefu, 0x80778899u, 0x01aabbccu,
                                          0xdeadbeefu}))
        << "alpha 0 is left alone";
    std::vector<uint32_t> big(4 * 4, 7);
    // Doubling both sides turns a source pixel into a 2 x 2 block, so big[2 * 4 + 1], column 1 of
    // row 2, comes from src[2].
    _resizeImage(src, 2, 2, big.data(), 4, 4, 4);
    EXPECT_EQ(big[0], 0xff112233u);
    EXPECT_EQ(big[1], 0xff112233u);
    EXPECT_EQ(big[2], 0u) << "alpha 0 writes 0";
    EXPECT_EQ(big[3 * 4 + 3], 0x01aabbccu);
    EXPECT_EQ(big[2 * 4 + 1], 0x80778899u);
    _clearImageARGB(big.data(), 2, 2, 4);
    EXPECT_EQ(big[0], 0u);
    EXPECT_EQ(big[4 + 1], 0u);
    EXPECT_EQ(big[4 + 2], 0u) << "was 0 already";
    EXPECT_EQ(big[3 * 4 + 3], 0x01aabbccu);
    std::vector<uint8_t> mem(4 * 3 * 2, 9);  // 3 x 2 pixels of 2 bytes, stride 4 pixels
    // A row is 8 bytes long, of which 3 x 2 = 6 are cleared. The third row lies below the
    // rectangle and stays.
    _clearRect(mem.data(), 3, 2, 4, 2);
    EXPECT_EQ(mem, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 9, 9, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
}

TEST(VsImage, ConversionToTheChromaPlane) {
    // c1 (bits 8..15) 100, c2 (bits 16..23) 50: luma 64; chroma 82 at
    // addresses with bit 1 clear, 120 at the others.
    const uint32_t src[3] = {0xff326400u, 0x80326400u, 0x00326400u};
    // The chroma depends on bit 1 of the address, so the alignment is needed to make dst[0] the 82
    // case and dst[1] the 120 case.
    alignas(4) uint16_t dst[4] = {1, 1, 1, 1};
    uint8_t alpha[4] = {5, 5, 5, 5};
    _copyImage2(src, dst, alpha, 3, 1, 4);
    EXPECT_EQ(dst[0], (82 << 8) | 64);
    EXPECT_EQ(dst[1], (120 << 8) | 64);
    EXPECT_EQ(dst[2], 1) << "alpha 0 is left alone";
    EXPECT_EQ(alpha[0], 0xff);
    EXPECT_EQ(alpha[1], 0x80);
    EXPECT_EQ(alpha[2], 5);
    // c1 and c2 255: luma 178, chroma 0 (bit 1 clear); bits 0..7 take no part.
    const uint32_t white = 0xffffffffu;
    _copyImage2(&white, dst, alpha, 1, 1, 4);
    EXPECT_EQ(dst[0], 178);
    const uint32_t two[2] = {0xff326400u, 0x00000000u};
    // Two pixels widen to four, so the second one covers dst[2] and dst[3]. Unlike the copy, the
    // resize writes 0 to both planes where alpha is 0.
    _resizeImage2(two, 2, 1, dst, alpha, 4, 1, 4);
    EXPECT_EQ(dst[0], (82 << 8) | 64);
    EXPECT_EQ(dst[1], (120 << 8) | 64);
    EXPECT_EQ(dst[2], 0);
    EXPECT_EQ(alpha[3], 0);
}

}  // namespace
