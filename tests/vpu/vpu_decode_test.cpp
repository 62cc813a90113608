// Decoding generated H.264 streams through the client and the stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "testsupport.h"
#include "vpu_testkit.h"

namespace {

struct Decode : ::testing::Test {
    ts::TempRoot root;
};

int expected_thread_delay() {
    unsigned n = std::thread::hardware_concurrency();
    return (int)std::min(4u, std::max(1u, n)) - 1;
}

TEST_F(Decode, FullHdStreamInOrderWithFfmpegPixels) {
    vk::Stream st;
    ASSERT_TRUE(vk::load_stream(ts::media("v1080_high.mp4"), &st));
    vk::Session s;
    vk::Run run = vk::run_stream(s, st, vk::RunOptions{}, true);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(s.info.width, 1920);
    EXPECT_EQ(s.info.height, 1088);
    EXPECT_EQ(s.info.crop_left, 0);
    EXPECT_EQ(s.info.crop_top, 0);
    EXPECT_EQ(s.info.crop_right, 1920);
    EXPECT_EQ(s.info.crop_bottom, 1080);
    EXPECT_EQ(s.info.fr_num, 60);  // time_scale 60, 2 x num_units_in_tick 1
    EXPECT_EQ(s.info.fr_den, 2);
    EXPECT_EQ(s.info.profile, 100);
    EXPECT_EQ(s.info.interlace, 0);
    EXPECT_EQ(s.info.min_frames, 2 + expected_thread_delay() + 1);
    EXPECT_TRUE(run.violations.empty()) << run.violations.front();

    // One decoded index per sample, in decode order, with its own size;
    // the IDR samples flagged.
    size_t k = 0;
    int wraps = 0;
    for (const vk::Step &step : run.steps) {
        if (step.ret != 0 || step.out.dec_idx < 0) continue;
        ASSERT_LT(k, st.samples.size());
        EXPECT_EQ(step.out.consumed, (int)st.samples[k].size()) << "sample " << k;
        EXPECT_EQ(step.out.pic_type_ext & 1, k % 30 == 0 ? 1 : 0) << "sample " << k;
        EXPECT_EQ(step.out.dec_width, 1920);
        EXPECT_EQ(step.out.dec_height, 1088);
        EXPECT_EQ(step.out.crop_bottom, 1080);
        EXPECT_EQ(step.out.status, 0);
        if (step.out.end_phys < step.out.start_phys) ++wraps;
        ++k;
    }
    EXPECT_EQ(k, st.samples.size());
    EXPECT_GT(wraps, 0);  // the 10 s stream is larger than the ring

    // Every picture shown once, in display order, as ffmpeg decodes it.
    std::vector<std::string> want = vk::ffmpeg_frame_md5(ts::media("v1080_high.mp4"));
    ASSERT_EQ(want.size(), st.samples.size());
    EXPECT_EQ(run.md5, want);
    // The end: the last start reports -1 once, then -19.
    ASSERT_GE(run.steps.size(), 2u);
    EXPECT_EQ(run.steps[run.steps.size() - 2].out.disp_idx, -1);
    EXPECT_EQ(run.steps.back().ret, VPU_START_END_OF_STREAM);
    EXPECT_EQ(s.start(), VPU_START_END_OF_STREAM);
}

}  // namespace
