// The wrapper's generated codec headers, byte for byte, and its picture,
// field and aspect conversions (the stand-in decodes H.264 only, so the
// other codecs' tables are checked here directly).
#include <gtest/gtest.h>

#include <vector>

#include "vpu_dec_context.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the n bytes a header function reported writing, so the comparison checks length and
// content together. The call nested in the first argument has filled the buffer before this body
// runs, since buf is only a pointer to it. n must not be negative.
Bytes built(int n, const unsigned char *buf) { return Bytes(buf, buf + n); }

TEST(Headers, Vc1SimpleAndMain) {
    const unsigned char codec[4] = {0x4e, 0x29, 0x1a, 0x01};
    unsigned char b[VPU_MAX_HEADER];
    // Multi-byte values are little-endian, and height comes before width: 0x20 0x01 is 288 and
    // 0x60 0x01 is 352. The four codec bytes pass through unchanged. The closing word holds the
    // frame size 0x1234 with 0x80 in its top byte.
    EXPECT_EQ(built(VC1CreateRCVSeqHeader(b, codec, 352, 288, 0x1234), b),
              (Bytes{0xff, 0xff, 0xff, 0x85, 0x04, 0, 0, 0, 0x4e, 0x29, 0x1a, 0x01, 0x20, 0x01, 0, 0, 0x60,
                     0x01, 0, 0, 0x34, 0x12, 0, 0x80}));
    EXPECT_EQ(built(VC1CreateRCVFrameHeader(b, 0x1234), b), (Bytes{0x34, 0x12, 0, 0}));
}

TEST(Headers, Vc1AdvancedKeeps252BytesAndAddsAStartCode) {
    Bytes codec(300);
    for (size_t i = 0; i < codec.size(); ++i) codec[i] = (unsigned char)i;
    const unsigned char plain[4] = {0x12, 0x34, 0x56, 0x78}, coded[4] = {0, 0, 1, 0x0d};
    unsigned char b[VPU_MAX_HEADER];
    // Byte 0 of the codec data is dropped and the copy stops after 252 bytes, so bytes 1 to 252
    // remain and 253 to 299 are lost.
    Bytes want(codec.begin() + 1, codec.begin() + 253);
    want.insert(want.end(), {0, 0, 1, 0x0d});
    EXPECT_EQ(built(VC1CreateNALSeqHeader(b, codec.data(), 300, plain, 4), b), want);
    want.resize(252);  // the input brings its own start code
    EXPECT_EQ(built(VC1CreateNALSeqHeader(b, codec.data(), 300, coded, 4), b), want);
    EXPECT_EQ(built(VC1CreateNalFrameHeader(b, plain, 4), b), (Bytes{0, 0, 1, 0x0d}));
    // A return of 0 means no header goes in front, because this input already begins with 0, 0, 1.
    EXPECT_EQ(VC1CreateNalFrameHeader(b, coded, 4), 0);
    // Below the cap only the first byte is dropped: of two bytes, 0xbb is left, followed by the
    // start code.
    const unsigned char short_codec[2] = {0xaa, 0xbb};
    EXPECT_EQ(built(VC1CreateNALSeqHeader(b, short_codec, 2, plain, 4), b), (Bytes{0xbb, 0, 0, 1, 0x0d}));
}

