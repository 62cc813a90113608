// The bitstream ring: pointers, free space, updates, flush and the
// sequence header at the read pointer.
#include <gtest/gtest.h>

#include <vector>

#include "testsupport.h"
#include "vpu_testkit.h"

namespace {

struct Ring : ::testing::Test {
    ts::TempRoot root;
    vk::Session s;
    uint32_t rd = 0, wr = 0, fr = 0;
    void query() { ASSERT_EQ(vpu_DecGetBitstreamBuffer(s.handle, &rd, &wr, &fr), 0); }
};

TEST_F(Ring, FreeSpaceIsExactAndUpdatesWrap) {
    ASSERT_TRUE(s.ok);
    query();
    EXPECT_EQ(rd, s.ring.phys);
    EXPECT_EQ(wr, s.ring.phys);
    EXPECT_EQ(fr, vk::Session::kRing);
    ASSERT_EQ(vpu_DecUpdateBitstreamBuffer(s.handle, 1000), 0);
    query();
    EXPECT_EQ(wr, s.ring.phys + 1000);
    EXPECT_EQ(fr, vk::Session::kRing - 1000);
    EXPECT_LT(vpu_DecUpdateBitstreamBuffer(s.handle, (int)fr + 1), 0);  // more than is free
    EXPECT_LT(vpu_DecUpdateBitstreamBuffer(s.handle, -1), 0);
    ASSERT_EQ(vpu_DecUpdateBitstreamBuffer(s.handle, (int)fr), 0);  // up to the physical end
    query();
    EXPECT_EQ(wr, s.ring.phys);
    EXPECT_EQ(rd, s.ring.phys);
    EXPECT_EQ(fr, 0u);
    EXPECT_EQ(vpu_DecUpdateBitstreamBuffer(s.handle, 0), 0);  // the end mark takes no room
    ASSERT_EQ(vpu_DecBitBufferFlush(s.handle), 0);
    query();
    EXPECT_EQ(rd, s.ring.phys);
    EXPECT_EQ(wr, s.ring.phys);
    EXPECT_EQ(fr, vk::Session::kRing);
}

TEST_F(Ring, SequenceHeaderIsConsumedOnceComplete) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("quadrants.mp4"), &st));
    ASSERT_TRUE(s.ok);
    EXPECT_NE(s.initial_info(), 0);  // nothing buffered
    ASSERT_TRUE(s.write(st.codec_data.data(), 8));
    EXPECT_NE(s.initial_info(), 0);  // a partial avcC
    ASSERT_TRUE(s.write(st.codec_data.data() + 8, st.codec_data.size() - 8));
    ASSERT_TRUE(s.write(st.samples[0]));
    ASSERT_EQ(s.initial_info(), 0);
    EXPECT_EQ(s.info.width, 640);
    EXPECT_EQ(s.info.height, 480);
    EXPECT_EQ(s.info.crop_right, 640);
    EXPECT_EQ(s.info.crop_bottom, 480);
    query();
    EXPECT_EQ(rd, s.ring.phys + st.codec_data.size());  // the first frame stays
    EXPECT_EQ(fr, vk::Session::kRing - st.samples[0].size());
    // One unit is not complete before the next one begins or the end.
    ASSERT_EQ(s.register_frames(s.info.min_frames), 0);
    EXPECT_EQ(s.start(), VPU_START_NEED_DATA);
    ASSERT_TRUE(s.write(st.samples[1]));
    ASSERT_EQ(s.start(), 0);
    vpu_output_info_rec o = s.output();
    EXPECT_EQ(o.dec_idx, 0);
    EXPECT_EQ(o.start_phys, rd);
    EXPECT_EQ(o.consumed, (int)st.samples[0].size());
    EXPECT_EQ(s.start(), VPU_START_NEED_DATA);
    ASSERT_EQ(s.end_stream(), 0);
    ASSERT_EQ(s.start(), 0);
    EXPECT_EQ(s.output().dec_idx, 1);
    int r = 0;
    for (int i = 0; i < 20 && r == 0; ++i)
        if ((r = s.start()) == 0) s.output();
    EXPECT_EQ(r, VPU_START_END_OF_STREAM);
    EXPECT_EQ(s.start(), VPU_START_END_OF_STREAM);  // until a flush
    // After a flush the parameter sets stay: frames decode without a header.
    ASSERT_EQ(s.flush_all(), 0);
    ASSERT_TRUE(s.write(st.samples[0]));
    ASSERT_TRUE(s.write(st.samples[1]));
    ASSERT_EQ(s.start(), 0);
    EXPECT_GE(s.output().dec_idx, 0);
}

