// Trick play: the seek grid the thread issues, file boundaries, ticks
// skipped while a request holds the engine mutex, and leaving trick play.
#include <cmath>

#include "engine_fixture.h"

namespace {

using enginetest::g_events;
using enginetest::PipelineTest;

constexpr int64_t kSec = 1000000000LL;
constexpr int64_t kTickUs = 500000;
constexpr int64_t kSlackUs = 150000;
constexpr auto kTrickFlags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT |
                                                      GST_SEEK_FLAG_SNAP_BEFORE);

class TrickTest : public PipelineTest {
protected:
    // Plays `file` from `at` seconds, then starts trick play at `rate`;
    // returns the monotonic time at which trick play was asked for.
    int64_t start_trick(const char *file, int at, int rate) {
        set_file(file);
        EXPECT_EQ(PBK_PlayAt(at), PBK_OK);
        standin::clear_seeks();
        int64_t t = g_get_monotonic_time();
        EXPECT_EQ(rate > 0 ? PBK_FastFoward(rate) : PBK_FastRewind(rate), PBK_OK);
        EXPECT_EQ(status(), PBK_STATUS_FAST_PLAYING);
        return t;
    }
    static std::vector<standin::Seek> trick_seeks() {
        std::vector<standin::Seek> r;
        for (const standin::Seek &s : standin::seeks())
            if (s.flags == kTrickFlags && s.rate == 1.0) r.push_back(s);
        return r;
    }
    // Waits until the trick-play thread has sought n times.
    static bool seeks_reach(size_t n) {
        return ts::wait_until([n] { return trick_seeks().size() >= n; }, 5000);
    }
};

TEST_F(TrickTest, ForwardAtTwoFollowsTheGrid) {
    int64_t asked = start_trick("v480_60s.mp4", 10, 2);
    EXPECT_EQ(standin::vpudec_seek_mode(), 1);
    EXPECT_EQ(g_pbk_player.play_rate, 2);
    ASSERT_TRUE(seeks_reach(3));
    std::vector<standin::Seek> s = trick_seeks();
    // First seek two steps ahead of the start, half a second in; then one
    // second of media per half second.
    int64_t start = s[0].target - 2 * kSec;
    EXPECT_GE(start, 10 * kSec);
    EXPECT_LT(start, 10 * kSec + kSec / 2);
    EXPECT_NEAR(static_cast<double>(s[0].at_us - asked), kTickUs, 2 * kSlackUs);
    for (size_t i = 1; i < 3; i++) {
        EXPECT_EQ(s[i].target - s[i - 1].target, kSec) << i;
        EXPECT_NEAR(static_cast<double>(s[i].at_us - s[i - 1].at_us), kTickUs, kSlackUs) << i;
    }
    // The same rate again changes nothing: the grid goes on.
    const size_t asked_again = trick_seeks().size();
    ASSERT_EQ(PBK_FastFoward(2), PBK_OK);
    ASSERT_TRUE(seeks_reach(asked_again + 2));
    s = trick_seeks();
    for (size_t i = 1; i < s.size(); i++) EXPECT_EQ(s[i].target - s[i - 1].target, kSec) << i;
    // Play-at is refused while fast playing, and stops the player.
    EXPECT_EQ(PBK_PlayAt(1), PBK_ERR_STATUS);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    EXPECT_EQ(standin::vpudec_seek_mode(), 0);
    EXPECT_EQ(g_pbk_player.play_rate, 0);
    size_t n = standin::seeks().size();
    sleep_ms(700);
    EXPECT_EQ(standin::seeks().size(), n);
}

TEST_F(TrickTest, ForwardReachingTheEndRaisesEndOfStream) {
    start_trick("tone440_60s.m4a", 55, 2);
    ASSERT_EQ(g_events.wait(1, 4000), std::vector<int>{PBK_EVENT_EOS});
    std::vector<standin::Seek> s = trick_seeks();
    ASSERT_EQ(s.size(), 3u);  // 57, 58, 59; the tick at 60 ends it
    EXPECT_EQ(s[0].target / kSec, 57);
    EXPECT_EQ(s[2].target / kSec, 59);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    EXPECT_EQ(pipeline_state(), GST_STATE_READY);
    // Consumed by the next request, which joins the ended thread.
    ASSERT_EQ(PBK_Play(), PBK_OK);
    EXPECT_EQ(g_pbk_player.play_rate, 0);
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);
    EXPECT_LE(position_s(), 1);
}

