// ".mp4" files from command to screen and loudspeaker: the real service
// driven through pbkctl; the frame buffers, the virtual card's capture and
// the device logs checked.
#include <algorithm>
#include <map>
#include <set>

#include "e2e_fixture.h"

namespace vt {
namespace {

constexpr unsigned long kIpuMemMap = 0x490054, kIpuTask = 0x490055;  // "/dev/soc_ipua", "b"
constexpr unsigned long kVpuRegister = 0x5609;                        // "/dev/soc_vpu"

// The service goes on: the next file plays at once and shows a picture; it
// is then stopped.
void plays_next_file(VideoE2E &t) {
    ASSERT_EQ(t.play("v360_num_3s.mp4"), "ok") << t.output();
    EXPECT_EQ(t.status(), kPlaying);
    EXPECT_GE(t.wait_frame(kWin360, 640, 360, 2 * kSlow, [](int) { return true; }), 0) << t.output();
    EXPECT_EQ(t.ctl({"4"}), "ok");
}

// Alpha of frame buffer 1: the pixels that are not 255 inside the requested
// area and 0 outside it.
size_t alpha_mismatches(Rect win) {
    int xres = 0, yres = 0;
    std::vector<uint8_t> a = active_alpha(1, &xres, &yres);
    if (a.empty()) return size_t(-1);
    size_t bad = 0;
    for (int y = 0; y < yres; y++)
        for (int x = 0; x < xres; x++) {
            bool in = x >= win.x && x < win.x + win.w && y >= win.y && y < win.y + win.h;
            if (a[size_t(y) * xres + x] != (in ? 255 : 0)) bad++;
        }
    return bad;
}

// A picture on the screen against ffmpeg's decode of the frame whose number
// it shows; drawn while the file plays, so a grab that caught the IPU half
// way is taken again.
Diff best_match(const std::string &file, Rect win, int pw, int ph, int *frame) {
    Diff best;
    for (int i = 0; i < 6 && !(best.mean < 2.0 && best.over < 0.02); i++) {
        Image img = grab(1);
        int n = frame_number(img, win, pw, ph);
        if (n < 0) continue;
        Image ref = ffmpeg_frame(file, n, win.w, win.h);
        Diff d = compare(img, win, ref, 40);
        if (d.mean < best.mean) best = d, *frame = n;
    }
    return best;
}

TEST_F(VideoE2E, PlaysTheFileWithPictureAndSound) {
    start();
    const std::string file = ts::media("v720_num_10s.mp4");
    ASSERT_EQ(play("v720_num_10s.mp4"), "ok") << output();
    EXPECT_EQ(status(), kPlaying);
    EXPECT_EQ(ctl({"10", "@", "@", "@", "@"}), "ok cell0=0 cell1=40 cell2=1280 cell3=720");
    sleep_s(2.0);
    int n = -1;
    // The frame shown matches ffmpeg's (an adjacent frame is off by a mean
    // of 5 and in 5 % of the pixels; the same frame by well under 1 and 1 %,
    // at chroma edges, which the two scalers interpolate apart).
    Diff d = best_match(file, kWin720, 1280, 720, &n);
    EXPECT_GE(n, 30) << "no numbered picture on the screen\n" << output();
    EXPECT_LT(d.mean, 2.0) << "frame " << n;
    EXPECT_LT(d.over, 0.02) << "frame " << n;
    // Opaque over the requested area (the whole screen here).
    EXPECT_EQ(alpha_mismatches({0, 0, 1280, 800}), 0u);

    ASSERT_TRUE(wait_status(kStopped, 12 * kSlow)) << output();
    vc::Capture cap = vc::read_capture(card);
    double first, last;
    vc::sound_span(cap, &first, &last);
    EXPECT_NEAR(vc::sound_seconds(cap), 10.0, 0.3);
    EXPECT_NEAR(vc::dominant_hz(cap, first + 0.5, last - 0.5), 440, 2);
    EXPECT_TRUE(alive());
}

// Quadrants red, green / blue, white turned by 270 degrees (a quarter turn
// to the left): green, white / red, blue.
TEST_F(VideoE2E, RotatedPictureLandsInItsWindow) {
    start();
    ASSERT_EQ(play("corners1080.mp4", {"0", "0", "1280", "800", "270", "0"}), "ok") << output();
    const Rect win{408, 0, 448, 800};
    EXPECT_EQ(ctl({"10", "@", "@", "@", "@"}), "ok cell0=408 cell1=0 cell2=448 cell3=800");
    sleep_s(1.0);
    ASSERT_EQ(ctl({"5"}), "ok");
    sleep_s(0.2);
    Image img = grab(1);
    ASSERT_FALSE(img.empty());
    struct Corner {
        const char *name;
        int x, y;
        double rgb[3];
    } corners[] = {
        {"top left", win.x + 40, win.y + 40, {0, 255, 0}},
        {"top right", win.x + win.w - 80, win.y + 40, {255, 255, 255}},
        {"bottom left", win.x + 40, win.y + win.h - 80, {255, 0, 0}},
        {"bottom right", win.x + win.w - 80, win.y + win.h - 80, {0, 0, 255}},
    };
    for (const Corner &c : corners) {
        SCOPED_TRACE(c.name);
        double m[3];
        mean_rgb(img, c.x, c.y, 40, 40, m);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(m[k], c.rgb[k], 24) << "channel " << k;
    }
    EXPECT_EQ(ctl({"4"}), "ok");
}

// In the area 200, 100, 800, 600 the 640 x 360 picture stays native at
// 280, 220; frame buffer 1 is opaque over the area and clear around it.
TEST_F(VideoE2E, PauseHoldsPictureAndSoundAndPlayGoesOn) {
    start();
    const Rect kWin360{280, 220, 640, 360};
    ASSERT_EQ(play("v360_num_60s.mp4", {"200", "100", "800", "600", "0", "0"}), "ok") << output();
    sleep_s(1.5);
    ASSERT_EQ(ctl({"5"}), "ok");
    sleep_s(0.2);
    int held = shown_frame(kWin360, 640, 360);
    ASSERT_GE(held, 0) << output();
    size_t frames = vc::read_capture(card).frames();
    sleep_s(1.0);
    EXPECT_EQ(shown_frame(kWin360, 640, 360), held);
    EXPECT_EQ(vc::read_capture(card).frames(), frames);
    EXPECT_EQ(status(), kPaused);

    ASSERT_EQ(ctl({"2"}), "ok");
    EXPECT_EQ(status(), kPlaying);
    int next = wait_frame(kWin360, 640, 360, 2 * kSlow, [&](int n) { return n > held + 15; });
    EXPECT_GT(next, held) << output();
    EXPECT_GT(vc::read_capture(card).frames(), frames);
    EXPECT_EQ(alpha_mismatches({200, 100, 800, 600}), 0u);
    EXPECT_EQ(ctl({"4"}), "ok");
}

// Play-at (from paused and from stopped), skip forward and back, seek-to:
// the picture of the new position is on the screen within 150 ms of the
// command's answer.
TEST_F(VideoE2E, PositionCommandsShowTheNewPictureAtOnce) {
    start();
    ASSERT_EQ(play("v360_num_60s.mp4"), "ok") << output();
    sleep_s(1.0);
    struct Step {
        std::vector<std::string> cmd;
        int target;          // seconds; -10 / +10: relative to the time before
        const char *before;  // command sent first, or null
    } steps[] = {{{"3", "20"}, 20, "5"}, {{"21"}, +10, nullptr}, {{"22"}, -10, nullptr},
                 {{"26", "5"}, 5, nullptr}, {{"3", "40"}, 40, "4"}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.cmd[0] + (s.before ? std::string(" after ") + s.before : ""));
        int from = elapsed(), lo = s.target, hi = s.target;
        if (s.cmd[0] == "21" || s.cmd[0] == "22") lo = from + s.target, hi = lo + 1;
        if (s.before) {
            // Play-at is taken while paused or stopped; a stop blanks the screen.
            ASSERT_EQ(ctl({s.before}), "ok");
        }
        ASSERT_EQ(ctl(s.cmd), "ok");
        auto answered = Clock::now();
        int n = wait_frame(kWin360, 640, 360, 2.0, [&](int f) {
            return f >= lo * 30 - 1 && f <= hi * 30 + 15;
        });
        double took = since(answered);
        ASSERT_GE(n, 0) << "no picture of " << lo << " s\n" << output();
        EXPECT_LT(took, 0.150 * kSlow) << "frame " << n;
        EXPECT_EQ(status(), kPlaying);
        sleep_s(0.5);
    }
    EXPECT_EQ(ctl({"4"}), "ok");
}

// The cached total time belongs to the file: a file set with code 1 after
// another one was timed answers its own total, and the skips clamp to it.
TEST_F(VideoE2E, SetFileForgetsTheCachedTotal) {
    start();
    ASSERT_EQ(play("v720_num_10s.mp4"), "ok") << output();
    EXPECT_EQ(cell({"24", "@", "@"}), 10);
    ASSERT_EQ(ctl({"4"}), "ok");
    ASSERT_EQ(ctl({"--path", ts::media("v360_num_60s.mp4"), "1"}), "ok");
    ASSERT_EQ(ctl({"2"}), "ok");
    EXPECT_EQ(cell({"24", "@", "@"}), 60);
    struct Step {
        std::vector<std::string> cmd;
        int target;  // seconds
    } steps[] = {{{"26", "30"}, 30}, {{"21"}, 40}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.cmd[0]);
        ASSERT_EQ(ctl(s.cmd), "ok");
        int t = elapsed();
        EXPECT_GE(t, s.target);
        EXPECT_LE(t, s.target + 1);
    }
    EXPECT_EQ(ctl({"4"}), "ok");
}

