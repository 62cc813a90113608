// Whole streams through the VPU wrapper in the element's calling order:
// every frame out once, in display order, with ffmpeg's pixels.
#include <gtest/gtest.h>

#include <algorithm>

#include "testsupport.h"
#include "vpu_wrapkit.h"

namespace {

struct Stream : ::testing::Test {
    ts::TempRoot root;
    vk::Stream load(const char *name) {
        vk::Stream st;
        EXPECT_TRUE(vk::load_stream(ts::media(name), &st)) << name;
        return st;
    }
    std::vector<std::string> want(const char *name) { return vk::ffmpeg_frame_md5(ts::media(name)); }
};

int count_bits(const wk::Run &run, unsigned bit) {
    int n = 0;
    for (unsigned b : run.bits) n += (b & bit) != 0;
    return n;
}

// High profile with B frames, length-prefixed with its avcC and as Annex-B
// without codec data, in both chroma layouts.
TEST_F(Stream, HighProfileBothFramings) {
    vk::Stream avcc = load("quadrants.mp4");
    std::vector<std::string> md5 = want("quadrants.mp4");
    ASSERT_EQ(md5.size(), avcc.samples.size());
    struct Case {
        const char *what;
        bool annexb, interleave;
    } cases[] = {{"avcC, NV12", false, true}, {"Annex-B, NV12", true, true}, {"avcC, I420", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vk::Stream st = c.annexb ? vk::to_annexb(avcc) : avcc;
        if (c.annexb) {  // the parameter sets travel in the first sample
            st.samples[0].insert(st.samples[0].begin(), st.codec_data.begin(), st.codec_data.end());
            st.codec_data.clear();
        }
        wk::Decoder d(VPU_CODEC_H264, c.interleave);
        ASSERT_TRUE(d.ok());
        wk::Player p(d);
        ASSERT_TRUE(p.play(st));
        EXPECT_EQ(p.run.failures, 0);
        EXPECT_EQ(p.run.inits, 1);
        EXPECT_EQ(d.info.picWidth, 640);
        EXPECT_EQ(d.info.cropBottom, 480);
        EXPECT_EQ(d.info.minFrameCount, 3);  // reorder depth 2
        EXPECT_EQ(d.info.reserved12, -1);
        EXPECT_EQ(d.info.addressAlign, 1);
        EXPECT_EQ(d.info.frameRateNum, 60);
        EXPECT_EQ(d.info.frameRateDen, 2);
        EXPECT_EQ(d.info.sampleAspect, 65536u);
        EXPECT_EQ(p.run.md5, md5);
        EXPECT_EQ(count_bits(p.run, VPU_DEC_BUF_SHOW_DAMAGED), 0);
        EXPECT_EQ(count_bits(p.run, VPU_DEC_BUF_NO_FRAME), 0);
        EXPECT_EQ(p.run.pic_types.front(), VPU_PIC_IDR);
        // Consumed input: one report per decoded frame, each the size of its sample.
        ASSERT_EQ(p.run.consumed.size(), st.samples.size());
        for (size_t k = 1; k < st.samples.size(); ++k) {
            EXPECT_EQ(p.run.consumed[k].length, (int)st.samples[k].size()) << k;
            EXPECT_EQ(p.run.consumed[k].startOffset, 0) << k;
            EXPECT_NE(p.run.consumed[k].frame, nullptr);
        }
    }
}

// 7.6 MB of 720p through the 3 MB ring: it wraps twice.
TEST_F(Stream, RingWraps) {
    vk::Stream st = load("v720_main.mp4");
    size_t total = 0;
    for (auto &s : st.samples) total += s.size();
    ASSERT_GT(total, 2u * VPU_DEC_RING_SIZE);
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    ASSERT_TRUE(p.play(st));
    EXPECT_EQ(p.run.failures, 0);
    EXPECT_EQ(p.run.md5, want("v720_main.mp4"));
    // A step that did not take its input was offered it again.
    EXPECT_EQ(count_bits(p.run, VPU_DEC_BUF_EOS), 1);
}

// A few frames held by the display side for longer: frames run out, the
// decoder says so, and nothing is lost once they come back.
TEST_F(Stream, FramesRunOutAndComeBack) {
    vk::Stream st = load("quadrants.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    VpuDecInput in{};
    in.codecData = st.codec_data.data();
    in.codecDataLength = (int)st.codec_data.size();
    std::vector<VpuDecOutputFrame> held;
    std::vector<std::string> md5;
    int no_frame = 0;
    size_t next = 0;
    bool eos = false;
    const uint8_t marker = 0;
    for (int guard = 0; guard < 10000 && !eos; ++guard) {
        bool end = next >= st.samples.size();
        in.data = const_cast<uint8_t *>(end ? &marker : st.samples[next].data());
        in.length = end ? 0 : (int)st.samples[next].size();
        unsigned bits = 0;
        ASSERT_EQ(VPU_DecDecodeBuf(d.h, &in, &bits), VPU_DEC_OK);
        if (bits & VPU_DEC_BUF_INIT_DONE) {
            ASSERT_EQ(d.start(-1, 0), VPU_DEC_OK);  // the minimum only
        }
        if (bits & (VPU_DEC_BUF_SHOW | VPU_DEC_BUF_SHOW_DAMAGED)) {
            VpuDecOutputFrame out{};
            ASSERT_EQ(VPU_DecGetOutputFrame(d.h, &out), VPU_DEC_OK);
            md5.push_back(d.md5(out));
            held.push_back(out);
        }
        if (bits & VPU_DEC_BUF_NO_FRAME) {  // give back everything
            ++no_frame;
            for (auto &f : held) ASSERT_EQ(VPU_DecOutFrameDisplayed(d.h, f.frame), VPU_DEC_OK);
            held.clear();
        }
        if (bits & VPU_DEC_BUF_CONSUMED_INFO) {
            VpuDecConsumedInfo ci{};
            VPU_DecGetConsumedFrameInfo(d.h, &ci);
        }
        if ((bits & VPU_DEC_BUF_INPUT_TAKEN) && !end) ++next;
        eos = bits & VPU_DEC_BUF_EOS;
    }
    EXPECT_TRUE(eos);
    EXPECT_GT(no_frame, 0);
    EXPECT_EQ(md5, want("quadrants.mp4"));
}

// A seek: flush in the middle, then decoding resumes at the next IDR with
// only I frames asked for until one is decoded; the first frame after the
// flush is shown at once.
TEST_F(Stream, FlushInTheMiddleRestartsAtTheNextIdr) {
    vk::Stream st = load("v720_main.mp4");
    std::vector<std::string> md5 = want("v720_main.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    ASSERT_TRUE(p.play(st, 0, 44, false));
    ASSERT_EQ(p.flush(), VPU_DEC_OK);
    EXPECT_EQ(VPU_DecFlushAll(d.h), VPU_DEC_OK);  // again: the ring once more
    size_t before = p.run.md5.size();
    ASSERT_LT(before, 45u);
    EXPECT_EQ(std::vector<std::string>(p.run.md5.begin(), p.run.md5.end()),
              std::vector<std::string>(md5.begin(), md5.begin() + before));

    p.run.md5.clear();
    ASSERT_TRUE(p.play(st, 45));
    EXPECT_EQ(p.run.failures, 0);
    EXPECT_EQ(p.run.md5, std::vector<std::string>(md5.begin() + 60, md5.end()));
    // The skipped P and B frames were reported as dropped.
    EXPECT_GE(count_bits(p.run, VPU_DEC_BUF_DROPPED), 15);
}

// The end of the stream, then new input: decoding starts again.
TEST_F(Stream, InputAfterTheEndRestarts) {
    vk::Stream st = load("quadrants.mp4");
    std::vector<std::string> md5 = want("quadrants.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    ASSERT_TRUE(p.play(st, 0, 29));
    ASSERT_TRUE(p.run.eos);
    EXPECT_EQ(p.run.md5, std::vector<std::string>(md5.begin(), md5.begin() + 30));
    p.give_back(true);
    p.run = wk::Run{};
    ASSERT_TRUE(p.play(st, 30));
    EXPECT_EQ(p.run.md5, std::vector<std::string>(md5.begin() + 30, md5.end()));
}

// Garbage in one P frame: its step gets the decoder's answer without
// failing, and the pictures from the next IDR on are ffmpeg's.
TEST_F(Stream, CorruptUnitThenTheNextIdr) {
    vk::Stream st = load("v720_main.mp4");
    std::vector<std::string> md5 = want("v720_main.mp4");
    for (size_t at = 16; at < st.samples[40].size(); ++at) st.samples[40][at] ^= 0x5a;
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    ASSERT_TRUE(p.play(st));
    EXPECT_EQ(p.run.failures, 0);
    ASSERT_GE(p.run.md5.size(), md5.size() - 60);
    EXPECT_EQ(std::vector<std::string>(p.run.md5.end() - (md5.size() - 60), p.run.md5.end()),
              std::vector<std::string>(md5.begin() + 60, md5.end()));
    EXPECT_EQ(std::vector<std::string>(p.run.md5.begin(), p.run.md5.begin() + 30),
              std::vector<std::string>(md5.begin(), md5.begin() + 30));
}

// 640x360 then 1280x720 in one stream; the second half carries its SPS and
// PPS inline, length-prefixed. The wrapper reopens the decoder, frames are
// registered again, and every picture of both halves comes out.
TEST_F(Stream, PictureSizeChangesMidStream) {
    vk::Stream a = load("size_change_a.mp4"), b = load("size_change_b.mp4");
    vk::Stream st = a;
    std::vector<uint8_t> sets = wk::inline_sets(b.codec_data);
    b.samples[0].insert(b.samples[0].begin(), sets.begin(), sets.end());
    st.samples.insert(st.samples.end(), b.samples.begin(), b.samples.end());
    std::vector<std::string> md5 = want("size_change_a.mp4"), md5b = want("size_change_b.mp4");
    md5.insert(md5.end(), md5b.begin(), md5b.end());

    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    ASSERT_TRUE(p.play(st));
    EXPECT_EQ(p.run.failures, 0);
    EXPECT_EQ(p.run.inits, 1);
    EXPECT_EQ(p.run.size_changes, 1);
    EXPECT_EQ(d.info.picWidth, 1280);
    EXPECT_EQ(d.info.cropBottom, 720);
    EXPECT_EQ(p.run.md5.size(), md5.size());
    EXPECT_EQ(p.run.md5, md5);
    for (unsigned bits : p.run.bits)
        if (bits & VPU_DEC_BUF_RESOLUTION_CHANGED) {
            EXPECT_EQ(bits, VPU_DEC_BUF_RESOLUTION_CHANGED | VPU_DEC_BUF_INPUT_TAKEN);
        }
}

// The pictures of a stream's first n samples in display order: ffmpeg's
// MD5s of the whole stream picked by presentation time.
std::vector<std::string> first_shown(const vk::Stream &st, const std::vector<std::string> &md5,
                                     size_t n) {
    std::vector<int64_t> all = st.pts, some(st.pts.begin(), st.pts.begin() + n);
    std::sort(all.begin(), all.end());
    std::sort(some.begin(), some.end());
    std::vector<std::string> out;
    for (int64_t t : some)
        out.push_back(md5[std::lower_bound(all.begin(), all.end(), t) - all.begin()]);
    return out;
}

// The change of size at every join point of the first stream: whichever
// frame the last picture of the old size left in, the first picture of the
// new size (registered in the same slots) is shown, not taken for a repeat.
TEST_F(Stream, SizeChangeAtEveryJoinPoint) {
    vk::Stream a = load("size_change_a.mp4"), b = load("size_change_b.mp4");
    std::vector<uint8_t> sets = wk::inline_sets(b.codec_data);
    b.samples[0].insert(b.samples[0].begin(), sets.begin(), sets.end());
    std::vector<std::string> md5a = want("size_change_a.mp4");
    ASSERT_EQ(md5a.size(), a.samples.size());
    const size_t kNew = 8;  // samples of the new size after each join
    const std::vector<std::string> md5b = first_shown(b, want("size_change_b.mp4"), kNew);
    b.samples.resize(kNew);
    std::string repeated;  // the join points whose first new picture was taken for a repeat
    for (size_t k = 1; k <= a.samples.size(); ++k) {
        SCOPED_TRACE("join after sample " + std::to_string(k));
        vk::Stream st = a;
        st.samples.resize(k);
        st.samples.insert(st.samples.end(), b.samples.begin(), b.samples.end());
        std::vector<std::string> expect = first_shown(a, md5a, k);
        expect.insert(expect.end(), md5b.begin(), md5b.end());

        wk::Decoder d;
        ASSERT_TRUE(d.ok());
        wk::Player p(d);
        ASSERT_TRUE(p.play(st));
        EXPECT_EQ(p.run.size_changes, 1);
        if (count_bits(p.run, VPU_DEC_BUF_REPEAT) != 0) repeated += " " + std::to_string(k);
        EXPECT_EQ(p.run.md5.size(), expect.size());
        EXPECT_TRUE(p.run.md5 == expect) << "the pictures differ from ffmpeg's";
    }
    EXPECT_EQ(repeated, "");
}

// Input mode 2 takes every input as the end-of-stream marker; mode 1 as no
// input at all.
TEST_F(Stream, InputModes) {
    vk::Stream st = load("quadrants.mp4");
    wk::Decoder d;
    ASSERT_TRUE(d.ok());
    wk::Player p(d);
    ASSERT_TRUE(p.play(st, 0, 9, false));
    int none = VPU_DEC_INPUT_NONE;
    ASSERT_EQ(VPU_DecConfig(d.h, VPU_DEC_CFG_INPUT_MODE, &none), VPU_DEC_OK);
    size_t shown = p.run.md5.size();
    ASSERT_TRUE(p.chain(st.samples[10].data(), (int)st.samples[10].size(), st.codec_data));
    EXPECT_FALSE(p.run.eos);
    int eos = VPU_DEC_INPUT_EOS;
    ASSERT_EQ(VPU_DecConfig(d.h, VPU_DEC_CFG_INPUT_MODE, &eos), VPU_DEC_OK);
    for (int k = 0; k < 20 && !p.run.eos; ++k)
        ASSERT_TRUE(p.chain(st.samples[11].data(), (int)st.samples[11].size(), st.codec_data));
    EXPECT_TRUE(p.run.eos);
    std::vector<std::string> md5 = want("quadrants.mp4");
    EXPECT_GE(p.run.md5.size(), shown);
    EXPECT_EQ(p.run.md5, std::vector<std::string>(md5.begin(), md5.begin() + 10));  // samples 10, 11 never went in
}

}  // namespace