TEST(Headers, IvfForVp8AndDivx3) {
    unsigned char b[VPU_MAX_HEADER];
    Bytes frame{0x10, 0x27, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 10000 bytes, timestamp 0
    // The 32-byte IVF file header, little-endian: 0x80 0x02 is 640 and 0xe0 0x01 is 480. The
    // sequence header also carries the first frame's 12-byte header, 44 bytes in all, so that
    // frame needs no separate one.
    Bytes vp8{'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0', 0x80, 0x02, 0xe0, 0x01,
              1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    vp8.insert(vp8.end(), frame.begin(), frame.end());
    EXPECT_EQ(built(VP8CreateSeqHeader(b, 640, 480, 10000), b), vp8);
    EXPECT_EQ(built(VP8CreateFrameHeader(b, 10000), b), frame);
    Bytes div3 = vp8;
    // Only the two four-character tags differ from the VP8 header; copying exactly 4 characters
    // keeps the string's terminating zero out.
    std::copy_n("CNMV", 4, div3.begin());
    std::copy_n("DIV3", 4, div3.begin() + 8);
    EXPECT_EQ(built(DIV3CreateSeqHeader(b, 640, 480, 10000), b), div3);
    EXPECT_EQ(built(DIV3CreateFrameHeader(b, 10000), b), frame);
}

TEST(Conversions, AspectRatios) {
    struct Case {
        int codec, code, w, h, profile, level;
        // Pixel aspect in 16.16 fixed point, rounded down, with 65536 for square pixels. A 4:3
        // display of 720x576 gives 4/3 * 576/720 = 1.0667, or 69905. Codes without a usable ratio
        // also give 65536.
        uint32_t want;
    } cases[] = {
        {VPU_CODEC_MPEG2, 2, 720, 576, 1, 1, 69905},        // 4:3 display
        {VPU_CODEC_MPEG2, 3, 1920, 1080, 1, 1, 65536},      // 16:9 on square pixels
        {VPU_CODEC_MPEG2, 1, 720, 576, 1, 1, 65536},
        {VPU_CODEC_MPEG2, 3, 720, 576, 0, 0, 10000 * 65536ull / 7031},  // MPEG-1 pel ratio
        {VPU_CODEC_MPEG2, 15, 720, 576, 0, 0, 65536},
        {VPU_CODEC_H264, 16, 0, 0, 0, 0, 131072},
        {VPU_CODEC_H264, 2, 0, 0, 0, 0, 12 * 65536 / 11},
        {VPU_CODEC_H264, 1, 0, 0, 0, 0, 65536},
        {VPU_CODEC_H264, 17, 0, 0, 0, 0, 65536},
        {VPU_CODEC_H264, (64 << 16) | 33, 0, 0, 0, 0, 127100},
        {VPU_CODEC_H264, (64 << 16), 0, 0, 0, 0, 65536},  // a zero member
        {VPU_CODEC_VC1, (16 << 16) | 11, 0, 0, 0, 0, 16 * 65536 / 11},
        {VPU_CODEC_MPEG4, 5, 0, 0, 0, 0, 40 * 65536 / 33},
        {VPU_CODEC_XVID, (33 << 12) | (64 << 4) | 15, 0, 0, 0, 0, 127100},
        {VPU_CODEC_MPEG4, 7, 0, 0, 0, 0, 65536},
        {VPU_CODEC_VP8, 3, 0, 0, 0, 0, 65536},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VpuConvertAspectRatio(c.codec, c.code, c.w, c.h, c.profile, c.level), c.want)
            << c.codec << " " << c.code;
}

TEST(Conversions, PictureTypes) {
    EXPECT_EQ(VpuConvertPicType(VPU_CODEC_H264, 0, 1), VPU_PIC_IDR);
    EXPECT_EQ(VpuConvertPicType(VPU_CODEC_H264, 2, 0), VPU_PIC_B);
    EXPECT_EQ(VpuConvertPicType(VPU_CODEC_H264, 4, 0), VPU_PIC_UNKNOWN);
    // Indexed by the low three bits of the code; or-ing in 8 below shows that bit 3 does not
    // change the result.
    const int vc1[8] = {0, 1, 4, 2, 5, 6, 6, 6};
    for (int w = 0; w < 8; ++w) EXPECT_EQ(VpuConvertPicType(VPU_CODEC_VC1, w | 8, 0), vc1[w]) << w;
    // The advanced-profile code packs two 3-bit values, row above col: row 2, col 3 is 19 and
    // gives 2.
    struct Ap {
        int row, col, want;
    } ap[] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 6}, {1, 0, 0}, {1, 1, 1}, {2, 2, 4}, {2, 3, 2},
              {3, 2, 2}, {3, 3, 4}, {4, 4, 5}, {4, 0, 6}, {7, 7, 6}};
    for (const Ap &a : ap)
        EXPECT_EQ(VpuConvertPicType(VPU_CODEC_VC1_AP, a.row << 3 | a.col, 0), a.want) << a.row << a.col;
    // The third argument that turns an H.264 picture into IDR has no effect on this MPEG-2 code.
    EXPECT_EQ(VpuConvertPicType(VPU_CODEC_MPEG2, 1, 1), VPU_PIC_P);
}

