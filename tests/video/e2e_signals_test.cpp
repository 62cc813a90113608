// Signals and an output nobody reads: a closed output pipe and the signals
// that nothing here sends leave the service playing; SIGHUP ends it as
// SIGTERM does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_fixture.h"
#include "platform/device.h"

namespace vt {
namespace {

struct Signals : VideoE2E {
    // Starts qplay with its standard output a pipe whose reader has already
    // gone (the log gets standard error only).
    void start_with_closed_stdout() {
        card = vc::make_card(dir.path);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        close(out[0]);
        qplay.reset(new ts::Child(ts::spawn({ts::bin("qplay")}, card.env(), out[1])));
        close(out[1]);
        if (!ts::qplay_wait_ready()) FAIL() << "qplay did not come up:\n" << output();
    }
    void plays_with_picture() {
        ASSERT_EQ(play("v360_num_3s.mp4"), "ok") << output();
        EXPECT_EQ(status(), kPlaying);
        EXPECT_GE(wait_frame(kWin360, 640, 360, 2 * kSlow, [](int) { return true; }), 0)
            << output();
    }
};

TEST_F(Signals, ClosedOutputPipeLeavesTheServicePlaying) {
    start_with_closed_stdout();
    // The decoder's start-up lines go to the closed pipe.
    plays_with_picture();
    ASSERT_TRUE(alive()) << "exit " << qplay->wait(0) << "\n" << output();
    EXPECT_EQ(qplay->terminate(20000), 0) << output();
}

TEST_F(Signals, HangupEndsTheServiceAsTerminateDoes) {
    start();
    // What stays in the arena without a pipeline: the frame buffers.
    plays_with_picture();
    ASSERT_EQ(ctl({"19"}), "ok");
    size_t blocks_before = 0;
    const size_t bytes_before = phys_used(&blocks_before);
    plays_with_picture();
    auto t0 = Clock::now();
    ASSERT_EQ(kill(qplay->pid, SIGHUP), 0);
    const int st = qplay->wait(int(5000 * kSlow));
    const double took = since(t0);
    EXPECT_EQ(st, 0) << output();
    EXPECT_LT(took, 1 * kSlow) << output();
    printf("SIGHUP while playing: exit %d after %.2f s\n", st, took);
    // Stopped and released: display off, device memory given back, the
    // name and the process id free.
    int on = -1;
    EXPECT_EQ(ipu_ctl_state(nullptr, &on), 0);
    EXPECT_EQ(on, 0);
    size_t blocks_after = 0;
    EXPECT_EQ(phys_used(&blocks_after), bytes_before);
    EXPECT_EQ(blocks_after, blocks_before);
    EXPECT_EQ(ctl({"13", "@"}), "");
    EXPECT_NE(access((root.path + "/msg/2.sock").c_str(), F_OK), 0);
    start();
    plays_with_picture();
}

TEST_F(Signals, SignalsNothingSendsLeaveThePlayGoingOn) {
    start();
    plays_with_picture();
    const struct {
        int sig;
        const char *name;
    } signals[] = {{SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};
    for (const auto &s : signals) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(kill(qplay->pid, s.sig), 0);
        EXPECT_EQ(status(), kPlaying);
        ASSERT_TRUE(alive()) << "exit " << qplay->wait(0) << "\n" << output();
    }
}

}  // namespace
}  // namespace vt