// Fast forward and rewind at each rate, from normal play at a known place:
// one key frame a tick (every key-th frame is one), a new one in each half
// second, and the media time moving at the rate; then normal play again.
void shows_a_key_frame_each_tick(VideoE2E &t, const char *file, std::vector<int> rates, int key) {
    ASSERT_EQ(t.play(file), "ok") << t.output();
    bool first = true;
    for (int rate : rates) {
        SCOPED_TRACE(rate);
        // Each rate starts from normal play at a known place, so that no run
        // reaches either end of the file however slow the machine is.
        if (!first) {
            ASSERT_EQ(t.ctl({"2"}), "ok");
        }
        first = false;
        ASSERT_EQ(t.ctl({"26", rate > 0 ? "6" : "54"}), "ok");
        sleep_s(0.3);
        ASSERT_EQ(t.ctl({rate > 0 ? "7" : "6", std::to_string(rate)}), "ok");
        auto t0 = Clock::now();  // the ticks are on a grid from here
        // The pictures of the ticks from 1.0 to 2.5 s (around the first
        // one the switch may still show frames of the old position). The
        // first entry is the picture already shown at 0.9 s, not a change.
        std::vector<std::pair<double, int>> seen;  // time, frame of each change
        std::string trace;
        while (since(t0) < 2.6) {
            int n = shown_frame(kWin360, 640, 360);
            double at = since(t0);
            if (n >= 0 && at > 0.9 && (seen.empty() || seen.back().second != n)) {
                seen.push_back({at, n});
                trace += std::to_string(at).substr(0, 5) + ":" + std::to_string(n) + " ";
            }
            usleep(10 * 1000);
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(t.status(), kFastPlaying);
        ASSERT_GE(seen.size(), 3u) << t.output();
        // A tick is skipped when the engine is busy right then (on a loaded
        // machine once in a while): one gap may span a few ticks.
        int long_gaps = 0;
        for (size_t i = 1; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].second % key, 0) << "frame " << seen[i].second << " is no key frame";
            EXPECT_EQ(seen[i].second > seen[i - 1].second, rate > 0) << "frame " << seen[i].second;
            const double gap = seen[i].first - seen[i - 1].first;
            EXPECT_LT(gap, 1.5 + 0.25 * kSlow);
            if (i > 1 && gap > 0.5 + 0.25 * kSlow) long_gaps++;
        }
        EXPECT_LE(long_gaps, 1);
        // Between the first and the last change, measured where both were seen.
        const auto &a = seen[1], &b = seen.back();
        const double media = (b.second - a.second) / 30.0, wall = b.first - a.first;
        EXPECT_NEAR(media, rate * wall, std::abs(rate) * 0.5 + 0.5);
    }
    ASSERT_EQ(t.ctl({"2"}), "ok");
    EXPECT_EQ(t.status(), kPlaying);
    int n = shown_frame(kWin360, 640, 360);
    EXPECT_GE(t.wait_frame(kWin360, 640, 360, 2, [&](int f) { return f > n + 10; }), 0);
    EXPECT_EQ(t.ctl({"4"}), "ok");
}