TEST_F(TrickTest, RewindAtEightTargetsTwoThenEnds) {
    int64_t asked = start_trick("v480_60s.mp4", 10, -8);
    ASSERT_EQ(g_events.wait(1, 3000), std::vector<int>{PBK_EVENT_EOS});
    int64_t eos_at = g_get_monotonic_time();
    std::vector<standin::Seek> s = trick_seeks();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_GE(s[0].target, 2 * kSec);
    EXPECT_LT(s[0].target, 2 * kSec + kSec / 2);
    EXPECT_NEAR(static_cast<double>(eos_at - asked), 2 * kTickUs, 3 * kSlackUs);
    EXPECT_TRUE(ts::wait_until([] { return standin::isink_prop("disp_mode") == 0; }, 5000));
    EXPECT_EQ(standin::vpudec_seek_mode(), 1);  // until the thread is joined
    ASSERT_EQ(PBK_Stop(), PBK_OK);
    EXPECT_EQ(standin::vpudec_seek_mode(), 0);
}

// Each tick goes 2 s (rate 4) from a faked start in the 10 s file; a target
// at either bound, 0 or the duration, ends trick play instead of seeking.
TEST_F(TrickTest, TargetAtEitherBoundEnds) {
    set_file("tone440_10s.m4a");
    struct Case {
        int rate;
        int64_t position;
        size_t seeks;
        int64_t first;  // target of the first seek
    } cases[] = {{-4, 4 * kSec, 0, 0},
                 {-4, 4 * kSec + 1000000, 1, 1000000},
                 {4, 6 * kSec, 0, 0},
                 {4, 6 * kSec - 1000000, 1, 10 * kSec - 1000000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " from " << c.position);
        ASSERT_EQ(PBK_Play(), PBK_OK);
        standin::fake_position(c.position);
        standin::clear_seeks();
        size_t before = g_events.got.size();
        ASSERT_EQ(c.rate > 0 ? PBK_FastFoward(c.rate) : PBK_FastRewind(c.rate), PBK_OK);
        std::vector<int> ev = g_events.wait(before + 1, 3000);
        standin::fake_position(-1);
        ASSERT_EQ(ev.size(), before + 1);
        EXPECT_EQ(ev.back(), PBK_EVENT_EOS);
        std::vector<standin::Seek> s = trick_seeks();
        ASSERT_EQ(s.size(), c.seeks);
        if (c.seeks) {
            EXPECT_EQ(s[0].target, c.first);
        }
        ASSERT_EQ(PBK_Stop(), PBK_OK);
    }
}

// A seek the pipeline refuses ends trick play with an error.
TEST_F(TrickTest, RefusedSeekRaisesAnError) {
    start_trick("tone440_60s.m4a", 10, 2);
    standin::refuse_seeks(true);
    std::vector<int> ev = g_events.wait(1, 3000);
    standin::refuse_seeks(false);
    ASSERT_EQ(ev, std::vector<int>{PBK_EVENT_ERROR});
    EXPECT_EQ(pipeline_state(), GST_STATE_NULL);
    EXPECT_EQ(PBK_Play(), PBK_ERR_STATUS);  // consumed: file and area to set again
    EXPECT_EQ(mask(), 3);
    EXPECT_EQ(pbk_seek_active, 0);
}

TEST_F(TrickTest, BusyMutexSkipsTicksAndStaysOnTheGrid) {
    start_trick("tone440_60s.m4a", 10, 2);
    ASSERT_TRUE(seeks_reach(1));
    standin::fail_position(true);
    int secs = -1;
    int64_t held_from = g_get_monotonic_time();
    EXPECT_EQ(PBK_GetCurrentPlayTime(&secs), PBK_ERR_FAILED);  // 11 tries, mutex held
    int64_t held_to = g_get_monotonic_time();
    standin::fail_position(false);
    EXPECT_EQ(secs, -1);
    EXPECT_GE(held_to - held_from, 550000);
    EXPECT_EQ(status(), PBK_STATUS_FAST_PLAYING);
    ASSERT_TRUE(seeks_reach(trick_seeks().size() + 2));
    std::vector<standin::Seek> s = trick_seeks();
    // No seek while the request held the mutex; each seek's target is the
    // grid position of its own time: start + (k + 1) steps at t0 + k ticks.
    const int64_t t0 = s[0].at_us - kTickUs;
    const int64_t start = s[0].target - 2 * kSec;
    bool skipped = false;
    for (size_t i = 0; i < s.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(s[i].at_us > held_from + kSlackUs && s[i].at_us < held_to - kSlackUs);
        int64_t k = std::llround(static_cast<double>(s[i].at_us - t0) / kTickUs);
        EXPECT_EQ(s[i].target, start + (k + 1) * kSec);
        if (i > 0 && s[i].target - s[i - 1].target > kSec) skipped = true;
    }
    EXPECT_TRUE(skipped);
}

