// Every request from every status, with and without a pending event: its
// result, the status it leaves, and the incomplete-settings mask. Refused
// and failed play-type requests stop the player; queries do not.
#include <string>

#include "engine_fixture.h"

namespace {

using enginetest::PipelineTest;

// Long enough that trick play from the middle meets no end during a case.
constexpr const char *kFile = "tone440_60s.m4a";

int set_file_again() { return PBK_SetVideoFile(ts::media(kFile).c_str()); }
int play_at() { return PBK_PlayAt(1); }
int forward() { return PBK_FastFoward(2); }
int rewind() { return PBK_FastRewind(-2); }
int area() { return PBK_SetDisplayArea(0, 0, 1280, 800, 0, 0); }
int resized() {
    PBK_RECT r{};
    return PBK_GetResizedArea(&r);
}
int current() {
    int s = -1;
    return PBK_GetCurrentPlayTime(&s);
}
int total() {
    int s = -1;
    return PBK_GetTotalPlayTime(&s);
}

enum Pending { NONE, EOS, ERROR };

constexpr int OK = PBK_OK, ST = PBK_ERR_STATUS;
constexpr int S1 = PBK_STATUS_STOPPED, S2 = PBK_STATUS_PLAYING, S3 = PBK_STATUS_PAUSED,
              S4 = PBK_STATUS_FAST_PLAYING;

// Where a request starts: the status the player is brought to and the event
// then recorded (consumed first by the requests that run autostop).
struct Start {
    const char *name;
    int status;
    Pending pending;
};
const Start kStarts[] = {{"stopped", S1, NONE}, {"playing", S2, NONE}, {"paused", S3, NONE},
                         {"fast", S4, NONE},    {"eos", S2, EOS},      {"error", S4, ERROR}};
constexpr size_t kStartCount = sizeof kStarts / sizeof kStarts[0];

struct Expect {
    int result;
    int status;  // the player record's status afterwards
    int mask;    // incomplete settings afterwards
};

struct Case {
    const char *name;
    int (*call)();
    Expect from[kStartCount];  // one per start, in the order of kStarts
};

// A pending end of stream leaves the request running as if stopped; a
// pending error leaves both settings to set again.
const Case kCases[] = {
    // Each row: {result, status, mask} from stopped, playing, paused, fast, eos, error.
    {"file", set_file_again,
     {{OK, S1, 0}, {ST, S2, 0}, {ST, S3, 0}, {ST, S4, 0}, {OK, S1, 0}, {OK, S1, 2}}},
    {"stop", PBK_Stop,
     {{OK, S1, 0}, {OK, S1, 0}, {OK, S1, 0}, {OK, S1, 0}, {OK, S1, 0}, {OK, S1, 3}}},
    {"play", PBK_Play,
     {{OK, S2, 0}, {ST, S1, 0}, {OK, S2, 0}, {OK, S2, 0}, {OK, S2, 0}, {ST, S1, 3}}},
    {"play-at", play_at,
     {{OK, S2, 0}, {ST, S1, 0}, {OK, S2, 0}, {ST, S1, 0}, {OK, S2, 0}, {ST, S1, 3}}},
    {"pause", PBK_Pause,
     {{ST, S1, 0}, {OK, S3, 0}, {OK, S3, 0}, {OK, S3, 0}, {ST, S1, 0}, {ST, S1, 3}}},
    {"forward", forward,
     {{ST, S1, 0}, {OK, S4, 0}, {OK, S4, 0}, {OK, S4, 0}, {ST, S1, 0}, {ST, S1, 3}}},
    {"rewind", rewind,
     {{ST, S1, 0}, {OK, S4, 0}, {OK, S4, 0}, {OK, S4, 0}, {ST, S1, 0}, {ST, S1, 3}}},
    {"area", area,
     {{OK, S1, 0}, {ST, S2, 0}, {ST, S3, 0}, {ST, S4, 0}, {OK, S1, 0}, {OK, S1, 1}}},
    {"resized", resized,
     {{OK, S1, 0}, {OK, S2, 0}, {OK, S3, 0}, {OK, S4, 0}, {OK, S1, 0}, {ST, S1, 3}}},
    {"current", current,
     {{ST, S1, 0}, {OK, S2, 0}, {OK, S3, 0}, {OK, S4, 0}, {ST, S1, 0}, {ST, S1, 3}}},
    {"total", total,
     {{OK, S1, 0}, {OK, S2, 0}, {OK, S3, 0}, {OK, S4, 0}, {OK, S1, 0}, {ST, S1, 3}}},
};

class RequestTest : public PipelineTest {
protected:
    // Brings the player to `st` on a built pipeline, both settings set.
    static void reach(int st) {
        ASSERT_EQ(PBK_Stop(), PBK_OK);
        if (mask() != 0) {
            set_file(kFile);
            ASSERT_EQ(PBK_SetDisplayArea(0, 0, 1280, 800, 0, 0), PBK_OK);
        }
        if (st >= S2) {
            ASSERT_EQ(PBK_PlayAt(30), PBK_OK);
        }
        if (st == S3) {
            ASSERT_EQ(PBK_Pause(), PBK_OK);
        }
        if (st == S4) {
            ASSERT_EQ(PBK_FastFoward(2), PBK_OK);
        }
        ASSERT_EQ(status(), st);
    }
};

class Requests : public RequestTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Requests, ResultStatusAndMask) {
    const size_t k = GetParam();
    const Start &start = kStarts[k];
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(reach(start.status));
        if (start.pending == EOS) pbk_event_eos(&g_pbk_player);
        if (start.pending == ERROR) pbk_event_error(&g_pbk_player);
        const Expect &e = c.from[k];
        EXPECT_EQ(c.call(), e.result);
        EXPECT_EQ(g_pbk_player.status, e.status);
        EXPECT_EQ(g_pbk_player.pending_event, PBK_PENDING_NONE);
        EXPECT_EQ(mask(), e.mask);
    }
}

INSTANTIATE_TEST_SUITE_P(From, Requests, ::testing::Range<size_t>(0, kStartCount),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(kStarts[info.param].name);
                         });

// A request that fails while being carried out, or is given no cell for its
// answer, keeps the status it found; a play-type one is then stopped, a
// query is not.
TEST_F(RequestTest, FailuresStopOnlyPlayTypes) {
    struct Case {
        const char *what;
        int from;
        void (*fault)(bool);  // null: none
        int (*call)();
        int result;
        int status;
    } cases[] = {
        {"forward from playing", S2, standin::fail_position, [] { return PBK_FastFoward(4); },
         PBK_ERR_FAILED, S1},
        {"pause from fast", S4, standin::fail_position, PBK_Pause, PBK_ERR_FAILED, S1},
        {"play from fast", S4, standin::fail_position, PBK_Play, PBK_ERR_FAILED, S1},
        {"play-at from paused", S3, standin::refuse_seeks, play_at, PBK_ERR_FAILED, S1},
        {"current while playing", S2, standin::fail_position, current, PBK_ERR_FAILED, S2},
        {"total without a cell", S2, nullptr, [] { return PBK_GetTotalPlayTime(nullptr); },
         PBK_ERR_PARAM, S2},
        {"resized without a cell", S2, nullptr, [] { return PBK_GetResizedArea(nullptr); },
         PBK_ERR_PARAM, S2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(reach(c.from));
        if (c.fault) c.fault(true);
        EXPECT_EQ(c.call(), c.result);
        if (c.fault) c.fault(false);
        EXPECT_EQ(g_pbk_player.status, c.status);
        EXPECT_EQ(status(), c.status);
    }
}

}  // namespace