TEST(Conversions, FieldTypes) {
    auto rec = [](int interlaced, int structure, int top_first, int progressive) {
        vpu_output_info_rec r{};
        r.interlaced = interlaced;
        r.pic_struct = structure;
        r.top_first = top_first;
        r.progressive = progressive;
        return r;
    };
    // One record can mean different things by codec: rec(1, 1, 1, 0) is a top field for MPEG-2,
    // top-bottom for H.264 and none for VC-1.
    struct Case {
        int codec;
        vpu_output_info_rec r;
        int want;
    } cases[] = {
        {VPU_CODEC_MPEG2, rec(0, 3, 1, 1), VPU_FIELD_NONE}, {VPU_CODEC_MPEG2, rec(1, 1, 1, 0), VPU_FIELD_TOP},
        {VPU_CODEC_H263, rec(0, 2, 1, 0), VPU_FIELD_BOTTOM}, {VPU_CODEC_DIVX3, rec(1, 3, 0, 0), VPU_FIELD_BT},
        {VPU_CODEC_MPEG2, rec(1, 0, 1, 0), VPU_FIELD_NONE}, {VPU_CODEC_H264, rec(1, 1, 1, 0), VPU_FIELD_TB},
        {VPU_CODEC_H264, rec(0, 3, 1, 1), VPU_FIELD_NONE},  {VPU_CODEC_VC1_AP, rec(0, 3, 0, 1), VPU_FIELD_BT},
        {VPU_CODEC_VC1, rec(1, 1, 1, 0), VPU_FIELD_NONE},   {VPU_CODEC_MPEG4, rec(1, 3, 1, 0), VPU_FIELD_NONE},
    };
    for (const Case &c : cases) EXPECT_EQ(VpuConvertFieldType(c.codec, &c.r), c.want) << c.codec;
}

// Consumed input: the bytes before a frame since the last report, less a
// header the wrapper put in front; spans wrap at the ring's end.
TEST(Accounting, ConsumedBytes) {
    // Both ends are inclusive, so 100 to 199 is 100 bytes. In the wrapped case below, 900 to 999
    // and 0 to 99 make 200.
    EXPECT_EQ(VpuComputeValidSizeInRingBuf(100, 199, 0, 1000), 100);
    EXPECT_EQ(VpuComputeValidSizeInRingBuf(900, 99, 0, 1000), 200);
    // Zeroed 64-bit words give the record aligned storage, rounded up to whole words, with every
    // field starting at 0.
    std::vector<uint64_t> mem((sizeof(VpuDecContext) + 7) / 8, 0);
    auto *ctx = reinterpret_cast<VpuDecContext *>(mem.data());
    ctx->consumedOn = 1;
    ctx->ringPhys = 0x1000;
    // With the last report ending at the ring's end, the next gap is counted from the ring's
    // start, so a frame at offset 50 has 50 bytes before it.
    ctx->ringEnd = ctx->lastConsumedEnd = 0x1000 + 1000;
    VpuAccumulateConsumedBytes(ctx, 40, 0, 0, 0);  // codec data in front
    VpuAccumulateConsumedBytes(ctx, 30, 0, 0, 0);  // only the first is held
    VpuAccumulateConsumedBytes(ctx, 500, 2, 0x1000 + 50, 0x1000 + 550);
    EXPECT_EQ(ctx->consumedOffset, 10);  // 50 bytes before the frame, 40 of them header
    EXPECT_EQ(ctx->consumedLength, 500);
    EXPECT_EQ(ctx->consumedTotal, 510);
    // The gap from 550 to 900 adds 350 in full, as the held header was already used up. The frame
    // takes 100 bytes up to the ring's end and 500 from its start, 600 in all.
    VpuAccumulateConsumedBytes(ctx, 600, 2, 0x1000 + 900, 0x1000 + 500);  // wraps
    EXPECT_EQ(ctx->consumedOffset, 10 + 350);
    EXPECT_EQ(ctx->consumedLength, 1100);
    EXPECT_EQ(ctx->lastConsumedEnd, 0x1000u + 500);
    ctx->consumedLength = 1000000000;
    // This frame starts exactly where the last one ended, so it adds no gap, only its own byte to
    // the oversized length.
    VpuAccumulateConsumedBytes(ctx, 1, 2, 0x1000 + 500, 0x1000 + 501);
    EXPECT_EQ(ctx->consumedTotal, 0);  // too large: cleared
}

}  // namespace
