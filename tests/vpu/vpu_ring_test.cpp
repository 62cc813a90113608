// The bitstream ring: pointers, free space, updates, flush and the
// sequence header at the read pointer.
#include <gtest/gtest.h>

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
    // After a flush the parameter sets stay: frames decode without a header.
    ASSERT_EQ(s.flush_all(), 0);
    ASSERT_TRUE(s.write(st.samples[0]));
    ASSERT_TRUE(s.write(st.samples[1]));
    ASSERT_EQ(s.start(), 0);
    EXPECT_GE(s.output().dec_idx, 0);
}

}  // namespace
