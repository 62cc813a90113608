// Aborting the state waits ends a wait for a preroll that never completes.
// The abort lasts for the process, so these tests have a program of their own.
#include <chrono>
#include <future>

#include "engine_fixture.h"

namespace {

using enginetest::PipelineTest;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(PipelineTest, AbortEndsAStalledPrerollAndLaterWaits) {
    standin::hold_buffers(true);
    set_file("whole_8s.m4a");
    // The total time needs the build, whose preroll waits on the held buffer.
    auto build = std::async(std::launch::async, [] {
        int total = -1;
        return PBK_GetTotalPlayTime(&total);
    });
    ASSERT_EQ(build.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "the preroll did not stall";
    auto t0 = Clock::now();
    PBK_AbortStateWaits();
    bool ended = build.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    double took = since(t0);
    EXPECT_TRUE(ended) << "still waiting 1 s after the abort";
    EXPECT_NE(build.get(), PBK_OK);
    printf("abort: the build returned after %.2f s\n", since(t0));
    if (!ended) return;
    EXPECT_LT(took, 1.0);

    // A later wait that is not reached at once gives up at its first poll.
    int total = -1;
    t0 = Clock::now();
    EXPECT_NE(PBK_GetTotalPlayTime(&total), PBK_OK);
    EXPECT_LT(since(t0), 1.0);

    // A wait for a state reached at once still succeeds: the player stops
    // and is released, every element finalized.
    EXPECT_EQ(PBK_Stop(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    EXPECT_EQ(PBK_Terminate(), PBK_OK);
    EXPECT_EQ(g_pbk_player.gst_obj.pipeline, nullptr);
    EXPECT_EQ(standin::live_instances(), 0);
    standin::hold_buffers(false);
}

}  // namespace