TEST_F(TrickTest, PauseJoinsAndResumesAtNormalRate) {
    start_trick("v480_60s.mp4", 10, 2);
    sleep_ms(1200);
    ASSERT_EQ(PBK_Pause(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_PAUSED);
    EXPECT_EQ(pipeline_state(), GST_STATE_PAUSED);
    EXPECT_EQ(standin::vpudec_seek_mode(), 0);
    EXPECT_EQ(g_pbk_player.play_rate, 1);
    std::vector<standin::Seek> s = standin::seeks();
    ASSERT_GE(s.size(), 3u);
    // The last seek is the resume seek at rate 1 from the position reached.
    const standin::Seek &resume = s.back();
    EXPECT_EQ(resume.flags, kTrickFlags);
    EXPECT_EQ(resume.rate, 1.0);
    const standin::Seek &last_trick = s[s.size() - 2];
    EXPECT_GE(resume.target, last_trick.target - kSec / 10);
    EXPECT_LT(resume.target, last_trick.target + kSec);
    size_t n = s.size();
    sleep_ms(700);
    EXPECT_EQ(standin::seeks().size(), n);
    // Play from paused: normal playback from there.
    ASSERT_EQ(PBK_Play(), PBK_OK);
    int at = position_s();
    EXPECT_NEAR(at, static_cast<int>(resume.target / kSec), 1);
}

TEST_F(TrickTest, SwitchingRateRestartsFromThePositionReached) {
    start_trick("v480_60s.mp4", 10, 2);
    sleep_ms(1200);
    std::vector<standin::Seek> before = trick_seeks();
    ASSERT_GE(before.size(), 2u);
    ASSERT_EQ(PBK_FastFoward(8), PBK_OK);
    EXPECT_EQ(g_pbk_player.play_rate, 8);
    EXPECT_EQ(standin::vpudec_seek_mode(), 1);
    // The old thread may seek once more while it is being joined; the new
    // one starts two steps of 4 s from the position reached.
    auto first_at_8 = [&](const std::vector<standin::Seek> &s) {
        size_t i = before.size();
        while (i < s.size() && s[i].target - s[i - 1].target <= kSec) i++;
        return i;
    };
    ASSERT_TRUE(ts::wait_until(
        [&] {
            std::vector<standin::Seek> s = trick_seeks();
            return s.size() >= first_at_8(s) + 2;
        },
        5000));
    std::vector<standin::Seek> after = trick_seeks();
    const size_t first8 = first_at_8(after);
    ASSERT_LE(first8, before.size() + 1);
    ASSERT_GE(after.size(), first8 + 2);
    int64_t from = after[first8].target - 8 * kSec;
    EXPECT_GE(from, after[first8 - 1].target - kSec);
    EXPECT_LE(from, after[first8 - 1].target + kSec / 2);
    EXPECT_EQ(after[first8 + 1].target - after[first8].target, 4 * kSec);
    // Rewind from there, then play at normal rate.
    ASSERT_EQ(PBK_FastRewind(-2), PBK_OK);
    ASSERT_EQ(PBK_Play(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);
    EXPECT_EQ(standin::vpudec_seek_mode(), 0);
    EXPECT_EQ(g_pbk_player.play_rate, 1);
    gboolean muted = TRUE;
    g_object_get(g_pbk_player.gst_obj.volume, "mute", &muted, nullptr);
    EXPECT_FALSE(muted);
}

TEST_F(TrickTest, StopAndTerminateEndTrickPlay) {
    start_trick("tone440_60s.m4a", 10, 4);
    gboolean muted = FALSE;
    g_object_get(g_pbk_player.gst_obj.volume, "mute", &muted, nullptr);
    EXPECT_TRUE(muted);
    sleep_ms(600);
    ASSERT_EQ(PBK_Stop(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    EXPECT_EQ(g_pbk_player.play_rate, 0);
    EXPECT_EQ(pbk_seek_active, 0);

    ASSERT_EQ(PBK_PlayAt(30), PBK_OK);
    ASSERT_EQ(PBK_FastRewind(-2), PBK_OK);
    sleep_ms(600);
    EXPECT_EQ(PBK_Terminate(), PBK_OK);
    EXPECT_EQ(pbk_seek_active, 0);
    EXPECT_EQ(g_pbk_player.gst_obj.pipeline, nullptr);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    size_t n = standin::seeks().size();
    sleep_ms(700);
    EXPECT_EQ(standin::seeks().size(), n);
    EXPECT_TRUE(g_events.wait(1, 10).empty());
}

TEST_F(TrickTest, FastRequestsFromPausedAndRefusals) {
    set_file("tone440_10s.m4a");
    ASSERT_EQ(PBK_Play(), PBK_OK);
    ASSERT_EQ(PBK_Pause(), PBK_OK);
    ASSERT_EQ(PBK_FastFoward(8), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_FAST_PLAYING);
    EXPECT_EQ(pipeline_state(), GST_STATE_PLAYING);
    EXPECT_EQ(PBK_FastRewind(-3), PBK_ERR_PARAM);
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
    EXPECT_EQ(pbk_seek_active, 0);
    EXPECT_EQ(PBK_FastFoward(2), PBK_ERR_STATUS);  // not from stopped
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);
}

}  // namespace
