// The engine with the system's own video elements in this process: broken
// ".mp4" files end through the error or end-of-stream path, and nothing is
// left behind (the sanitizer build checks for leaks at exit).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/pbk.h"
#include "testsupport.h"
#include "vcard.h"

namespace {

std::atomic<int> g_events{0};
void on_event(int) { g_events++; }

uint8_t status() {
    uint8_t s = 0;
    int incomplete = 0;
    PBK_GetPlayerStatus(&s, &incomplete);
    return s;
}

// Polls the status (each query lets the engine take a pending event in).
bool wait_stopped(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (g_events > 0 && status() == PBK_STATUS_STOPPED) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct Bad {
    const char *file;
    int play;        // result of PBK_Play
    bool event;      // an end-of-stream or error event follows
};

class EngineVideo : public ::testing::TestWithParam<Bad> {
protected:
    void SetUp() override {
        card = vc::make_card(dir.path);
        card.use();
        ASSERT_EQ(_PBK_Init(on_event), PBK_OK);
    }
    void TearDown() override { PBK_Terminate(); }
    ts::TempRoot root;
    ts::TempDir dir;
    vc::Card card;
};

TEST_P(EngineVideo, BrokenFileEndsAndTheNextPlays) {
    const Bad &b = GetParam();
    ASSERT_EQ(PBK_SetVideoFile(ts::media(b.file).c_str()), PBK_OK);
    ASSERT_EQ(PBK_SetDisplayArea(0, 0, 1280, 800, 0, 0), PBK_OK);
    EXPECT_EQ(PBK_Play(), b.play);
    if (b.event) {
        EXPECT_TRUE(wait_stopped(30)) << "no end of the play";
    }
    EXPECT_EQ(status(), PBK_STATUS_STOPPED);

    ASSERT_EQ(PBK_SetVideoFile(ts::media("v360_num_3s.mp4").c_str()), PBK_OK);
    ASSERT_EQ(PBK_Play(), PBK_OK);
    EXPECT_EQ(status(), PBK_STATUS_PLAYING);
    g_events = 0;
    EXPECT_TRUE(wait_stopped(15)) << "the good file did not play to its end";
}

INSTANTIATE_TEST_SUITE_P(
    Files, EngineVideo,
    ::testing::Values(Bad{"truncated_index_end.mp4", PBK_ERR_STATUS, false},
                      Bad{"truncated_index_front.mp4", PBK_OK, true},
                      Bad{"corrupt_video.mp4", PBK_OK, true},
                      Bad{"audio_only.mp4", PBK_ERR_STATUS, false}),
    [](const auto &info) {
        std::string n = info.param.file;
        return n.substr(0, n.find('.'));
    });

}  // namespace
