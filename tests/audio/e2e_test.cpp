// ".m4a" files from command to loudspeaker: the real service driven through
// pbkctl, the virtual sound card's capture checked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/snddrv.h"
#include "testsupport.h"
#include "vcard.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A command's answer and when it was sent and answered.
struct Timed {
    std::string answer;
    Clock::time_point sent, answered;
};
// Seconds between two commands taking effect: at least from the first's
// answer to the second's sending, at most from the first's sending to the
// second's answer.
double least(const Timed &a, const Timed &b) {
    return std::chrono::duration<double>(b.sent - a.answered).count();
}
double most(const Timed &a, const Timed &b) {
    return std::chrono::duration<double>(b.answered - a.sent).count();
}

struct E2E : ::testing::Test {
    ts::TempRoot root;
    ts::TempDir dir;
    vc::Card card;
    std::unique_ptr<ts::Child> qplay;
    const std::string file = ts::media("tone440_10s.m4a");

    // The service is ended as an init system ends it: exit 0, and in the
    // sanitizer build no leak found.
    void TearDown() override {
        // wait(0) gives -1 while the service still runs. A test that has already dropped or lost
        // it has nothing to end here.
        if (!qplay || qplay->pid <= 0 || qplay->wait(0) != -1) return;
        EXPECT_EQ(qplay->terminate(30000), 0) << "qplay on SIGTERM:\n" << qplay->output();
    }

    void start(const vc::Options &o = {}, std::vector<std::string> env = {},
               const std::string &sub = "") {
        std::string card_dir = dir.path + sub;
        mkdir(card_dir.c_str(), 0755);
        card = vc::make_card(card_dir, o);
        auto cenv = card.env();
        cenv.insert(cenv.end(), env.begin(), env.end());  // later entries win
        qplay.reset(new ts::Child(ts::spawn({ts::bin("qplay")}, cenv)));
        if (!ts::qplay_wait_ready()) FAIL() << "qplay did not come up:\n" << qplay->output();
    }
    // One command; its output line ("ok ..."), or "" when it failed.
    std::string ctl(std::vector<std::string> args, int timeout_ms = 20000) {
        return ts::qplay_cmd(args, timeout_ms);
    }
    std::string play_file() { return timed_play().answer; }
    Timed timed(std::vector<std::string> args) {
        Timed t{"", Clock::now(), {}};
        t.answer = ctl(std::move(args));
        t.answered = Clock::now();
        return t;
    }
    Timed timed_play() { return timed({"--path", file, "18", "0", "0", "1280", "800", "0", "0"}); }
    int cell(std::vector<std::string> args) {
        std::string out = ctl(args);
        auto at = out.find("cell0=");
        return at == std::string::npos ? -999 : atoi(out.c_str() + at + 6);
    }
    int status() { return cell({"13", "@", "@"}); }
    bool wait_status(int want, double timeout_s) {
        auto t0 = Clock::now();
        while (since(t0) < timeout_s) {
            if (status() == want) return true;
            usleep(100 * 1000);
        }
        return false;
    }
    vc::Capture capture() { return vc::read_capture(card); }
};

constexpr int kStopped = 1, kPlaying = 2, kPaused = 3;

TEST_F(E2E, PlaysTheWholeToneAndAnswersTheElapsedTime) {
    start();
    const Timed play = timed_play();
    ASSERT_EQ(play.answer, "ok");
    EXPECT_EQ(status(), kPlaying);
    sleep_s(3.4);
    const Timed query = timed({"11", "@"});
    const int elapsed = atoi(query.answer.c_str() + query.answer.find('=') + 1);
    EXPECT_GE(elapsed, int(least(play, query) - 0.4));
    EXPECT_LE(elapsed, int(most(play, query) + 0.6));
    ASSERT_TRUE(wait_status(kStopped, 12)) << qplay->output();

    vc::Capture cap = capture();
    EXPECT_EQ(cap.format, "S16_LE");
    EXPECT_EQ(cap.rate, 48000u);
    EXPECT_EQ(cap.channels, 2u);
    double first, last;
    vc::sound_span(cap, &first, &last);
    EXPECT_NEAR(last - first, 10.0, 0.3);
    EXPECT_NEAR(vc::sound_seconds(cap), 10.0, 0.3);
    EXPECT_NEAR(vc::dominant_hz(cap, first + 0.5, last - 0.5), 440, 2);
}

