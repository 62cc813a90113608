// The VPU wrapper's encoder half: the records that reach the driver client's
// encoder entries (the test build's vpu_enc_test), the Motion-JPEG tables
// against the JPEG standard's (libjpeg's defaults), and the calling order
// over the VPU stand-in.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <set>
#include <sstream>
#include <vector>

#include "platform/device.h"
#include "platform/tkse.h"
#include "testsupport.h"
#include "vpu/vpu_io.h"
#include "vpu/vpu_wrapper_enc.h"

namespace {

// n counts 32-bit words, so word(rec, 1) reads bytes 4 to 7. The copy through memcpy keeps the
// read valid at any alignment and for any record type, which a cast to uint32_t * would not.
uint32_t word(const void *rec, int n) {
    uint32_t v;
    memcpy(&v, static_cast<const char *>(rec) + 4 * n, 4);
    return v;
}
void set_word(void *rec, int n, int32_t v) { memcpy(static_cast<char *>(rec) + 4 * n, &v, 4); }

// Reads the whole log anew at each call. A test that wants the entries of one step notes size()
// before it and looks from that index on. An entry is a request code and its numbers, separated by
// spaces, such as "0x5601 500".
std::vector<std::string> device_log() {
    char path[4096];
    std::istringstream in(ts::read_file(dev_log_path("soc_vpu", path, sizeof path)));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A memory block as the VPU's I/O calls describe it. The record keeps the mapped address as an
// integer, and p() turns it back into a pointer. A new block is all zero, so virt == 0 marks one
// that was never mapped.
struct VpuMem {
    vpu_mem_rec m{};
    uint8_t *p() const { return (uint8_t *)(uintptr_t)m.virt; }
};

// The common ground of the encoder tests: a loaded wrapper and three VPU memory blocks for
// bitstream, source and output. ctx is handed over as block 0, and the handle from an open is its
// address, so a test can read and set the encoder's own state directly. It is 8-aligned because
// the open refuses other addresses.
struct Enc : ::testing::Test {
    ts::TempRoot root;
    alignas(8) VpuEncContext ctx{};
    VpuMem block1, src, out;
    VpuMemRequest req{};
    VpuEncHandle h = nullptr;
    static constexpr int kOutSize = 0x10000;

    // Virtual so that a derived fixture can load the device another way. SetUp calls it after
    // construction is complete, so the override is the one that runs.
    virtual int load() { return VPU_EncLoad(); }
    void SetUp() override {
        // vpu_enc_test is global and keeps its counts, answers and results from the test before,
        // so it is cleared before anything reaches the driver.
        vpu_enc_test_reset();
        ASSERT_EQ(load(), VPU_ENC_OK);
        ASSERT_TRUE(alloc(&block1, VPU_ENC_BLOCK1_SIZE));
        ASSERT_TRUE(alloc(&src, 0x40000));
        ASSERT_TRUE(alloc(&out, kOutSize));
        // The query fills in sizes, alignments and kinds but leaves the addresses null. The lines
        // below supply them: block 0 needs a virtual address alone, block 1 a virtual and a
        // physical one for the same memory.
        ASSERT_EQ(VPU_EncQueryMem(&req), VPU_ENC_OK);
        req.blocks[0].virtAddr = reinterpret_cast<unsigned char *>(&ctx);
        req.blocks[1].virtAddr = block1.p();
        req.blocks[1].physAddr = (unsigned char *)(uintptr_t)block1.m.phys;
    }
    void TearDown() override {
        // gtest runs TearDown even when an assertion in SetUp failed, so blocks that were never
        // reached are passed over. The mapping goes before the physical memory it shows, and both
        // before the unload, because the memory requests need the open device.
        for (VpuMem *b : {&block1, &src, &out})
            if (b->m.virt) {
                IOFreeVirtMem(&b->m);
                IOFreePhyMem(&b->m);
            }
        VPU_EncUnLoad();
    }
    // The two calls report success in opposite ways: IOGetPhyMem answers 0, IOGetVirtMem anything
    // but 0. The physical memory has to come first because the mapping is made from it; && stops
    // there if it fails.
    static bool alloc(VpuMem *b, int size) {
        b->m.size = size;
        return IOGetPhyMem(&b->m) == 0 && IOGetVirtMem(&b->m) != 0;
    }

    // Opens through the simple entry with fixed rate, bit rate and group size, and hands back the
    // result code, so that a test can also expect a refusal. A successful open replaces h.
    int open(int codec, int width = 352, int height = 288, int rotation = 0) {
        VpuEncOpenParamsSimp p{};
        p.codec = codec;
        p.picWidth = width;
        p.picHeight = height;
        p.rotation = rotation;
        p.frameRate = 30;
        p.bitRate = 2000;
        p.gopSize = 15;
        return VPU_EncOpenSimp(&h, &req, &p);
    }
    // Each call builds a fresh set, because the encode writes outBits and outLength into it.
    // srcFrame stays 0, which makes the encoder take the source from srcPhys. The two control
    // words are distinct values that can be recognised again in the driver's encode record.
    VpuEncEncodeParams params(int codec, int width = 352, int height = 288, int rate = 30) const {
        VpuEncEncodeParams e{};
        e.codec = codec;
        e.picWidth = width;
        e.picHeight = height;
        e.frameRate = rate;
        e.quantParam = 12;
        e.srcPhys = src.m.phys;
        e.srcVirt = src.m.virt;
        e.outPhys = out.m.phys;
        e.outVirt = out.m.virt;
        e.outSize = kOutSize;
        e.control12 = 0x1212;
        e.control13 = 0x1313;
        return e;
    }
    // Bytes the "driver" leaves at offset off of the bitstream buffer.
    uint32_t put_bits(uint32_t off, const std::string &bytes) {
        // The offset has to stay within the first 0x100000 bytes of block 1, the part that serves
        // as bitstream buffer. The bytes go in through the mapping while the physical address is
        // returned, since that is the form in which the driver reports its data.
        memcpy(block1.p() + off, bytes.data(), bytes.size());
        return block1.m.phys + off;
    }
    std::string output(int len) const { return std::string((const char *)out.p(), (size_t)len); }
};

TEST_F(Enc, QueryMemAsksForTheContextAndTheBitstreamBlock) {
    EXPECT_EQ(VPU_EncQueryMem(nullptr), VPU_ENC_ERR_PARAM);
    VpuMemRequest m;
    // The record starts with a non-zero pattern, so the null addresses expected below prove that
    // the query wrote them. The size 1572872 is 0x100000 for the bitstream, 0x80000 for the work
    // buffer and 8 bytes more.
    memset(&m, 0x5a, sizeof m);
    ASSERT_EQ(VPU_EncQueryMem(&m), VPU_ENC_OK);
    EXPECT_EQ(m.count, 2);
    EXPECT_EQ(m.blocks[0].alignment, 8);
    EXPECT_EQ(m.blocks[0].size, 68);
    EXPECT_EQ(m.blocks[0].kind, VPU_MEM_VIRT);
    EXPECT_EQ(m.blocks[1].alignment, 8);
    EXPECT_EQ(m.blocks[1].size, 1572872);
    EXPECT_EQ(m.blocks[1].kind, VPU_MEM_PHY);
    EXPECT_EQ(m.blocks[1].virtAddr, nullptr);
    EXPECT_EQ(m.blocks[1].physAddr, nullptr);
}

TEST_F(Enc, OpenRefusesBadBlocksBeforeAnythingChanges) {
    // Each case spoils one property of a request that would otherwise be accepted. Both 64 and 72
    // bytes are refused for block 0, whose size is 68, so a larger block is no better than a
    // smaller one. An address above 2^32 cannot be kept in the 32-bit words of the context.
    struct Case {
        const char *what;
        void (*spoil)(VpuMemRequest *);
        int codec = VPU_CODEC_H264;
    };
    const Case cases[] = {
        {"block 1 of 0xFFFFF bytes", [](VpuMemRequest *m) { m->blocks[1].size = 0xFFFFF; }},
        {"block 1 without room for the second buffer",
         [](VpuMemRequest *m) { m->blocks[1].size = VPU_ENC_BITSTREAM_SIZE; }},
        {"block 0 of 64 bytes", [](VpuMemRequest *m) { m->blocks[0].size = 64; }},
        {"block 0 of 72 bytes", [](VpuMemRequest *m) { m->blocks[0].size = 72; }},
        {"block 0 not 8-aligned", [](VpuMemRequest *m) { m->blocks[0].virtAddr += 4; }},
        {"block 0 missing", [](VpuMemRequest *m) { m->blocks[0].virtAddr = nullptr; }},
        {"block 1 virtual not 8-aligned", [](VpuMemRequest *m) { m->blocks[1].virtAddr += 2; }},
        {"block 1 physical missing", [](VpuMemRequest *m) { m->blocks[1].physAddr = nullptr; }},
        {"block 1 above 2^32", [](VpuMemRequest *m) { m->blocks[1].virtAddr = (unsigned char *)(1ull << 33); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VpuMemRequest m = req;
        c.spoil(&m);
        // With the context full of 0xab, even a stored zero would show in the comparison with the
        // copy. The handle is checked as well: a refused open leaves it null.
        memset(&ctx, 0xab, sizeof ctx);
        VpuEncContext before = ctx;
        VpuEncHandle out_h = nullptr;
        VpuEncOpenParamsSimp p{};
        p.codec = c.codec;
        EXPECT_EQ(VPU_EncOpenSimp(&out_h, &m, &p), VPU_ENC_ERR_PARAM);
        EXPECT_EQ(out_h, nullptr);
        EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0);
    }
    // From here the blocks are good and the parameters are at fault. The component rows run from 0
    // to 4, so format 5 is the first one without a row.
    VpuEncOpenParamsSimp p{};
    p.codec = VPU_CODEC_JPEG;
    p.mjpgFormat = 5;  // no such component row
    EXPECT_EQ(VPU_EncOpenSimp(&h, &req, &p), VPU_ENC_ERR_PARAM);
    EXPECT_EQ(VPU_EncOpenSimp(&h, &req, nullptr), VPU_ENC_ERR_PARAM);
    // The checks come before the driver: none of the refused opens above reached it.
    EXPECT_EQ(vpu_enc_test.open_calls, 0);
}

// Open parameters word n = 1000 + n: where each lands in the open record.
TEST_F(Enc, OpenRecordCarriesTheOpenWordsAndTheCodecSection) {
    // A pair names a record word and the open word expected there: {24, 28} means that record word
    // 24 must hold 1028. Word 527 has a column of its own because it carries open word 44, thus
    // 1044, except for H.263, where it is the constant 3.
    struct Case {
        int codec, kind;
        std::vector<std::pair<int, int>> section;  // record word, open word
        int word527;
    };
    const Case cases[] = {
        {VPU_CODEC_MPEG4, 0, {{24, 28}, {25, 29}, {26, 30}, {27, 31}, {28, 32}}, 1044},
        {VPU_CODEC_H263, 1, {{24, 28}, {25, 29}, {26, 30}, {27, 31}}, 3},
        {VPU_CODEC_H264, 2, {{24, 28}, {25, 29}, {26, 30}, {27, 31}, {28, 32}, {29, 33}}, 1044},
        {3, 0, {}, 1044},  // not an encoder codec: no section
    };
    // These pairs hold for every codec in the table. They lie outside record words 24 to 518, the
    // 495 words of the codec section.
    const std::pair<int, int> common[] = {
        {5, 4},   {6, 5},   {7, 26},  {8, 27},  {10, 6},  {11, 10}, {12, 9},  {13, 22}, {14, 23},
        {15, 24}, {16, 16}, {20, 17}, {21, 7},  {519, 13}, {520, 12}, {521, 14}, {522, 15},
        {523, 18}, {524, 19}, {525, 20}, {526, 21}, {528, 45}, {529, 46}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        vpu_enc_test_reset();
        VpuEncOpenParams p;
        // Every word gets a value that names its index, so a word that lands in the wrong place
        // can be told from its value. The four fields set afterwards steer the open: codec picks
        // the section, the size decides on cropping, and a rotation other than 0 would send
        // commands to the driver.
        for (int n = 0; n < 56; n++) set_word(&p, n, 1000 + n);
        p.codec = c.codec;
        p.picWidth = 640;
        p.picHeight = 480;  // no H.264 crop
        p.rotation = 0;
        ASSERT_EQ(VPU_EncOpen(&h, &req, &p), VPU_ENC_OK);
        ASSERT_EQ(vpu_enc_test.open_calls, 1);
        EXPECT_EQ(h, &ctx);
        // All 530 words are compared. Those that no pair names stay 0 here, so an open word that
        // strays into a reserved place fails the test too.
        std::vector<int64_t> want(530, 0);
        want[0] = block1.m.phys;
        want[1] = 0x100000;
        want[2] = c.kind;
        want[3] = 640;
        want[4] = 480;
        for (auto [rw, ow] : common) want[rw] = 1000 + ow;
        for (auto [rw, ow] : c.section) want[rw] = 1000 + ow;
        want[527] = c.word527;
        for (int n = 0; n < 530; n++) EXPECT_EQ(word(&vpu_enc_test.open, n), (uint32_t)want[n]) << "word " << n;
        EXPECT_EQ(vpu_enc_test.ncmds, 0);  // no rotation

        // The context after an open: headers are owed and none has been delivered. Block 1 is
        // split into the bitstream buffer, its first 0x100000 bytes, and the work buffer of
        // 0x80000 bytes right behind it. mapType and linearSrc come from open words 9 and 10.
        EXPECT_EQ(ctx.headersDue, 1);
        EXPECT_EQ(ctx.headersAlone, 0);
        EXPECT_EQ(ctx.headerOnlyCount, 0);
        EXPECT_EQ(ctx.directOutput, 0);
        EXPECT_EQ(ctx.bsPhys, block1.m.phys);
        EXPECT_EQ(ctx.bsVirt, block1.m.virt);
        EXPECT_EQ(ctx.bsSize, 0x100000);
        EXPECT_EQ(ctx.workPhys, block1.m.phys + 0x100000);
        EXPECT_EQ(ctx.workVirt, block1.m.virt + 0x100000);
        EXPECT_EQ(ctx.workSize, 0x80000);
        EXPECT_EQ(ctx.frameCount, 0);
        EXPECT_EQ(ctx.mapType, 1009);
        EXPECT_EQ(ctx.linearSrc, 1010);
        EXPECT_EQ(ctx.mjpgFormat, 0);
    }
}

// The simple open takes few parameters and fills in the rest, so the values expected here are the
// wrapper's own defaults, apart from rate, bit rate and group size, which come from open(). The
// section lists differ in length because each codec has its own number of words.
TEST_F(Enc, SimpleOpenFillsTheDefaults) {
    struct Case {
        int codec;
        std::vector<int32_t> section;  // record words 24 on
    };
    const Case cases[] = {
        {VPU_CODEC_MPEG4, {0, 0, 0, 0, 2}},
        {VPU_CODEC_H263, {0, 1, 0, 0}},
        {VPU_CODEC_H264, {0, 0, 6, 0, 10, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        vpu_enc_test_reset();
        ASSERT_EQ(open(c.codec, 640, 480), VPU_ENC_OK);
        const vpu_enc_open_rec &r = vpu_enc_test.open;
        EXPECT_EQ(r.open17, -1);
        EXPECT_EQ(r.open18_21[0], 0x6000);
        EXPECT_EQ(r.open22_24[2], 4000);
        EXPECT_EQ(r.frame_rate, 30);
        EXPECT_EQ(r.bit_rate, 2000);
        EXPECT_EQ(r.gop, 15);
        for (size_t i = 0; i < c.section.size(); i++) EXPECT_EQ(r.sec.words[i], c.section[i]) << i;
        EXPECT_EQ(r.open44_46[0], c.codec == VPU_CODEC_H263 ? 3 : 0);
    }
}

// The crop amounts are the sizes modulo 16: 1080 % 16 = 8 and 1916 % 16 = 12. The rotation decides
// which edge gets them. Unrotated, the width's part goes right and the height's part to the
// bottom; at 90 the height's 8 goes right and the width's 12 to the top. With both sizes multiples
// of 16, such as 1920x1088, the crop flag stays 0.
TEST_F(Enc, H264CropAndEncodedSizeFollowTheRotation) {
    struct Case {
        int rotation, width, height;
        int crop, left, right, top, bottom;
    };
    const Case cases[] = {
        {0, 1920, 1080, 1, 0, 0, 0, 8},
        {90, 1920, 1080, 1, 0, 8, 0, 0},
        {180, 1920, 1080, 1, 0, 0, 8, 0},
        {270, 1920, 1080, 1, 8, 0, 0, 0},
        {0, 1916, 1080, 1, 0, 12, 0, 8},
        {90, 1916, 1088, 1, 0, 0, 12, 0},
        {0, 1920, 1088, 0, 0, 0, 0, 0},
        {45, 1916, 1080, 0, 0, 0, 0, 0},  // not one of the four rotations
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rotation << " " << c.width << "x" << c.height);
        vpu_enc_test_reset();
        ASSERT_EQ(open(VPU_CODEC_H264, c.width, c.height, c.rotation), VPU_ENC_OK);
        const vpu_enc_avc_sec &s = vpu_enc_test.open.sec.avc;
        EXPECT_EQ(s.crop, c.crop);
        EXPECT_EQ(s.crop_left, c.left);
        EXPECT_EQ(s.crop_right, c.right);
        EXPECT_EQ(s.crop_top, c.top);
        EXPECT_EQ(s.crop_bottom, c.bottom);
        // A quarter turn swaps the encoded size: 1920x1080 at 90 or 270 is opened as 1080x1920.
        // The crop edges above are those of the turned picture.
        bool turned = c.rotation == 90 || c.rotation == 270;
        EXPECT_EQ(vpu_enc_test.open.width, turned ? c.height : c.width);
        EXPECT_EQ(vpu_enc_test.open.height, turned ? c.width : c.height);
        // A rotation switches rotation and mirroring on with the caller's words.
        if (c.rotation == 0) {
            EXPECT_EQ(vpu_enc_test.ncmds, 0);
        } else {
            // The four commands go out for any non-zero rotation in the table, 45 included,
            // although that angle gets neither crop nor swap. Commands 0 and 2 carry no words, 7
            // carries the angle and 6 the mirroring word, which open() leaves at 0.
            ASSERT_EQ(vpu_enc_test.ncmds, 4);
            const vpu_enc_test_cmd *k = vpu_enc_test.cmds;
            EXPECT_EQ(k[0].command, 0);
            EXPECT_EQ(k[0].nwords, 0);
            EXPECT_EQ(k[1].command, 2);
            EXPECT_EQ(k[1].nwords, 0);
            EXPECT_EQ(k[2].command, 7);
            EXPECT_EQ(k[2].param[0], c.rotation);
            EXPECT_EQ(k[3].command, 6);
            EXPECT_EQ(k[3].param[0], 0);
        }
    }
}

// The standard's tables as libjpeg sets them up by default (T.81 Annex K).
struct StdTables {
    // The compressor keeps a pointer to err, so both live in the same object and it must not be
    // copied.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    StdTables() {
        // libjpeg needs the error manager in place before the compressor is created, because the
        // creation itself may report through it. jpeg_set_defaults in turn reads the input colour
        // space, which therefore has to be set before. No picture is ever compressed; the defaults
        // alone fill the Huffman tables.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        c.in_color_space = JCS_YCbCr;
        c.input_components = 3;
        jpeg_set_defaults(&c);
    }
    ~StdTables() { jpeg_destroy_compress(&c); }
    // 0 luma DC, 1 luma AC, 2 chroma DC, 3 chroma AC.
    const JHUFF_TBL *table(int i) const {
        // The parity picks DC or AC and the half picks the component: 3 gives ac_huff_tbl_ptrs[1],
        // the chroma AC table.
        return i % 2 == 0 ? c.dc_huff_tbl_ptrs[i / 2] : c.ac_huff_tbl_ptrs[i / 2];
    }
};

TEST_F(Enc, MotionJpegTablesSitAtTheirOffsetsByteForByte) {
    StdTables std_tables;
    // The quantisation tables are spelled out and compared byte for byte, whereas the Huffman
    // tables further down are checked against libjpeg's.
    const uint8_t luma_q[64] = {6,  4,  4,  4,  5,  4,  6,  5,  5,  6,  9,  6,  5,  6,  9,  11,
                                8,  6,  6,  8,  11, 12, 10, 10, 11, 10, 10, 12, 16, 12, 12, 12,
                                12, 12, 12, 16, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
                                12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12};
    const uint8_t chroma_q[64] = {7,  7,  7,  13, 12, 13, 24, 16, 16, 24, 20, 14, 14, 14, 20, 20,
                                  14, 14, 14, 14, 20, 17, 12, 12, 12, 12, 12, 17, 17, 12, 12, 12,
                                  12, 12, 12, 17, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
                                  12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12};
    // One component row for each mjpgFormat from 0 to 4; the loop below opens the encoder once for
    // each.
    const uint8_t rows[5][24] = {
        {0, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 3, 0, 0, 0, 0, 0},
        {0, 2, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 3, 0, 0, 0, 0, 0},
        {0, 1, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 3, 0, 0, 0, 0, 0},
        {0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 3, 0, 0, 0, 0, 0},
        {0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0},
    };
    for (int format = 0; format < 5; format++) {
        SCOPED_TRACE(format);
        vpu_enc_test_reset();
        VpuEncOpenParamsSimp p{};
        p.codec = VPU_CODEC_JPEG;
        p.picWidth = 320;
        p.picHeight = 240;
        p.mjpgFormat = format;
        size_t logged = device_log().size();
        ASSERT_EQ(VPU_EncOpenSimp(&h, &req, &p), VPU_ENC_OK);
        EXPECT_EQ(ctx.mjpgFormat, format);
        // Each table through the driver's copy, into the open record.
        std::vector<std::string> l = device_log();
        std::multiset<int> lengths;
        // rfind with position 0 tests whether the line starts with the code; the number behind the
        // last space is the copy's length. The multiset ignores the order of the copies but not
        // how often a length occurs: 12 and 162 are the values, 16 the code counts, 64 the
        // quantisation tables and 24 the component row.
        for (size_t i = logged; i < l.size(); i++)
            if (l[i].rfind("0x561e ", 0) == 0) lengths.insert(atoi(l[i].c_str() + l[i].rfind(' ') + 1));
        EXPECT_EQ(lengths, (std::multiset<int>{12, 12, 162, 162, 16, 16, 16, 16, 64, 64, 64, 64, 24}));
        const vpu_enc_open_rec &r = vpu_enc_test.open;
        EXPECT_EQ(r.kind, 7);
        // The section starts at record word 24, byte 96. Its layout is 28 bytes of words, four
        // value slots of 162 bytes up to 676, four count slots of 256 up to 1700, four
        // quantisation tables of 64 up to 1956, then the row of 24. That ends at 1980 bytes,
        // exactly 495 words.
        const uint8_t *sec = reinterpret_cast<const uint8_t *>(&r) + 24 * 4;
        EXPECT_EQ(word(sec, 0), (uint32_t)format);
        EXPECT_EQ(word(sec, 1), 60u);
        for (int n = 2; n < 7; n++) EXPECT_EQ(word(sec, n), 0u) << n;
        for (int t = 0; t < 4; t++) {
            const JHUFF_TBL *ref = std_tables.table(t);
            // The number of values is the sum of the codes of each length, 12 for a DC table and
            // 162 for an AC one. A DC table therefore leaves 150 bytes of its slot, which must be
            // zero, as must the 240 bytes behind the 16 counts. libjpeg does not use bits[0],
            // hence the + 1.
            int nvalues = 0;
            for (int len = 1; len <= 16; len++) nvalues += ref->bits[len];
            std::vector<uint8_t> val(162, 0), bits(256, 0);
            memcpy(val.data(), ref->huffval, (size_t)nvalues);
            memcpy(bits.data(), ref->bits + 1, 16);
            EXPECT_EQ(std::vector<uint8_t>(sec + 28 + 162 * t, sec + 28 + 162 * (t + 1)), val) << "values " << t;
            EXPECT_EQ(std::vector<uint8_t>(sec + 676 + 256 * t, sec + 676 + 256 * (t + 1)), bits) << "bits " << t;
        }
        // The four slots hold two tables twice: slots 2 and 3 repeat luma and chroma.
        const uint8_t *q[4] = {luma_q, chroma_q, luma_q, chroma_q};
        for (int t = 0; t < 4; t++) EXPECT_EQ(memcmp(sec + 1700 + 64 * t, q[t], 64), 0) << "quantisation " << t;
        EXPECT_EQ(memcmp(sec + 1956, rows[format], 24), 0);
        // The words behind the section are the open words again.
        EXPECT_EQ(r.open18_21[0], 0x6000);
    }
}

// The level depends on size and rate together: 352x288 gives 3 at 30 and 25 frames but 2 at 15.
// The open is always made at 30 frames, so the lower rates can come only from the encode
// parameters.
TEST_F(Enc, Mpeg4HeadersCarryTheLevelCode) {
    struct Case {
        int width, height, rate, level;
    };
    const Case cases[] = {
        {352, 288, 30, 3}, {352, 288, 25, 3}, {352, 288, 15, 2}, {176, 144, 15, 8},
        {176, 144, 30, 2}, {640, 480, 30, 4}, {720, 576, 25, 5}, {1280, 720, 30, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.rate);
        vpu_enc_test_reset();
        ASSERT_EQ(open(VPU_CODEC_MPEG4, c.width, c.height), VPU_ENC_OK);
        VpuEncEncodeParams e = params(VPU_CODEC_MPEG4, c.width, c.height, c.rate);
        ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
        ASSERT_EQ(vpu_enc_test.ncmds, 3);
        // The order in which the three headers are requested. The cleared driver record answers
        // none of them with bytes, so the output position passed in param[0] does not move between
        // the commands.
        const int types[3] = {1, 2, 0};
        for (int i = 0; i < 3; i++) {
            const vpu_enc_test_cmd &k = vpu_enc_test.cmds[i];
            EXPECT_EQ(k.command, 14);
            EXPECT_EQ((uint32_t)k.param[0], out.m.phys);  // nothing written before
            EXPECT_EQ(k.param[2], types[i]);
            EXPECT_EQ(k.param[3], 1);
            EXPECT_EQ(k.param[4], c.level);
        }
    }
}

// Of the registered descriptors, the last two are not frames. The count must lie between 2 and 30:
// 30 gives 28 frames with descriptors 28 and 29 as extra buffers, while 31 and 1 are refused on
// either side.
TEST_F(Enc, RegistrationTakesTheLastTwoDescriptorsAsExtraBuffers) {
    ASSERT_EQ(open(VPU_CODEC_H264), VPU_ENC_OK);
    std::vector<VpuFrameBufferDesc> d(32);
    for (int i = 0; i < 32; i++) {
        d[i] = VpuFrameBufferDesc{};
        // Strides and addresses differ from one descriptor to the next, so a frame record built
        // from the wrong one is noticed.
        d[i].strideY = 352 + i;
        d[i].strideC = 176;
        d[i].physY = 0x49000000 + 0x100000 * i;
        d[i].physCb = d[i].physY + 0x20000;
        d[i].physCr = d[i].physY + 0x28000;
        d[i].physMv = d[i].physY + 0x30000;
    }
    // The handle is checked before the rest, and each refusal in this group happens before the
    // driver is called.
    EXPECT_EQ(VPU_EncRegisterFrameBuffer(nullptr, d.data(), 4, 352), VPU_ENC_ERR_HANDLE);
    for (int count : {32, 31, 1, 0, -1})
        EXPECT_EQ(VPU_EncRegisterFrameBuffer(h, d.data(), count, 352), VPU_ENC_ERR_PARAM) << count;
    EXPECT_EQ(VPU_EncRegisterFrameBuffer(h, nullptr, 4, 352), VPU_ENC_ERR_PARAM);
    EXPECT_EQ(vpu_enc_test.register_calls, 0);

    ASSERT_EQ(VPU_EncRegisterFrameBuffer(h, d.data(), 30, 360), VPU_ENC_OK);
    const vpu_enc_test_rec &t = vpu_enc_test;
    EXPECT_EQ(t.frame_count, 28);
    EXPECT_EQ(ctx.frameCount, 28);
    for (int i = 0; i < 28; i++) {
        const vpu_frame_rec &f = t.frames[i];
        EXPECT_EQ(f.stride_y, 352 + i);
        EXPECT_EQ(f.stride_c, 176);
        EXPECT_EQ(f.index, i);
        EXPECT_EQ(f.y_phys, d[i].physY);
        EXPECT_EQ(f.cb_phys, d[i].physCb);
        EXPECT_EQ(f.cr_phys, d[i].physCr);
        EXPECT_EQ(f.mv_phys, d[i].physMv);
    }
    // Two strides reach the driver: 352 is that of the first descriptor, 360 the one passed to the
    // registration for the source.
    EXPECT_EQ(t.stride, 352);
    EXPECT_EQ(t.src_stride, 360);
    EXPECT_EQ(t.extra1, d[28].physY);
    EXPECT_EQ(t.extra2, d[29].physY);
    EXPECT_EQ(t.work.rsv0[0], 0);
    EXPECT_EQ(t.work.rsv0[1], 0);
    EXPECT_EQ(t.work.work_phys, block1.m.phys + 0x100000);
    EXPECT_EQ(t.work.work_size, 0x80000);

    // Two descriptors: no frame, the two extra buffers.
    ASSERT_EQ(VPU_EncRegisterFrameBuffer(h, d.data(), 2, 352), VPU_ENC_OK);
    EXPECT_EQ(t.frame_count, 0);
    EXPECT_EQ(t.extra1, d[0].physY);
    EXPECT_EQ(t.extra2, d[1].physY);

    // A refusing driver: the registration fails, the count stays.
    vpu_enc_test.register_result = -5;
    // The count that stays is the 0 of the two-descriptor registration just before, not the 8 that
    // this call would have given.
    EXPECT_EQ(VPU_EncRegisterFrameBuffer(h, d.data(), 10, 352), VPU_ENC_ERR_FAILURE);
    EXPECT_EQ(ctx.frameCount, 0);
}

TEST_F(Enc, TiledMapsPackTheFrameAndSourceAddresses) {
    // A map type other than 0 packs page numbers, the upper 20 bits of each address, one after the
    // other. Type 1 joins 48123 and 48456 into 0x48123484 and 0x56000000. Type 2 goes on with
    // 48789 and 489AB, giving 0x56487894 and 0x89AB0000. The lower 12 bits are lost, which fits
    // the alignment of 4096 asked for below.
    struct Case {
        int mapType, linearSrc;
        uint32_t y, cb, cr;
    };
    // Y 0x48123000, Cb 0x48456000, bottom Y 0x48789000, bottom C 0x489AB000.
    const Case cases[] = {
        {0, 0, 0x48123000, 0x48456000, 0x48458000},
        {1, 0, 0x48123484, 0x56000000, 0},
        {2, 0, 0x48123484, 0x56487894, 0x89AB0000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mapType);
        vpu_enc_test_reset();
        VpuEncOpenParamsSimp p{};
        p.codec = VPU_CODEC_H263;
        p.picWidth = 352;
        p.picHeight = 288;
        p.mapType = c.mapType;
        ASSERT_EQ(VPU_EncOpenSimp(&h, &req, &p), VPU_ENC_OK);
        VpuEncInitInfo info;
        ASSERT_EQ(VPU_EncGetInitialInfo(h, &info), VPU_ENC_OK);
        EXPECT_EQ(info.addressAlign, c.mapType ? 4096 : 1);

        // The descriptors live in VPU memory: the encode parameters address
        // the source descriptor in a 32-bit word.
        auto *d = reinterpret_cast<VpuFrameBufferDesc *>(out.p() + 0x8000);
        for (int i = 0; i < 3; i++) {
            d[i] = VpuFrameBufferDesc{};
            d[i].strideY = 352;
            d[i].strideC = 176;
            d[i].physY = 0x48123000;
            d[i].physCb = 0x48456000;
            d[i].physCr = 0x48458000;
            d[i].physYBottom = 0x48789000;
            d[i].physCBottom = 0x489AB000;
        }
        // Three is the smallest count that yields a frame: one frame and two extra buffers. The
        // source then gets index 2.
        ASSERT_EQ(VPU_EncRegisterFrameBuffer(h, d, 3, 352), VPU_ENC_OK);
        const vpu_frame_rec &f = vpu_enc_test.frames[0];
        EXPECT_EQ(f.y_phys, c.y);
        EXPECT_EQ(f.cb_phys, c.cb);
        EXPECT_EQ(f.cr_phys, c.cr);

        VpuEncEncodeParams e = params(VPU_CODEC_H263);
        e.srcFrame = (uint32_t)(uintptr_t)&d[0];
        ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
        const vpu_frame_rec &s = vpu_enc_test.src;
        EXPECT_EQ(s.index, 2);  // registered frames + 1
        EXPECT_EQ(s.stride_y, 352);
        EXPECT_EQ(s.stride_c, 176);
        // The source frame goes through the same packing as the registered ones, so the same
        // expected values serve for both.
        EXPECT_EQ(s.y_phys, c.y);
        EXPECT_EQ(s.cb_phys, c.cb);
        EXPECT_EQ(s.cr_phys, c.cr);
        EXPECT_EQ(s.mv_phys, 1u);
    }
    // Open word 10 keeps the source addresses as they are.
    VpuEncOpenParamsSimp p{};
    p.codec = VPU_CODEC_H263;
    p.mapType = 1;
    p.linearSrc = 1;
    ASSERT_EQ(VPU_EncOpenSimp(&h, &req, &p), VPU_ENC_OK);
    // The source now comes from srcPhys because srcFrame is 0. Its Cb plane follows the luma at
    // 352 * 288 bytes, a size taken from the encode parameters, as the open above gave none.
    VpuEncEncodeParams e = params(VPU_CODEC_H263);
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(vpu_enc_test.src.y_phys, src.m.phys);
    EXPECT_EQ(vpu_enc_test.src.cb_phys, src.m.phys + 352 * 288);
}

TEST_F(Enc, SourceFrameFromTheBaseAddressByFormat) {
    struct Case {
        int format;
        int cstride, csize;
    };
    // The planes lie one after the other. With luma = 320 * 240 = 76800, format 0 has chroma
    // planes of 19200 bytes: Cb at 76800, Cr at 96000, and the address behind them at 115200.
    // Format 4 has no chroma, so all three fall on 76800 and the chroma stride is 0.
    const int stride = 320, height = 240, luma = stride * height;
    const Case cases[] = {
        {0, 160, luma / 4}, {1, 160, luma / 2}, {2, 320, luma / 2}, {3, 320, luma}, {4, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        vpu_enc_test_reset();
        VpuEncOpenParamsSimp p{};
        p.codec = VPU_CODEC_JPEG;
        p.picWidth = stride;
        p.picHeight = height;
        p.mjpgFormat = c.format;
        ASSERT_EQ(VPU_EncOpenSimp(&h, &req, &p), VPU_ENC_OK);
        VpuEncEncodeParams e = params(VPU_CODEC_JPEG, stride, height);
        ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
        const vpu_frame_rec &s = vpu_enc_test.src;
        uint32_t base = src.m.phys;
        EXPECT_EQ(s.stride_y, stride);
        EXPECT_EQ(s.stride_c, c.cstride);
        EXPECT_EQ(s.index, 1);  // no frames registered
        EXPECT_EQ(s.y_phys, base);
        EXPECT_EQ(s.cb_phys, base + luma);
        EXPECT_EQ(s.cr_phys, base + luma + c.csize);
        EXPECT_EQ(s.mv_phys, base + luma + 2 * c.csize);
        // The encode record the driver gets.
        const vpu_enc_param_rec &r = vpu_enc_test.param;
        // The encode record names the source frame record by its address, which must fit in this
        // 32-bit word.
        EXPECT_NE(r.src_frame, 0u);
        EXPECT_EQ(r.force_key, 0);
        EXPECT_EQ(r.ctl12, 0x1212);
        EXPECT_EQ(r.qp, 12);
        EXPECT_EQ(r.out_addr, 0u);
        EXPECT_EQ(r.ctl13, 0x1313);
        EXPECT_EQ(r.rsv1[0] | r.rsv1[1] | r.rsv28, 0);
    }
}

// The headers come alone at the first call; the frames follow.
TEST_F(Enc, Mpeg4HeadersAloneThenFrames) {
    ASSERT_EQ(open(VPU_CODEC_MPEG4), VPU_ENC_OK);
    vpu_enc_test_rec &t = vpu_enc_test;
    // The headers lie apart in the bitstream buffer and must end up without gaps in the output: 10
    // + 5 + 7 = 22 bytes.
    t.nheaders = 3;
    t.headers[0] = {put_bits(0x100, "VOS-------"), 10};
    t.headers[1] = {put_bits(0x200, "VIS--"), 5};
    t.headers[2] = {put_bits(0x300, "VOL----"), 7};
    VpuEncEncodeParams e = params(VPU_CODEC_MPEG4);
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    // The answer lacks VPU_ENC_BUF_INPUT_USED, so a caller has to pass the same picture again in
    // its next call.
    EXPECT_EQ(e.outBits, VPU_ENC_BUF_HEADER);
    EXPECT_EQ(e.outLength, 22);
    EXPECT_EQ(output(22), "VOS-------VIS--VOL----");
    EXPECT_EQ((uint32_t)t.cmds[1].param[0], out.m.phys + 10);  // behind the bytes so far
    EXPECT_EQ((uint32_t)t.cmds[2].param[0], out.m.phys + 15);
    EXPECT_EQ(t.start_calls, 0);  // the frame is not taken
    EXPECT_EQ(ctx.headersDue, 0);
    EXPECT_EQ(ctx.headersAlone, 1);
    EXPECT_EQ(ctx.headerOnlyCount, 1);

    t.output.bs_addr = put_bits(0x1000, "frame-one");
    t.output.size = 9;
    e = params(VPU_CODEC_MPEG4);
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(e.outBits, VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_FRAME);
    EXPECT_EQ(e.outLength, 9);
    EXPECT_EQ(output(9), "frame-one");
    EXPECT_EQ(t.ncmds, 3);  // no further header
    EXPECT_EQ(ctx.headersAlone, 0);

    // An output of size 0 is no failure: the picture is consumed but there are no bytes for it.
    t.output = vpu_enc_output_rec{};
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(e.outBits, VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_NO_OUTPUT);
    EXPECT_EQ(e.outLength, 0);
    EXPECT_EQ(t.start_calls, 2);
}

TEST_F(Enc, H264ForceKeyPutsTheHeadersInFrontOfTheFrame) {
    ASSERT_EQ(open(VPU_CODEC_H264), VPU_ENC_OK);
    vpu_enc_test_rec &t = vpu_enc_test;
    // Four answers because two sets are requested: the first call takes the first pair, the forced
    // key frame later the second.
    t.nheaders = 4;
    t.headers[0] = {put_bits(0x100, "SPS"), 3};
    t.headers[1] = {put_bits(0x200, "PPS!"), 4};
    t.headers[2] = t.headers[0];
    t.headers[3] = t.headers[1];
    t.output.bs_addr = put_bits(0x4000, "IDR-slice");
    t.output.size = 9;

    VpuEncEncodeParams e = params(VPU_CODEC_H264);
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(e.outBits, VPU_ENC_BUF_HEADER);
    EXPECT_EQ(output(7), "SPSPPS!");
    ASSERT_EQ(t.ncmds, 2);
    EXPECT_EQ(t.cmds[0].command, 15);
    EXPECT_EQ(t.cmds[0].param[2], 0);
    EXPECT_EQ(t.cmds[1].param[2], 1);
    EXPECT_EQ(t.cmds[1].param[3], 0);  // no flag, no level
    EXPECT_EQ(t.cmds[1].param[4], 0);

    // Headers just delivered: the force-key word does not repeat them yet.
    e = params(VPU_CODEC_H264);
    // headersAlone is still set from the header call, and that holds the headers back for this one
    // frame. The call clears it, so the next forced key gets them in front: 7 header bytes and 9
    // of the frame make 16.
    e.forceKey = 1;
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(e.outBits, VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_FRAME);
    EXPECT_EQ(output(9), "IDR-slice");
    EXPECT_EQ(t.ncmds, 2);
    EXPECT_EQ(t.param.force_key, 1);

    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(e.outBits, VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_FRAME);
    EXPECT_EQ(e.outLength, 16);
    EXPECT_EQ(output(16), "SPSPPS!IDR-slice");
    EXPECT_EQ(ctx.headerOnlyCount, 1);

    // The command count stays at 4, two for the first call and two for the forced key frame.
    e.forceKey = 0;  // no key: no headers
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(e.outLength, 9);
    EXPECT_EQ(t.ncmds, 4);
}

TEST_F(Enc, MotionJpegHeaderComesWithEveryFrame) {
    VpuEncOpenParamsSimp p{};
    p.codec = VPU_CODEC_JPEG;
    p.picWidth = 320;
    p.picHeight = 240;
    ASSERT_EQ(VPU_EncOpenSimp(&h, &req, &p), VPU_ENC_OK);
    vpu_enc_test_rec &t = vpu_enc_test;

    // The driver writes the header straight into the output and answers its size.
    t.nheaders = 2;
    // The header answers have a size but no address, since there is nothing to copy. The 20 bytes
    // set once below survive both rounds because the encoder writes the scan behind them, at
    // offset 20.
    t.headers[0].size = 20;
    t.headers[1].size = 20;
    memset(out.p(), 'H', 20);
    t.output.bs_addr = put_bits(0x800, "scan");
    t.output.size = 4;
    for (int i = 0; i < 2; i++) {
        VpuEncEncodeParams e = params(VPU_CODEC_JPEG, 320, 240);
        ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
        EXPECT_EQ(e.outBits, VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_FRAME);
        EXPECT_EQ(e.outLength, 24);
        EXPECT_EQ(output(24), std::string(20, 'H') + "scan");
        // Unlike with the other codecs, headersDue stays set, so each frame brings a new command
        // with its own header. No call delivers a header alone.
        EXPECT_EQ(ctx.headersDue, 1);
        EXPECT_EQ(ctx.headerOnlyCount, 0);
        ASSERT_EQ(t.ncmds, i + 1);
        const vpu_enc_test_cmd &k = t.cmds[i];
        EXPECT_EQ(k.command, 20);
        EXPECT_EQ(k.param[0], 0);
        EXPECT_EQ((uint32_t)k.param[1], out.m.virt);
        EXPECT_EQ(k.param[2], kOutSize);
    }

    // A driver that answers nothing leaves the size word as given: the whole
    // output counts as header, with no frame behind it.
    t.nheaders = 0;
    t.output = vpu_enc_output_rec{};
    VpuEncEncodeParams e = params(VPU_CODEC_JPEG, 320, 240);
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(e.outBits, VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_NO_OUTPUT);
    EXPECT_EQ(e.outLength, kOutSize);
}

// With no header command to send, the first call already takes the picture, and headersDue drops
// to 0 all the same.
TEST_F(Enc, UnknownCodecHasNoSectionAndNoHeader) {
    VpuEncOpenParamsSimp p{};
    p.codec = VPU_CODEC_VC1;
    p.picWidth = 352;
    p.picHeight = 288;
    ASSERT_EQ(VPU_EncOpenSimp(&h, &req, &p), VPU_ENC_OK);
    const vpu_enc_open_rec &r = vpu_enc_test.open;
    EXPECT_EQ(r.kind, 0);
    for (int n = 0; n < 495; n++) EXPECT_EQ(r.sec.words[n], 0) << n;
    VpuEncEncodeParams e = params(VPU_CODEC_VC1);
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(vpu_enc_test.ncmds, 0);
    EXPECT_EQ(e.outBits, VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_NO_OUTPUT);
    EXPECT_EQ(ctx.headersDue, 0);
}

TEST_F(Enc, DriverFailuresAndAnswersOutOfBounds) {
    ASSERT_EQ(open(VPU_CODEC_H264), VPU_ENC_OK);
    vpu_enc_test_rec &t = vpu_enc_test;
    // Each case changes one answer or size. The first header begins 4 bytes before the end of the
    // bitstream buffer and is 8 long, so it runs over by 4; the frame at bs - 16 begins before the
    // buffer; 100 bytes against an output of 99 miss by one.
    struct Case {
        const char *what;
        void (*arrange)(vpu_enc_test_rec &, uint32_t bs, VpuEncEncodeParams &);
    };
    const Case cases[] = {
        {"header outside the bitstream buffer",
         [](vpu_enc_test_rec &t, uint32_t bs, VpuEncEncodeParams &) {
             t.nheaders = 1;
             t.headers[0] = {bs + 0x100000 - 4, 8};
         }},
        {"header larger than the output",
         [](vpu_enc_test_rec &t, uint32_t bs, VpuEncEncodeParams &e) {
             t.nheaders = 1;
             t.headers[0] = {bs, 64};
             e.outSize = 32;
         }},
        {"frame outside the bitstream buffer",
         [](vpu_enc_test_rec &t, uint32_t bs, VpuEncEncodeParams &) {
             t.output.bs_addr = bs - 16;
             t.output.size = 8;
         }},
        {"frame larger than the output",
         [](vpu_enc_test_rec &t, uint32_t bs, VpuEncEncodeParams &e) {
             t.output.bs_addr = bs;
             t.output.size = 100;
             e.outSize = 99;
         }},
        {"start refused", [](vpu_enc_test_rec &t, uint32_t, VpuEncEncodeParams &) { t.start_result = -1; }},
        {"output refused", [](vpu_enc_test_rec &t, uint32_t, VpuEncEncodeParams &) { t.output_result = -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one open encoder, so its header state is put back to that of a fresh
        // open. The driver record has to be cleared before arrange fills it. Cases without a
        // header answer pass through the header step with no bytes and go on to the frame.
        vpu_enc_test_reset();
        ctx.headersDue = 1;
        ctx.headersAlone = 0;
        ctx.headerOnlyCount = 0;
        VpuEncEncodeParams e = params(VPU_CODEC_H264);
        c.arrange(t, block1.m.phys, e);
        memset(out.p(), 0, 256);
        EXPECT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_ERR_FAILURE);
        EXPECT_EQ(out.p()[0], 0);
        // A failed call must not count as a delivered header.
        EXPECT_EQ(ctx.headerOnlyCount, 0);
    }
    EXPECT_EQ(VPU_EncEncodeFrame(nullptr, nullptr), VPU_ENC_ERR_HANDLE);
    EXPECT_EQ(VPU_EncEncodeFrame(h, nullptr), VPU_ENC_ERR_PARAM);
}

// Each encoder step has a source frame record of its own: a second encoder
// that runs while the first one's frame starts leaves the first's record
// alone.
TEST_F(Enc, EncodersDoNotShareTheSourceFrameRecord) {
    ASSERT_EQ(open(VPU_CODEC_H263), VPU_ENC_OK);
    // These objects are static so that the hook below, a lambda without captures, can reach them.
    alignas(8) static VpuEncContext ctx2;
    static VpuMem block1b;
    ASSERT_TRUE(alloc(&block1b, VPU_ENC_BLOCK1_SIZE));
    // The copy keeps the sizes and kinds of the first request; the three addresses must be
    // replaced, or both encoders would work in the same memory.
    VpuMemRequest req2 = req;
    req2.blocks[0].virtAddr = reinterpret_cast<unsigned char *>(&ctx2);
    req2.blocks[1].virtAddr = block1b.p();
    req2.blocks[1].physAddr = (unsigned char *)(uintptr_t)block1b.m.phys;
    VpuEncOpenParamsSimp p{};
    p.codec = VPU_CODEC_H263;
    p.picWidth = 176;
    p.picHeight = 144;
    static VpuEncHandle second;
    ASSERT_EQ(VPU_EncOpenSimp(&second, &req2, &p), VPU_ENC_OK);

    static VpuEncEncodeParams other;
    other = params(VPU_CODEC_H263, 176, 144);
    // The shift gives the second encoder a luma address of its own, so that the two source records
    // can be told apart.
    other.srcPhys += 0x20000;
    static uint32_t first_rec, second_rec, first_y;
    // Static values outlive a run of the test, so they are cleared for a repeated one.
    first_rec = second_rec = first_y = 0;
    vpu_enc_test.on_start = [] {
        // The hook removes itself first, because the encode that it starts would otherwise enter
        // it again. It runs while the first encoder is within its start call, so everything here
        // happens before the first frame is finished.
        vpu_enc_test.on_start = nullptr;
        first_rec = vpu_enc_test.param.src_frame;
        first_y = vpu_enc_test.src.y_phys;
        EXPECT_EQ(VPU_EncEncodeFrame(second, &other), VPU_ENC_OK);
        second_rec = vpu_enc_test.param.src_frame;
        EXPECT_EQ(vpu_enc_test.src.y_phys, other.srcPhys);
        // The first encoder's frame is still the one its record names.
        EXPECT_EQ(reinterpret_cast<const vpu_frame_rec *>((uintptr_t)first_rec)->y_phys, first_y);
    };
    VpuEncEncodeParams e = params(VPU_CODEC_H263);
    ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    EXPECT_EQ(first_y, src.m.phys);
    EXPECT_NE(second_rec, 0u);
    EXPECT_NE(first_rec, second_rec);
    // The fixture knows its own three blocks alone, so the second encoder is closed here and its
    // block freed afterwards.
    EXPECT_EQ(VPU_EncClose(second), VPU_ENC_OK);
    IOFreeVirtMem(&block1b.m);
    IOFreePhyMem(&block1b.m);
}

// A source frame record that cannot be had fails that encode alone.
TEST_F(Enc, FailedSourceRecordFailsOnlyItsEncode) {
    ASSERT_EQ(open(VPU_CODEC_H263), VPU_ENC_OK);
    std::vector<void *> taken;
    // Uses up the pool that Smalloc serves. Each size is taken until it fails and is then halved,
    // so the big blocks go quickly and the remains are filled by ever smaller ones, down to 16
    // bytes.
    for (size_t size = 1 << 20; size >= 16; size /= 2)
        while (void *b = Smalloc(size)) taken.push_back(b);
    VpuEncEncodeParams e = params(VPU_CODEC_H263);
    EXPECT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_ERR_FAILURE);
    // The failure comes before the start, so the driver has not seen the picture. The two encodes
    // after the blocks are returned show that nothing of the failed one is left behind.
    EXPECT_EQ(vpu_enc_test.start_calls, 0);
    for (void *b : taken) Sfree(b);
    for (int i = 0; i < 2; i++) {
        e = params(VPU_CODEC_H263);
        EXPECT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
    }
    EXPECT_EQ(vpu_enc_test.start_calls, 2);
}

// A VPU that never answers: five waits of 500 ms, then the time-out; the
// reset asks the driver for the instance; a close while the VPU is busy
// resets first.
TEST_F(Enc, TimeOutResetAndCloseWhileBusy) {
    // The instance number that the reset entries in the log must show again, as in "0x5602 41 0".
    vpu_enc_test.open_handle = 41;
    ASSERT_EQ(open(VPU_CODEC_H263), VPU_ENC_OK);
    mkdir((root.path + "/state").c_str(), 0755);
    // While this file exists the device counts as busy and the waits end without an answer. It is
    // created after the open.
    ts::write_file(root.path + "/state/vpu_hold", "");
    size_t logged = device_log().size();
    VpuEncEncodeParams e = params(VPU_CODEC_H263);
    EXPECT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_ERR_TIMEOUT);
    EXPECT_EQ(vpu_enc_test.output_calls, 0);
    std::vector<std::string> l = device_log();
    // Only the entries since the encode began are compared, so they prove that the call sent the
    // five waits and no other request.
    EXPECT_EQ(std::vector<std::string>(l.begin() + logged, l.end()), std::vector<std::string>(5, "0x5601 500"));

    // The stand-in has no such instance and refuses the reset.
    EXPECT_EQ(VPU_EncReset(h), VPU_ENC_ERR_FAILURE);
    EXPECT_EQ(device_log().back(), "0x5602 41 0");
    logged = device_log().size();
    // The close succeeds although the reset is refused here as well. The log shows the order:
    // first the busy query, then the reset, and the driver's own close is still called.
    EXPECT_EQ(VPU_EncClose(h), VPU_ENC_OK);
    l = device_log();
    EXPECT_EQ(std::vector<std::string>(l.begin() + logged, l.end()),
              (std::vector<std::string>{"0x5600 0", "0x5602 41 0"}));
    EXPECT_EQ(vpu_enc_test.close_calls, 1);
    unlink((root.path + "/state/vpu_hold").c_str());
}

TEST_F(Enc, SmallOperations) {
    EXPECT_EQ(VPU_EncConfig(nullptr, 0, nullptr), VPU_ENC_ERR_HANDLE);
    // A null handle is accepted by the reset, in contrast to the other calls around it.
    EXPECT_EQ(VPU_EncReset(nullptr), VPU_ENC_OK);
    EXPECT_EQ(VPU_EncClose(nullptr), VPU_ENC_ERR_HANDLE);
    EXPECT_EQ(VPU_EncGetInitialInfo(nullptr, nullptr), VPU_ENC_ERR_HANDLE);
    EXPECT_EQ(VpuEncGetIntraQP(), -1);
    EXPECT_EQ(vpu_enc_test.close_calls, 0);

    ASSERT_EQ(open(VPU_CODEC_H264), VPU_ENC_OK);
    int value = 5;
    EXPECT_EQ(VPU_EncConfig(h, 0, &value), VPU_ENC_OK);
    EXPECT_EQ(VPU_EncConfig(h, 1, &value), VPU_ENC_ERR_PARAM);
    EXPECT_EQ(VPU_EncConfig(h, -1, &value), VPU_ENC_ERR_PARAM);

    VpuEncInitInfo info{};
    EXPECT_EQ(VPU_EncGetInitialInfo(h, nullptr), VPU_ENC_ERR_PARAM);
    ASSERT_EQ(VPU_EncGetInitialInfo(h, &info), VPU_ENC_OK);
    EXPECT_EQ(info.minFrameCount, 2);  // nothing answered: two extra buffers
    EXPECT_EQ(info.addressAlign, 1);
    // The answer is the driver's minimum plus the two extra buffers that the registration splits
    // off: 3 becomes 5.
    vpu_enc_test.init_min_frames = 3;
    ASSERT_EQ(VPU_EncGetInitialInfo(h, &info), VPU_ENC_OK);
    EXPECT_EQ(info.minFrameCount, 5);
    vpu_enc_test.init_result = -1;
    EXPECT_EQ(VPU_EncGetInitialInfo(h, &info), VPU_ENC_ERR_FAILURE);

    vpu_enc_test.open_result = -1;
    EXPECT_EQ(open(VPU_CODEC_H264), VPU_ENC_ERR_FAILURE);
}

TEST_F(Enc, LoadTwiceFailsAndTheWaitTimesOutWithoutTheDevice) {
    EXPECT_EQ(VPU_EncLoad(), VPU_ENC_ERR_FAILURE);  // already open
    ASSERT_EQ(open(VPU_CODEC_H263), VPU_ENC_OK);
    ASSERT_EQ(VPU_EncUnLoad(), VPU_ENC_OK);
    // A second unload is answered like the first, so a test may unload by itself and leave the
    // rest to TearDown.
    EXPECT_EQ(VPU_EncUnLoad(), VPU_ENC_OK);
    // Every wait fails on a closed device: five tries, then the time-out.
    VpuEncEncodeParams e = params(VPU_CODEC_H263);
    EXPECT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_ERR_TIMEOUT);
    EXPECT_EQ(vpu_enc_test.output_calls, 0);
    // The device is opened again because TearDown still has to free the three blocks through it.
    ASSERT_EQ(VPU_EncLoad(), VPU_ENC_OK);
}

TEST_F(Enc, Versions) {
    EXPECT_EQ(VPU_EncGetVersionInfo(nullptr), VPU_ENC_ERR_PARAM);
    VpuDecVersion v{};
    ASSERT_EQ(VPU_EncGetVersionInfo(&v), VPU_ENC_OK);
    vpu_version_rec dev{};
    ASSERT_EQ(vpu_GetVersionInfo(&dev), 0);
    // The encoder passes on the driver's version record as it is, so the two must agree byte for
    // byte.
    EXPECT_EQ(memcmp(&v, &dev, sizeof v), 0);
    VpuWrapperVersion w{};
    ASSERT_EQ(VPU_EncGetWrapperVersionInfo(&w), VPU_ENC_OK);
    EXPECT_EQ(w.major, 1);
    EXPECT_EQ(w.minor, 0);
    EXPECT_EQ(w.release, 28);
    EXPECT_STREQ(w.build, "VPUWRAPPER_ARM_LINUX Build on Jan 30 2019 16:55:38");
    VPU_EncUnLoad();
    EXPECT_EQ(VPU_EncGetVersionInfo(&v), VPU_ENC_ERR_FAILURE);  // no device
    ASSERT_EQ(VPU_EncLoad(), VPU_ENC_OK);
}

// The dumps follow the log level that the decoder's load read; the encoder
// writes its own handles of the same two files.
struct EncDump : Enc {
    // The log level as the character written to the level file. A derived fixture changes it in
    // its constructor, which runs before SetUp and so before load() writes the file.
    char level = '6';
    std::string fs() const { return root.path + "/fs"; }
    int load() override {
        // The parent directory comes first in the list. Directories and level file must exist
        // before the load, which reads the level at that moment.
        for (const char *d : {"", "/etc", "/sdc"}) mkdir((fs() + d).c_str(), 0755);
        ts::write_file(fs() + "/etc/vpu_log_level", std::string(1, level));
        return VPU_DecLoad();
    }
    // The first of the two calls delivers the header and the second the frame, so the picture is
    // taken once. The source pattern covers 352 * 288 * 3 / 2 = 152064 bytes, luma and both chroma
    // planes.
    void encode_two() {
        ASSERT_EQ(open(VPU_CODEC_MPEG4), VPU_ENC_OK);
        vpu_enc_test_rec &t = vpu_enc_test;
        t.nheaders = 1;
        t.headers[0] = {put_bits(0x100, "VOS"), 3};
        t.output.bs_addr = put_bits(0x1000, "frame");
        t.output.size = 5;
        for (int i = 0; i < 352 * 288 * 3 / 2; i++) src.p()[i] = (uint8_t)(i * 7);
        for (int i = 0; i < 2; i++) {
            VpuEncEncodeParams e = params(VPU_CODEC_MPEG4);
            ASSERT_EQ(VPU_EncEncodeFrame(h, &e), VPU_ENC_OK);
        }
    }
};
struct EncDumpBitsOnly : EncDump {
    // At level 2 the bitstream is still written but the source planes are not.
    EncDumpBitsOnly() { level = '2'; }
};

TEST_F(EncDump, BitstreamAndSourcePlanes) {
    EXPECT_EQ(VPU_EncLoad(), VPU_ENC_ERR_FAILURE);  // the decoder's load opened the device
    encode_two();
    EXPECT_EQ(ts::read_file(fs() + "/sdc/temp_wrapper.bit"), "VOSframe");
    // One source frame (the header call takes none): luma stride x height,
    // then chroma stride x height / 2 for Cb and for Cr.
    std::string yuv = ts::read_file(fs() + "/sdc/temp_wrapper.yuv");
    // 101376 bytes of luma and twice 25344 of chroma make 152064, the size of a single picture; a
    // second one would double it.
    ASSERT_EQ(yuv.size(), 352u * 288 + 2 * 176 * 144);
    EXPECT_EQ(memcmp(yuv.data(), src.p(), yuv.size()), 0);
}

TEST_F(EncDumpBitsOnly, NoSourcePlanes) {
    encode_two();
    EXPECT_EQ(ts::read_file(fs() + "/sdc/temp_wrapper.bit"), "VOSframe");
    EXPECT_EQ(access((fs() + "/sdc/temp_wrapper.yuv").c_str(), F_OK), -1);
}

// Load to unload over the VPU stand-in: only the wait and, at close, the
// busy query reach the device besides the memory requests.
TEST(EncOrder, LoadToUnloadOverTheStandIn) {
    // Goes through the whole life of an encoder by itself, without the fixture: load, query,
    // memory, open, initial information, registration, frames, close, free, unload. The memory is
    // obtained through the encoder's own calls.
    ts::TempRoot root;
    vpu_enc_test_reset();
    std::vector<VpuDmaDesc> mem;
    ASSERT_EQ(VPU_EncLoad(), VPU_ENC_OK);
    // The check of the log at the end begins here, so whatever the load itself sends is left out.
    size_t first = device_log().size();

    VpuMemRequest m;
    ASSERT_EQ(VPU_EncQueryMem(&m), VPU_ENC_OK);
    // Eight spare bytes leave room for rounding the address up to a multiple of 8, which moves it
    // by at most 7: an address ending in 3 goes to the one ending in 8.
    std::vector<uint8_t> block0(m.blocks[0].size + 8);
    VpuDmaDesc b1{m.blocks[1].size, 0, 0, 0};
    ASSERT_EQ(VPU_EncGetMem(&b1), VPU_ENC_OK);
    mem.push_back(b1);
    m.blocks[0].virtAddr = (unsigned char *)(((uintptr_t)block0.data() + 7) & ~(uintptr_t)7);
    m.blocks[1].virtAddr = (unsigned char *)(uintptr_t)b1.virtAddr;
    m.blocks[1].physAddr = (unsigned char *)(uintptr_t)b1.physAddr;

    VpuEncOpenParamsSimp p{};
    p.codec = VPU_CODEC_H264;
    p.picWidth = 320;
    p.picHeight = 240;
    p.frameRate = 25;
    p.bitRate = 500;
    p.gopSize = 25;
    VpuEncHandle enc = nullptr;
    ASSERT_EQ(VPU_EncOpenSimp(&enc, &m, &p), VPU_ENC_OK);
    ASSERT_EQ(VPU_EncConfig(enc, 0, nullptr), VPU_ENC_OK);
    VpuEncInitInfo info{};
    ASSERT_EQ(VPU_EncGetInitialInfo(enc, &info), VPU_ENC_OK);
    ASSERT_EQ(info.minFrameCount, 2);

    // Two more than the minimum, thus 4 descriptors: 2 frames and the 2 extra buffers. A frame
    // takes 320 * 240 * 3 / 2 = 115200 bytes.
    const int frame = 320 * 240 * 3 / 2, count = info.minFrameCount + 2;
    std::vector<VpuFrameBufferDesc> d(count);
    for (int i = 0; i < count; i++) {
        VpuDmaDesc f{frame, 0, 0, 0};
        ASSERT_EQ(VPU_EncGetMem(&f), VPU_ENC_OK);
        mem.push_back(f);
        d[i] = VpuFrameBufferDesc{};
        d[i].strideY = 320;
        d[i].strideC = 160;
        d[i].physY = f.physAddr;
        d[i].physCb = f.physAddr + 320 * 240;
        d[i].physCr = d[i].physCb + 320 * 240 / 4;
    }
    ASSERT_EQ(VPU_EncRegisterFrameBuffer(enc, d.data(), count, 320), VPU_ENC_OK);
    EXPECT_EQ(vpu_enc_test.frame_count, 2);

    VpuDmaDesc srcf{frame, 0, 0, 0}, outb{0x20000, 0, 0, 0};
    ASSERT_EQ(VPU_EncGetMem(&srcf), VPU_ENC_OK);
    ASSERT_EQ(VPU_EncGetMem(&outb), VPU_ENC_OK);
    mem.push_back(srcf);
    mem.push_back(outb);
    const int frames = 3;
    for (int i = 0; i < frames; i++) {
        VpuEncEncodeParams e{};
        e.codec = VPU_CODEC_H264;
        e.picWidth = 320;
        e.picHeight = 240;
        e.frameRate = 25;
        e.srcPhys = srcf.physAddr;
        e.srcVirt = srcf.virtAddr;
        e.outPhys = outb.physAddr;
        e.outVirt = outb.virtAddr;
        e.outSize = outb.size;
        // No bitstream comes from the device: every frame is taken without output.
        ASSERT_EQ(VPU_EncEncodeFrame(enc, &e), VPU_ENC_OK);
        // The driver answers no header bytes either, so the very first call takes its picture.
        // That is why the number of waits must equal the number of frames.
        EXPECT_EQ(e.outBits, VPU_ENC_BUF_INPUT_USED | VPU_ENC_BUF_NO_OUTPUT);
        EXPECT_EQ(e.outLength, 0);
    }
    // Divides the log: waits belong before this index, the busy query at or after it.
    size_t before_close = device_log().size();
    ASSERT_EQ(VPU_EncClose(enc), VPU_ENC_OK);
    EXPECT_EQ(vpu_enc_test.close_calls, 1);
    // The blocks are freed after the close, when the encoder no longer uses them, and before the
    // unload closes the device.
    for (VpuDmaDesc &b : mem) EXPECT_EQ(VPU_EncFreeMem(&b), VPU_ENC_OK);
    EXPECT_EQ(VPU_EncUnLoad(), VPU_ENC_OK);

    std::vector<std::string> l = device_log();
    int waits = 0, busy = 0;
    for (size_t i = first; i < l.size(); i++) {
        std::string code = l[i].substr(0, l[i].find(' '));
        if (code == "0x5601") {
            EXPECT_EQ(l[i], "0x5601 500");
            EXPECT_LT(i, before_close);
            waits++;
        } else if (code == "0x5600") {
            EXPECT_GE(i, before_close);
            busy++;
        } else {
            // Whatever is neither a wait nor the busy query has to be one of the four memory
            // requests; another code fails and prints its line.
            EXPECT_TRUE(code == "0x5612" || code == "0x5613" || code == "0x5618" || code == "0x5619")
                << l[i];
        }
    }
    EXPECT_EQ(waits, frames);  // the stand-in answers the first wait
    EXPECT_EQ(busy, 1);
}

}  // namespace
