// Files whose preroll can never complete are refused at once, stay refused
// without a rebuild until another file is set, and a stalled preroll does
// not hold up the service's end on a stop signal.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include "e2e_fixture.h"
#include "platform/vpudev.h"

namespace vt {
namespace {

const std::vector<std::string> kArea{"0", "0", "1280", "800", "0", "0"};

// Seconds one command takes, with its answer line in *out.
double timed(VideoE2E *t, const std::vector<std::string> &args, std::string *out) {
    auto t0 = Clock::now();
    *out = t->ctl(args, 45000);
    return since(t0);
}

// A good file plays, with its picture on the screen, and stops.
void plays_good_file(VideoE2E *t) {
    ASSERT_EQ(t->play("v360_num_3s.mp4"), "ok");
    EXPECT_EQ(t->status(), kPlaying);
    EXPECT_GE(t->wait_frame(kWin360, 640, 360, 2 * kSlow, [](int) { return true; }), 0)
        << t->output();
    EXPECT_EQ(t->ctl({"4"}), "ok");
}

TEST_F(VideoE2E, FilesThatCanNeverPrerollAreRefusedAtOnce) {
    start();
    struct Case {
        const char *file;
        int incomplete;  // mask after the refusal: 1 when the file can never play
    } cases[] = {
        {"video_only.mp4", 1},   // no audio track: the audio queue stays unlinked
        {"audio_only.mp4", 1},   // no video track: the video queue stays unlinked
        {"h265.mp4", 1},         // video other than H.264
        {"vp9.mp4", 1},
        {"mpeg4_part2.mp4", 1},
        {"mp3_audio.mp4", 1},    // the AAC branch refuses the link
        // The demuxer's own error: the build is tried again by later requests.
        {"truncated_index_end.mp4", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string out;
        double refusal = timed(this, {"--path", ts::media(c.file), "18", "0", "0", "1280", "800",
                                      "0", "0"},
                               &out);
        EXPECT_EQ(out, "ok");
        EXPECT_LT(refusal, 2 * kSlow);
        EXPECT_EQ(ctl({"13", "@", "@"}), "ok cell0=1 cell1=" + std::to_string(c.incomplete));
        double times = timed(this, {"24", "@", "@"}, &out);
        EXPECT_EQ(out, "ok cell0=0 cell1=-1");
        EXPECT_LT(times, 1 * kSlow);
        double total = timed(this, {"12", "@"}, &out);
        EXPECT_EQ(out, "ok cell0=-1");
        EXPECT_LT(total, 1 * kSlow);
        printf("%s: refused after %.2f s; 24 in %.2f s, 12 in %.2f s\n", c.file, refusal, times,
               total);
        plays_good_file(this);
        ASSERT_TRUE(alive()) << output();
    }
}

// The demuxer announces its pads again at every play from stopped: a file
// that changed into one that cannot preroll after the build fails its play
// at once.
TEST_F(VideoE2E, PlayFromStoppedChecksThePadsAgain) {
    start();
    const std::string path = dir.path + "/changing.mp4";
    ASSERT_EQ(system(("cp '" + ts::media("v360_num_3s.mp4") + "' '" + path + "'").c_str()), 0);
    ASSERT_EQ(ctl({"--path", path, "1"}), "ok");
    ASSERT_EQ(ctl({"12", "@"}), "ok cell0=3");  // built and prerolled
    ASSERT_EQ(system(("cp '" + ts::media("h265.mp4") + "' '" + path + "'").c_str()), 0);
    std::string out;
    double refusal = timed(this, {"2"}, &out);
    EXPECT_EQ(out, "ok");
    EXPECT_LT(refusal, 2 * kSlow);
    EXPECT_EQ(status(), kStopped);
    printf("play of a changed file refused after %.2f s\n", refusal);
    plays_good_file(this);
}

// With the VPU showing no picture, the video sink never prerolls, while the
// audio sink has prerolled and the audio queue fills up and holds the
// demuxer: a stall that only the state wait's 30 s limit would end. A stop
// signal during it makes the service exit 0 at once.
TEST_F(VideoE2E, StopSignalEndsAStalledPreroll) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        start();
        mkdir((root.path + "/state").c_str(), 0755);
        ts::write_file(root.path + "/state/vpu_skip_all", "");
        // Stalled once the VPU has taken units enough for a picture and shown none.
        auto frames_started = [] {
            int n = 0;
            for (const LogLine &l : device_log("soc_vpu")) n += l.code == VPU_REQ_DEC_START_FRAME;
            return n;
        };
        const int stalled = frames_started() + 30;  // the log goes on from the round before
        ts::Child setup = ts::spawn({ts::bin("pbkctl"), "--to", "qplay", "--timeout", "45000",
                                     "--path", ts::media("v360_num_60s.mp4"), "18", kArea[0],
                                     kArea[1], kArea[2], kArea[3], kArea[4], kArea[5]});
        auto t0 = Clock::now();
        while (frames_started() < stalled && since(t0) < 10 * kSlow) usleep(10 * 1000);
        ASSERT_GE(frames_started(), stalled) << output();
        ASSERT_EQ(setup.wait(0), -1) << "the preroll did not stall\n" << output();
        t0 = Clock::now();
        kill(qplay->pid, sig);
        int st = qplay->wait(60000);
        double took = since(t0);
        EXPECT_EQ(st, 0) << output();
        EXPECT_LT(took, 0.5 * kSlow) << output();
        printf("signal %d: exit after %.2f s\n", sig, took);
        qplay.reset();
        unlink((root.path + "/state/vpu_skip_all").c_str());
    }
}

}  // namespace
}  // namespace vt