// Annex-B: a unit is complete once the next unit's first NAL has begun,
// before that NAL's own end is known.
TEST_F(Ring, AnnexBUnitCompleteWhenTheNextBegins) {
    vk::Stream mp4;
    ASSERT_TRUE(vk::load_stream(ts::media("quadrants.mp4"), &mp4));
    vk::Stream st = vk::to_annexb(mp4);
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(s.write(st.codec_data));
    ASSERT_TRUE(s.write(st.samples[0]));
    ASSERT_EQ(s.initial_info(), 0);
    ASSERT_EQ(s.register_frames(s.info.min_frames), 0);
    EXPECT_EQ(s.start(), VPU_START_NEED_DATA);
    for (int k = 1; k <= 2; ++k) {
        ASSERT_TRUE(s.write(st.samples[k]));
        ASSERT_EQ(s.start(), 0) << "sample " << k - 1;
        vpu_output_info_rec o = s.output();
        EXPECT_GE(o.dec_idx, 0);
        EXPECT_EQ(o.consumed, (int)st.samples[k - 1].size());
    }
    EXPECT_EQ(s.start(), VPU_START_NEED_DATA);
}

// Bits of an RBSP, written out as an Annex-B NAL unit.
struct RbspWriter {
    std::vector<uint8_t> bits;
    void u(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    }
    void ue(uint32_t v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) ++n;
        u(0, n);
        u(v + 1, n + 1);
    }
    std::vector<uint8_t> annexb(uint8_t header) {
        u(1, 1);  // rbsp trailing bits
        while (bits.size() % 8) bits.push_back(0);
        std::vector<uint8_t> out = {0, 0, 0, 1, header};
        int zeros = 0;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t b = 0;
            for (int k = 0; k < 8; ++k) b = (uint8_t)(b << 1 | bits[i + k]);
            if (zeros >= 2 && b <= 3) out.push_back(3), zeros = 0;
            zeros = b == 0 ? zeros + 1 : 0;
            out.push_back(b);
        }
        return out;
    }
};

struct SpsFields {
    const char *what;
    int level, mb_w, map_h, frame_mbs_only;
    uint32_t crop[4];  // left, right, top, bottom, in crop units
    int aspect_idc, sar_w, sar_h;
    uint32_t tick, scale;  // timing when tick != 0
    int reorder;           // bitstream restriction when >= 0
};

std::vector<uint8_t> baseline_sps(const SpsFields &f) {
    RbspWriter n;
    n.u(66, 8);
    n.u(0, 8);
    n.u((uint32_t)f.level, 8);
    n.ue(0);  // sps id
    n.ue(0);  // log2_max_frame_num - 4
    n.ue(2);  // poc type
    n.ue(1);  // max_num_ref_frames
    n.u(0, 1);
    n.ue((uint32_t)f.mb_w - 1);
    n.ue((uint32_t)f.map_h - 1);
    n.u((uint32_t)f.frame_mbs_only, 1);
    if (!f.frame_mbs_only) n.u(1, 1);  // mbaff
    n.u(1, 1);                          // direct_8x8_inference
    bool crop = f.crop[0] | f.crop[1] | f.crop[2] | f.crop[3];
    n.u(crop, 1);
    if (crop)
        for (uint32_t c : f.crop) n.ue(c);
    bool vui = f.aspect_idc || f.tick || f.reorder >= 0;
    n.u(vui, 1);
    if (vui) {
        n.u(f.aspect_idc != 0, 1);
        if (f.aspect_idc) {
            n.u((uint32_t)f.aspect_idc, 8);
            if (f.aspect_idc == 255) n.u((uint32_t)f.sar_w, 16), n.u((uint32_t)f.sar_h, 16);
        }
        n.u(0, 3);  // overscan, video signal, chroma location
        n.u(f.tick != 0, 1);
        if (f.tick) n.u(f.tick, 32), n.u(f.scale, 32), n.u(1, 1);
        n.u(0, 3);  // nal hrd, vcl hrd, pic_struct_present
        n.u(f.reorder >= 0, 1);
        if (f.reorder >= 0) {
            n.u(1, 1);
            for (int i = 0; i < 4; ++i) n.ue(i < 2 ? 0 : 16);
            n.ue((uint32_t)f.reorder);
            n.ue((uint32_t)f.reorder + 1);
        }
    }
    return n.annexb(0x67);
}

std::vector<uint8_t> baseline_pps() {
    RbspWriter n;
    n.ue(0);
    n.ue(0);
    n.u(0, 2);  // entropy coding, bottom_field_pic_order
    n.ue(0);    // slice groups
    n.ue(0);
    n.ue(0);
    n.u(0, 3);  // weighted prediction
    n.ue(0);    // qp, qs, chroma qp offset (se 0)
    n.ue(0);
    n.ue(0);
    n.u(4, 3);  // deblocking control present
    return n.annexb(0x68);
}