TEST_F(VideoE2E, TrickPlayShowsAKeyFrameEachTick) {
    start();
    shows_a_key_frame_each_tick(*this, "v360_num_60s.mp4", {2, 4, 8, -2, -4, -8}, 15);
}

// A fragmented file: its demuxer starts each seek's segment at the target
// itself, after the key frame that its data starts with.
TEST_F(VideoE2E, TrickPlayOnAFragmentedFile) {
    start();
    shows_a_key_frame_each_tick(*this, "v360_num_frag.mp4", {2, 4, -2}, 30);
}

// Codes 27 and 28 choose the frame buffer and the IPU that draw the picture.
TEST_F(VideoE2E, FrameBufferAndIpuAsChosen) {
    start();
    ASSERT_EQ(ctl({"27", "2"}), "ok");
    ASSERT_EQ(ctl({"28", "1"}), "ok");
    ASSERT_EQ(play("v360_num_60s.mp4"), "ok") << output();
    sleep_s(1.0);
    ASSERT_EQ(ctl({"5"}), "ok");
    sleep_s(0.2);
    EXPECT_GT(frame_number(grab(2), kWin360, 640, 360), 0) << output();
    EXPECT_EQ(frame_number(grab(1), kWin360, 640, 360), -1);
    size_t tasks[2] = {0, 0};
    const char *const ipus[2] = {"soc_ipua", "soc_ipub"};
    for (int i = 0; i < 2; i++)
        for (const LogLine &l : device_log(ipus[i]))
            if (l.code == kIpuTask) tasks[i]++;
    EXPECT_EQ(tasks[0], 0u);
    EXPECT_GE(tasks[1], 10u);
    EXPECT_EQ(ctl({"4"}), "ok");
}