TEST_F(E2E, PauseAddsNoSoundAndPlayAtGivesTheRest) {
    start();
    const Timed play = timed_play();
    ASSERT_EQ(play.answer, "ok");
    sleep_s(1.0);
    const Timed pause = timed({"5"});
    ASSERT_EQ(pause.answer, "ok");
    EXPECT_EQ(status(), kPaused);
    size_t paused_at = capture().frames();
    sleep_s(2.0);
    EXPECT_EQ(capture().frames(), paused_at);
    ASSERT_EQ(ctl({"3", "5"}), "ok");  // play from 5 s
    EXPECT_EQ(status(), kPlaying);
    ASSERT_TRUE(wait_status(kStopped, 9)) << qplay->output();
    const double sound = vc::sound_seconds(capture());
    EXPECT_GE(sound, least(play, pause) + 5.0 - 0.4);
    EXPECT_LE(sound, most(play, pause) + 5.0 + 0.4);
}

// Straight after a pause the elapsed time is already the paused position.
TEST_F(E2E, ElapsedTimeRightAfterPauseIsThePausedPosition) {
    start();
    const Timed play = timed_play();
    ASSERT_EQ(play.answer, "ok");
    sleep_s(2.5);
    const Timed pause = timed({"5"});
    ASSERT_EQ(pause.answer, "ok");
    int at_pause = cell({"11", "@"});
    sleep_s(0.4);
    EXPECT_GE(at_pause, int(least(play, pause) - 1.5));
    EXPECT_LE(at_pause, int(most(play, pause) + 0.5));
    EXPECT_EQ(cell({"11", "@"}), at_pause);
}

TEST_F(E2E, PlaysTheWholeFileAgainAfterStop) {
    start();
    const Timed play = timed_play();
    ASSERT_EQ(play.answer, "ok");
    sleep_s(1.0);
    const Timed stop = timed({"4"});
    ASSERT_EQ(stop.answer, "ok");
    EXPECT_EQ(status(), kStopped);
    double before = vc::sound_seconds(capture());
    EXPECT_GE(before, least(play, stop) - 0.3);
    EXPECT_LE(before, most(play, stop) + 0.3);
    ASSERT_EQ(ctl({"2"}), "ok");  // from the READY pipeline
    EXPECT_EQ(status(), kPlaying);
    ASSERT_TRUE(wait_status(kStopped, 12)) << qplay->output();
    EXPECT_NEAR(vc::sound_seconds(capture()) - before, 10.0, 0.3);
}

TEST_F(E2E, CardThatCannotOpenRefusesThePlay) {
    struct Case {
        const char *name;
        std::vector<std::string> env;
        bool hold;
    };
    const Case cases[] = {
        {"busy card", {}, true},
        {"unknown device", {"SNDDRV_PCM=no_such_pcm"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first letter of the name makes the directory, "/b" and "/u", so case names must
        // start with different letters.
        start({.exclusive = true}, c.env, std::string("/") + c.name[0]);
        snddrv_pcm_t other = 0;
        if (c.hold) {
            // Lets this process open the same virtual card and occupy it, which makes the
            // exclusive card busy for the service.
            card.use();
            ASSERT_EQ(snddrv_pcm_open(&other, "default", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);
        }
        EXPECT_EQ(play_file(), "ok");  // the flag is set; the request was refused
        EXPECT_EQ(status(), kStopped);
        EXPECT_EQ(capture().frames(), 0u);
        if (c.hold) {
            // Once the card is free the same request plays.
            snddrv_pcm_close(other);
            EXPECT_EQ(play_file(), "ok");
            EXPECT_EQ(status(), kPlaying);
            EXPECT_EQ(ctl({"4"}), "ok");
        }
        EXPECT_TRUE(qplay->wait(0) == -1) << "qplay ended:\n" << qplay->output();
        // The next case starts its own service, and after the last one TearDown finds none to end.
        qplay.reset();
    }
}

TEST_F(E2E, StalledCardEndsThePlayWithoutAHang) {
    start({.stall_ms = 1000});
    const std::string short_file = ts::media("tone880_5s.m4a");
    ASSERT_EQ(ctl({"--path", short_file, "18", "0", "0", "1280", "800", "0", "0"}), "ok");
    // One second past the stall, so the checks below meet a card that no longer takes sound.
    sleep_s(2.0);
    // Stalled: commands still answer at once, and the stream comes to its end.
    auto t0 = Clock::now();
    EXPECT_EQ(status(), kPlaying);
    EXPECT_LT(since(t0), 1.0);
    ASSERT_TRUE(wait_status(kStopped, 15)) << qplay->output();
    // At 48000 frames per second, the 1000 ms before the stall are exactly 48000 frames.
    EXPECT_EQ(capture().frames(), 48000u);  // the second before the stall
    // Playing again on the stalled card: stop returns within one give-up bound.
    ASSERT_EQ(ctl({"2"}), "ok");
    t0 = Clock::now();
    EXPECT_EQ(ctl({"4"}, 10000), "ok");
    // The command may take up to 10 s before it counts as failed, so a slow stop shows up here as
    // a time and not as a lost answer.
    EXPECT_LT(since(t0), 4.0);
    EXPECT_EQ(status(), kStopped);
}

}  // namespace