// The initial information comes from the SPS: macroblock-aligned size, crop
// edges, frame rate (0, 0 without timing or when it does not fit), aspect
// code, interlace and the reorder depth in word 52.
TEST(SequenceHeader, InitialInformationFollowsTheSps) {
    ts::TempRoot root;
    // Level 4.0 allows 32768 / (120 x 68) = 4 pictures of reordering.
    const SpsFields cases[] = {
        {"1080p, no VUI", 40, 120, 68, 1, {0, 0, 0, 4}, 0, 0, 0, 0, 0, -1},
        {"crop edges, idc 16, 59.94 fps", 40, 120, 68, 1, {4, 8, 2, 4}, 16, 0, 0, 1001, 120000, -1},
        {"extended SAR, reorder 3", 40, 120, 68, 1, {0, 0, 0, 0}, 255, 64, 33, 1, 50, 3},
        {"field macroblocks", 40, 120, 34, 0, {0, 0, 0, 2}, 1, 0, 0, 0, 0, 0},
        {"tick too large", 40, 120, 68, 1, {0, 0, 0, 4}, 0, 0, 0, 0x80000001u, 50, 0},
        {"time scale too large", 40, 120, 68, 1, {0, 0, 0, 4}, 0, 0, 0, 1, 0x90000000u, 0},
    };
    struct Want {
        int height, crop[4], fr_num, fr_den, aspect, interlace, reorder;
    } want[] = {
        {1088, {0, 0, 1920, 1080}, 0, 0, 0, 0, 4},
        {1088, {8, 4, 1904, 1080}, 120000, 2002, 16, 0, 4},
        {1088, {0, 0, 1920, 1088}, 50, 2, (64 << 16) | 33, 0, 3},
        {1088, {0, 0, 1920, 1080}, 0, 0, 1, 1, 0},
        {1088, {0, 0, 1920, 1080}, 0, 0, 0, 0, 0},
        {1088, {0, 0, 1920, 1080}, 0, 0, 0, 0, 0},
    };
    static const uint8_t aud[] = {0, 0, 0, 1, 9, 0xf0};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].what);
        vk::Session t;
        ASSERT_TRUE(t.ok);
        ASSERT_TRUE(t.write(baseline_sps(cases[i])));
        ASSERT_TRUE(t.write(baseline_pps()));
        ASSERT_TRUE(t.write(aud, sizeof aud));
        ASSERT_EQ(t.initial_info(), 0);
        const Want &w = want[i];
        EXPECT_EQ(t.info.width, 1920);
        EXPECT_EQ(t.info.height, w.height);
        EXPECT_EQ(t.info.crop_left, w.crop[0]);
        EXPECT_EQ(t.info.crop_top, w.crop[1]);
        EXPECT_EQ(t.info.crop_right, w.crop[2]);
        EXPECT_EQ(t.info.crop_bottom, w.crop[3]);
        EXPECT_EQ(t.info.fr_num, w.fr_num);
        EXPECT_EQ(t.info.fr_den, w.fr_den);
        EXPECT_EQ(t.info.aspect, w.aspect);
        EXPECT_EQ(t.info.interlace, w.interlace);
        EXPECT_EQ(t.info.profile, 66);
        EXPECT_EQ(t.info.level, 40);
        EXPECT_EQ(t.info.min_frames, w.reorder + 1);
        EXPECT_EQ(t.buffered(), sizeof aud);  // the parameter sets are taken
    }
}

// A stream without its avcC whose parameter sets arrive length-prefixed
// behind a 300-byte SEI: the SEI's length begins 00 00 01, which is no
// start code, and the SEI before the SPS is skipped.
TEST(SequenceHeader, LengthPrefixedSetsBehindALongSei) {
    ts::TempRoot root;
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("quadrants.mp4"), &st));
    // SEI of 300 bytes: user data unregistered with 295 bytes of payload.
    std::vector<uint8_t> head = {0, 0, 0x01, 0x2c, 0x06, 0x05, 0xff, 295 - 255};
    head.resize(4 + 299, 0x11);
    head.push_back(0x80);
    const std::vector<uint8_t> &c = st.codec_data;  // avcC: its sets, each 4-byte prefixed
    size_t pos = 6;
    for (int list = 0; list < 2; ++list) {
        int n = list == 0 ? (c[5] & 0x1f) : c[pos++];
        for (int i = 0; i < n; ++i) {
            size_t len = (size_t)c[pos] << 8 | c[pos + 1];
            head.insert(head.end(), {0, 0, (uint8_t)(len >> 8), (uint8_t)len});
            head.insert(head.end(), c.begin() + pos + 2, c.begin() + pos + 2 + len);
            pos += 2 + len;
        }
    }
    st.codec_data = head;
    vk::Session s;
    vk::Run run = vk::run_stream(s, st, vk::RunOptions{}, true);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(s.info.width, 640);
    EXPECT_TRUE(run.violations.empty()) << run.violations.front();
    EXPECT_EQ(run.md5, vk::ffmpeg_frame_md5(ts::media("quadrants.mp4")));
}

}  // namespace