TEST_F(VideoE2E, RepeatPlaysTheFileAgainFromTheStart) {
    start();
    ASSERT_EQ(ctl({"25", "1"}), "ok");
    ASSERT_EQ(play("v360_num_3s.mp4"), "ok") << output();
    ASSERT_GE(wait_frame(kWin360, 640, 360, 4 * kSlow, [](int n) { return n >= 60; }), 0);
    // After the end (frame 89) the file starts over: the service sends its
    // commands again, and the pipeline is built anew.
    int again = wait_frame(kWin360, 640, 360, 5 * kSlow, [](int n) { return n < 30; });
    EXPECT_GE(again, 0) << output();
    EXPECT_EQ(status(), kPlaying);
    ASSERT_EQ(ctl({"25", "0"}), "ok");
    EXPECT_TRUE(wait_status(kStopped, 5 * kSlow));
}

// Every picture the IPU draws comes straight from a frame the VPU decoded
// into, and those frames are the video sink's hardware buffers: for the
// play's own registration, and again after a stop and a new play.
TEST_F(VideoE2E, PicturesTravelWithoutACopy) {
    start();
    size_t ipu_from = 0, vpu_from = 0;
    auto check_phase = [&](const char *phase) {
        SCOPED_TRACE(phase);
        std::vector<LogLine> ipu = device_log("soc_ipua"), vpu = device_log("soc_vpu");
        std::set<long> mapped, registered;
        size_t tasks = 0, registrations = 0;
        // The sink keeps idle buffers of a size while one of them is in use
        // (it holds the picture shown last), so a new play may reuse older ones.
        for (size_t i = 0; i < ipu.size(); i++)
            if (ipu[i].code == kIpuMemMap && ipu[i].w.size() >= 2 && ipu[i].w[1] == 0)
                mapped.insert(ipu[i].w[0]);
        for (size_t i = vpu_from; i < vpu.size(); i++) {
            const LogLine &l = vpu[i];
            if (l.code != kVpuRegister || l.w.size() < 6) continue;
            registrations++;
            long count = l.w[2];
            ASSERT_EQ(l.w.size(), size_t(6 + count)) << "registration without its frames";
            registered.clear();  // the frames of the last registration
            for (long k = 0; k < count; k++) {
                registered.insert(l.w[6 + k]);
                EXPECT_TRUE(mapped.count(l.w[6 + k])) << "frame " << k << " is no sink buffer";
            }
        }
        EXPECT_GE(registrations, 1u);
        for (size_t i = ipu_from; i < ipu.size(); i++) {
            if (ipu[i].code != kIpuTask || ipu[i].w.size() < 8) continue;
            tasks++;
            EXPECT_TRUE(registered.count(ipu[i].w[7])) << "task input " << ipu[i].w[7];
        }
        EXPECT_GE(tasks, 10u);
        ipu_from = ipu.size(), vpu_from = vpu.size();
    };
    ASSERT_EQ(play("v360_num_60s.mp4"), "ok") << output();
    // The build's preroll registered once already; skip past it.
    sleep_s(1.0);
    ASSERT_EQ(ctl({"5"}), "ok");
    check_phase("first play");
    ASSERT_EQ(ctl({"4"}), "ok");
    ASSERT_EQ(ctl({"2"}), "ok");
    sleep_s(1.0);
    ASSERT_EQ(ctl({"5"}), "ok");
    check_phase("play after stop");
    EXPECT_EQ(ctl({"4"}), "ok");
}

