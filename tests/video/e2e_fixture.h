// A real qplay process under a private platform root with the virtual sound
// card, driven through pbkctl; the screen read back from the frame buffers.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "vcard.h"
#include "video_support.h"

namespace vt {

using Clock = std::chrono::steady_clock;
inline double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}
inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

#ifdef PBK_SANITIZED_BUILD
constexpr double kSlow = 4;  // the sanitizers slow decoding and drawing down
#else
constexpr double kSlow = 1;
#endif

constexpr int kStopped = 1, kPlaying = 2, kPaused = 3, kFastPlaying = 4;

// Fitted windows of the generated files in the default area 0, 0, 1280, 800.
constexpr Rect kWin720{0, 40, 1280, 720};
constexpr Rect kWin360{320, 220, 640, 360};

struct VideoE2E : ::testing::Test {
    ts::TempRoot root;
    ts::TempDir dir;
    vc::Card card;
    std::unique_ptr<ts::Child> qplay;

    void start() {
        card = vc::make_card(dir.path);
        qplay.reset(new ts::Child(ts::spawn({ts::bin("qplay")}, card.env())));
        if (!ts::qplay_wait_ready()) FAIL() << "qplay did not come up:\n" << qplay->output();
    }
    // One command; its output line ("ok ..."), or "" when it failed.
    std::string ctl(std::vector<std::string> args, int timeout_ms = 20000) {
        return ts::qplay_cmd(args, timeout_ms);
    }
    // Set up and play in the default area (or the given words after the path).
    std::string play(const std::string &medium,
                     std::vector<std::string> area = {"0", "0", "1280", "800", "0", "0"},
                     int timeout_ms = 20000) {
        std::vector<std::string> args{"--path", ts::media(medium), "18"};
        args.insert(args.end(), area.begin(), area.end());
        return ctl(args, timeout_ms);
    }
    int cell(std::vector<std::string> args, int index = 0) {
        std::string out = ctl(args);
        std::string key = "cell" + std::to_string(index) + "=";
        auto at = out.find(key);
        return at == std::string::npos ? -999 : atoi(out.c_str() + at + key.size());
    }
    int status() { return cell({"13", "@", "@"}); }
    int elapsed() { return cell({"11", "@"}); }
    bool wait_status(int want, double timeout_s) {
        auto t0 = Clock::now();
        while (since(t0) < timeout_s) {
            if (status() == want) return true;
            usleep(100 * 1000);
        }
        return false;
    }
    // Waits until the window shows a numbered frame accepted by ok; the frame,
    // or -1 after timeout_s.
    template <class Ok>
    int wait_frame(Rect win, int pw, int ph, double timeout_s, Ok ok) {
        auto t0 = Clock::now();
        do {
            int n = shown_frame(win, pw, ph);
            if (n >= 0 && ok(n)) return n;
            usleep(2 * 1000);
        } while (since(t0) < timeout_s);
        return -1;
    }
    bool alive() { return qplay && qplay->wait(0) == -1; }
    std::string output() const { return qplay ? qplay->output() : ""; }
};

}  // namespace vt