// Pure red pixels of frame buffer 1 inside and outside win.
struct RedCount {
    size_t in = 0, out = 0;
};
RedCount red_pixels(const Image &img, Rect win) {
    RedCount c;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++) {
            const uint8_t *p = img.at(x, y);
            if (p[0] < 200 || p[1] > 60 || p[2] > 60) continue;
            bool in = x >= win.x && x < win.x + win.w && y >= win.y && y < win.y + win.h;
            (in ? c.in : c.out)++;
        }
    return c;
}

// Of two video tracks only the first is drawn, and the window is fitted to
// it, whichever comes first: the numbered 1280 x 720 pictures or the red
// 640 x 360 one. The red one goes first, onto a screen that showed nothing.
TEST_F(VideoE2E, TwoVideoTracksShowTheFirstInItsWindow) {
    start();
    struct Case {
        const char *file;
        Rect win;
        bool red;  // the first track is the red one
    } cases[] = {
        {"two_video_red_first.mp4", kWin360, true},
        {"two_video_num_first.mp4", kWin720, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(play(c.file), "ok") << output();
        char want[64];
        snprintf(want, sizeof want, "ok cell0=%d cell1=%d cell2=%d cell3=%d", c.win.x, c.win.y,
                 c.win.w, c.win.h);
        EXPECT_EQ(ctl({"10", "@", "@", "@", "@"}), want);
        Image img;
        if (c.red) {
            // Waits for the red picture to fill the window.
            const size_t area = size_t(c.win.w) * c.win.h;
            auto t0 = Clock::now();
            do img = grab(1);
            while (red_pixels(img, c.win).in < area && since(t0) < 3 * kSlow);
            EXPECT_EQ(red_pixels(img, c.win).in, area);
        } else {
            // The numbered pictures fill the window and are ffmpeg's (which
            // decodes the larger track).
            ASSERT_GE(wait_frame(c.win, 1280, 720, 3 * kSlow, [](int) { return true; }), 0)
                << output();
            int n = -1;
            Diff d = best_match(ts::media(c.file), c.win, 1280, 720, &n);
            EXPECT_LT(d.mean, 2.0) << "frame " << n;
            EXPECT_LT(d.over, 0.02) << "frame " << n;
            img = grab(1);
        }
        EXPECT_EQ(red_pixels(img, c.win).out, 0u);
        EXPECT_EQ(ctl({"4"}), "ok");
    }
    EXPECT_TRUE(alive());
}

// A file whose picture size changes half way: 640 x 360 (frames 0..59), then
// 1280 x 720 (frames 60..119, the strip twice as large). The picture goes on
// at the new size, scaled into the window fitted for the first; with the
// decoder's frame drop off every frame is drawn once, in order.
TEST_F(VideoE2E, PictureGoesOnAcrossASizeChange) {
    const std::string etc = root.path + "/fs/usr/share";
    ASSERT_EQ(system(("mkdir -p '" + etc + "'").c_str()), 0);
    ts::write_file(etc + "/gst-soc-plugins.conf", "[vpudec]\nframedrop=false\n");
    start();
    const std::string file = ts::media("size_change_num.mp4");
    const size_t ipu_from = device_log("soc_ipua").size();
    ASSERT_EQ(play("size_change_num.mp4"), "ok") << output();
    EXPECT_EQ(ctl({"10", "@", "@", "@", "@"}), "ok cell0=320 cell1=220 cell2=640 cell3=360");

    // Every change of the number on the screen, and a few screens of the
    // second half kept for the comparison with ffmpeg.
    std::vector<int> seen;
    std::vector<std::pair<int, Image>> grabs;
    std::vector<size_t> grabbed_after;  // indexes into seen
    auto t0 = Clock::now();
    while (since(t0) < 4.0 + 4 * kSlow && (seen.empty() || seen.back() < 119)) {
        int n = shown_frame(kWin360, 640, 360);
        if (n < 0 || (!seen.empty() && seen.back() == n)) {
            usleep(1000);
            continue;
        }
        seen.push_back(n);
        if (n >= 75 && n <= 110 && n % 5 == 0 && grabs.size() < 6) {
            Image img = grab(1);
            int m = frame_number(img, kWin360, 640, 360);
            if (m >= 60) grabs.emplace_back(m, std::move(img));
            grabbed_after.push_back(seen.size() - 1);
        }
    }
    std::string trace;
    for (int n : seen) trace += std::to_string(n) + " ";
    SCOPED_TRACE(trace);
    ASSERT_FALSE(seen.empty()) << output();
    EXPECT_EQ(seen.back(), 119) << "the picture stopped\n" << output();
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_GT(seen[i], seen[i - 1]) << "frame " << seen[i] << " after " << seen[i - 1];
    // Frames of 33 ms each, read every few ms: nearly all are caught, but
    // for those shown while a whole screen was being grabbed.
    std::set<int> distinct(seen.begin(), seen.end());
    size_t unread = 0;
    for (size_t i : grabbed_after)
        if (i + 1 < seen.size() && seen[i + 1] > seen[i]) unread += seen[i + 1] - seen[i] - 1;
    EXPECT_GE(distinct.size() + unread, 110u) << unread << " shown during the grabs";

    // The second half's pictures are ffmpeg's, scaled as the IPU scales (the
    // same frame is off by a mean of 1 and in no pixel; the next one by 6
    // and in 4 % of the pixels).
    Diff best;
    int best_n = -1;
    for (const auto &g : grabs) {
        Image ref = ffmpeg_frame(file, g.first, 640, 360, "fast_bilinear");
        Diff d = compare(g.second, kWin360, ref, 40);
        if (d.mean < best.mean) best = d, best_n = g.first;
    }
    EXPECT_LT(best.mean, 2.0) << "frame " << best_n;
    EXPECT_LT(best.over, 0.02) << "frame " << best_n;

    // One IPU task per frame: 60 of each size, in order, all into the window;
    // the large ones from the frames registered last, which are the sink's.
    ASSERT_TRUE(wait_status(kStopped, 5 * kSlow)) << output();
    std::vector<LogLine> ipu = device_log("soc_ipua"), vpu = device_log("soc_vpu");
    std::set<long> mapped, registered;
    for (const LogLine &l : ipu)
        if (l.code == kIpuMemMap && l.w.size() >= 2 && l.w[1] == 0) mapped.insert(l.w[0]);
    for (const LogLine &l : vpu)
        if (l.code == kVpuRegister && l.w.size() >= 6 && l.w.size() == size_t(6 + l.w[2]))
            registered = std::set<long>(l.w.begin() + 6, l.w.end());
    ASSERT_FALSE(registered.empty());
    for (long frame : registered) EXPECT_TRUE(mapped.count(frame)) << "frame " << frame;
    int small = 0, large = 0;
    for (size_t i = ipu_from; i < ipu.size(); i++) {
        const LogLine &l = ipu[i];
        if (l.code != kIpuTask || l.w.size() < 21) continue;
        EXPECT_EQ(l.w[20], 0);
        EXPECT_EQ(std::vector<long>(l.w.begin() + 12, l.w.begin() + 16),
                  (std::vector<long>{320, 220, 640, 360}));
        if (l.w[5] == 640 && l.w[6] == 360) {
            small++;
            EXPECT_EQ(large, 0) << "a small picture after a large one";
        } else if (l.w[5] == 1280 && l.w[6] == 720) {
            large++;
            EXPECT_TRUE(registered.count(l.w[7])) << "task input " << l.w[7];
        } else {
            ADD_FAILURE() << "task of a " << l.w[5] << " x " << l.w[6] << " picture";
        }
    }
    // None twice. A loaded machine may drop a frame as late: the first few
    // at the start of play, before the screen was read; and one or two right
    // after the change, where all pictures of the old size went out first
    // and the new ones start with none in reserve (the reopen takes about
    // 1.5 frame times).
    EXPECT_LE(small, 60);
    EXPECT_GE(small, 60 - seen.front());
    EXPECT_LE(large, 60);
    EXPECT_GE(large, kSlow > 1 ? 56 : 58);
    EXPECT_TRUE(alive());
}

// A VPU that stops answering during play: the decode step gives up after its
// busy wait (about 2 s), the decoder posts its error and the player stops;
// once the VPU answers again, stop and the next file work as before.
TEST_F(VideoE2E, HungVpuStopsThePlayer) {
    start();
    ASSERT_EQ(play("v360_num_60s.mp4"), "ok") << output();
    ASSERT_GE(wait_frame(kWin360, 640, 360, 2 * kSlow, [](int n) { return n >= 15; }), 0) << output();
    ASSERT_EQ(system(("mkdir -p '" + root.path + "/state'").c_str()), 0);
    const std::string hold = root.path + "/state/vpu_hold";
    ts::write_file(hold, "");
    auto t0 = Clock::now();
    bool stopped = wait_status(kStopped, 4 * kSlow);
    double took = since(t0);
    unlink(hold.c_str());
    ASSERT_TRUE(stopped) << output();
    EXPECT_LT(took, 4.0 * kSlow);
    size_t resets = 0;
    for (const LogLine &l : device_log("soc_vpu")) resets += l.code == 0x5602;
    EXPECT_EQ(resets, 1u);  // after the time-out; the flush at the stop finds the decoder dead
    EXPECT_EQ(ctl({"4"}), "ok");
    plays_next_file(*this);
}

// H.264 that the VPU cannot decode (10-bit, 4:2:2) is refused at its
// sequence header: the player stops within 2 s and never reads as playing.
TEST_F(VideoE2E, UndecodableH264IsRefused) {
    start();
    for (const char *file : {"h264_10bit.mp4", "h264_422.mp4"}) {
        SCOPED_TRACE(file);
        size_t from = device_log("soc_vpu").size();
        play(file);
        auto t0 = Clock::now();
        int st = 0;
        bool seen_playing = false;
        while (since(t0) < 2.0 * kSlow && (st = status()) != kStopped) {
            seen_playing = seen_playing || st == kPlaying;
            usleep(50 * 1000);
        }
        EXPECT_EQ(st, kStopped) << output();
        EXPECT_FALSE(seen_playing);
        std::vector<LogLine> log = device_log("soc_vpu");
        size_t infos = 0, starts = 0;
        for (size_t i = from; i < log.size(); i++) {
            infos += log[i].code == 0x5608;
            starts += log[i].code == 0x560d;
        }
        EXPECT_LE(infos, 2u);  // refused at the first sequence header
        EXPECT_EQ(starts, 0u);
        ASSERT_TRUE(alive()) << output();
    }
    plays_next_file(*this);
}

// Broken files take the engine's error or end-of-stream path; the service
// goes on and plays the next file.
TEST_F(VideoE2E, BadFilesEndAndTheServiceGoesOn) {
    start();
    struct Case {
        const char *file;
        double seconds;  // until the player is stopped
    } cases[] = {
        {"truncated_index_end.mp4", 1},     // no index: the build is refused
        {"truncated_index_front.mp4", 15},  // the data stops half way
        {"corrupt_video.mp4", 10},          // noise in every video sample
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(play(c.file, {"0", "0", "1280", "800", "0", "0"}, 45000), "ok");
        EXPECT_TRUE(wait_status(kStopped, c.seconds * kSlow)) << output();
        ASSERT_TRUE(alive()) << output();
    }
    plays_next_file(*this);
}

}  // namespace
}  // namespace vt
