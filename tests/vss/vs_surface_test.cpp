// Video surfaces on the display devices: clipping and crop, limits, hidden
// surfaces, triple buffering, pixels on the screen, a busy device, closing,
// the alpha mask and the device's video mode.
#include <stdlib.h>

#include <sstream>
#include <vector>

#include "isink/hwbuf.h"
#include "platform/screen.h"
#include "vss_fixture.h"

namespace {

const uint32_t kRGB4 = IPU_PIX_RGB4, kRGBP = IPU_PIX_RGBP, kUYVY = IPU_PIX_UYVY;

// A handle points at the surface's slot in the shared block, so tests can read the state behind
// the calls. The handle must come from a successful create.
vss_slot *slot(VSHandle h) { return static_cast<vss_slot *>(h); }

// A source frame in hardware memory, one colour (RGB4: bytes B, G, R, X).
struct Frame {
    mm_hwbuffer *buf = nullptr;
    vs_frame f{0};
    // A failed allocation is reported by the expectation, and the fill is skipped because va is
    // still null.
    Frame(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
        void *va = nullptr;
        buf = mm_new_hw_buffer(w * h * 4, &f.paddr, &va);
        EXPECT_NE(buf, nullptr);
        auto *p = static_cast<uint8_t *>(va);
        for (int i = 0; p && i < w * h; ++i) p[4 * i] = b, p[4 * i + 1] = g, p[4 * i + 2] = r, p[4 * i + 3] = 0;
    }
    // The surface records the frame's address (src_paddr) and draws from it again after window,
    // layer and destroy calls, so a Frame has to outlive the surfaces that show it.
    ~Frame() { mm_free_hw_buffer(buf); }
};

// The crop comes first, as left, right, top, bottom, and covers the whole picture; the frame's
// size follows.
vs_source source(int w, int h, uint32_t fmt = kRGB4) { return {0, w, 0, h, w, h, fmt, 0}; }

// IPU task starts (or verifies) on IPU 0 since the mark (one line each: the
// logged words).
struct IpuLog {
    std::string path;
    size_t mark = 0;
    IpuLog() {
        char p[4096];
        path = dev_log_path("soc_ipua", p, sizeof p);
        mark = ts::read_file(path).size();
    }
    // fmt 0: every start; else those whose input has that format.
    std::vector<std::vector<long>> starts(uint32_t fmt = 0, const char *code = "0x490002 ") {
        // Returns one vector of numbers for each matching line after the mark, reading the file
        // anew at each call, so a later call also sees later tasks.
        std::vector<std::vector<long>> out;
        std::istringstream in(ts::read_file(path).substr(mark));
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 matches only at the start of the line.
            if (line.rfind(code, 0) != 0) continue;
            // 9 is the length of the code with its space, as in "0x490002 "; another code passed
            // in must be equally long.
            std::istringstream w(line.substr(9));
            std::vector<long> v;
            for (long x; w >> x;) v.push_back(x);
            // Word 2 is the input format. In these tests it tells the two kinds of task apart:
            // RGB4 for drawing a surface, RGBP for clearing a buffer.
            if (!fmt || (v.size() > 2 && v[2] == long(fmt))) out.push_back(v);
        }
        return out;
    }
};
// Words of a logged task: input w h fmt cx cy cw ch paddr, output w h fmt rot cx cy cw ch paddr, result.
enum { IN_FMT = 2, IN_PADDR = 7, OUT_W = 8, OUT_FMT = 10, OUT_PADDR = 16, RESULT = 20 };

// Devices are named by fb_num in createVideoSurface (1, 2, 3) but lie in file order in the block,
// so device 1 is devices[0]. Only tv sets its own surface limit and close flag; the others run on
// the defaults.
struct Surfaces : vt::VssTest {
    void SetUp() override {
        // The base class has to go first, since it prepares the root that config writes into.
        vt::VssTest::SetUp();
        config("[lcd]\nfb_num=1\nformat=RGB4\n"
               "[tv]\nfb_num=2\nformat=RGBP\nvsmax=2\nclose=0\n"
               "[aux]\nfb_num=3\nformat=UYVY\n");
    }
    // A surface of a 64 x 64 source in win on device devid.
    VSHandle make(int devid, vs_window win) {
        vs_source src = source(64, 64);
        return createVideoSurface(devid, 0, &src, &win);
    }
    // The current state of frame buffer n, read afresh, so that values taken before and after a
    // call can be compared.
    screen_fb_info fb(int n) {
        screen_fb_info i{};
        EXPECT_EQ(screen_fb_get(n, &i), 0);
        return i;
    }
};

// clip is the part of win expected on the device, and in is the source crop that belongs to it.
struct ClipCase {
    const char *what;
    vs_source src;
    vs_window win;
    vs_rect clip;
    // The flags are a sum: 1 off the left, 2 right, 4 top, 8 bottom, 16 entirely off. Off right
    // and top is thus 6. State 1 is drawable, 2 hidden.
    int flags, state;
    ipu_crop in;
};

TEST_F(Surfaces, ClippingAndCrop) {
    // A cut is carried over to the source in proportion and rounded down to a multiple of 8. In
    // the third row the window is 1300 wide and 120 of it lie past 1280: 640 x 120 / 1300 is 59,
    // rounded to 56, which leaves 584. At the top 10 of 310 give 15, rounded to 8, which leaves
    // 472. With a quarter turn a cut on the left or right shortens the source's height instead.
    const ClipCase cases[] = {
        {"a quarter off on the left", source(640, 480), {-100, 300, 96, 400, 0}, {0, 296, 96, 400}, 1, 1,
         {160, 0, 480, 480}},
        {"quarter turn, off on the left", source(640, 480), {-160, 480, 0, 640, 4}, {0, 480, 0, 640}, 1, 1,
         {0, 0, 640, 360}},
        {"off on the right and the top", source(640, 480), {100, 1400, -10, 300, 0}, {104, 1280, 0, 296}, 6, 1,
         {0, 8, 584, 472}},
        {"inside, edges to multiples of 8", source(640, 480), {3, 67, 5, 99, 0}, {8, 64, 8, 96}, 0, 1,
         {0, 0, 640, 480}},
        {"half turn off right and bottom: crop moves by both", source(640, 480), {800, 1440, 400, 880, 3},
         {800, 1280, 400, 800}, 10, 1, {160, 80, 480, 400}},
        {"code 7 off left and top", source(640, 480), {-80, 400, -64, 576, 7}, {0, 400, 0, 576}, 5, 1,
         {0, 80, 576, 400}},
        {"source crop rounded to 8", {3, 637, 9, 471, 640, 480, kRGB4, 0}, {0, 640, 0, 480, 0}, {0, 640, 0, 480}, 0, 1,
         {8, 16, 624, 448}},
        {"entirely off the device", source(640, 480), {1300, 1500, 0, 100, 0}, {1300, 1500, 0, 100}, 16, 2, {0, 0, 0, 0}},
        {"under 16 pixels", source(640, 480), {0, 8, 0, 100, 0}, {0, 8, 0, 96}, 0, 2, {0, 0, 640, 480}},
        {"a reversed crop compares as large", {640, 0, 0, 480, 640, 480, kRGB4, 0}, {0, 640, 0, 480, 0},
         {0, 640, 0, 480}, 0, 1, {640, 0, uint32_t(-640), 480}},
    };
    for (const ClipCase &c : cases) {
        SCOPED_TRACE(c.what);
        // createVideoSurface takes non-const pointers, so the constant rows are copied first.
        vs_source src = c.src;
        vs_window win = c.win;
        VSHandle h = createVideoSurface(1, 0, &src, &win);
        ASSERT_NE(h, nullptr);
        const vss_slot *s = slot(h);
        // Left and top edges round up to a multiple of 8, right and bottom down, so the clip stays
        // inside the window: 3..67 becomes 8..64.
        EXPECT_EQ(s->clip.left, c.clip.left);
        EXPECT_EQ(s->clip.right, c.clip.right);
        EXPECT_EQ(s->clip.top, c.clip.top);
        EXPECT_EQ(s->clip.bottom, c.clip.bottom);
        EXPECT_EQ(s->clip_flags, c.flags);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->win.left, c.win.left) << "the requested window is kept";
        // A window entirely off the device keeps its unrounded edges as clip, and its row gives no
        // crop to compare.
        if (c.flags != 16) {
            const ipu_task &t = s->task;
            EXPECT_EQ(t.input.crop.x, c.in.x);
            EXPECT_EQ(t.input.crop.y, c.in.y);
            EXPECT_EQ(t.input.crop.w, c.in.w);
            EXPECT_EQ(t.input.crop.h, c.in.h);
            EXPECT_EQ(t.input.width, uint32_t(c.src.width));
            EXPECT_EQ(t.input.format, kRGB4);
            EXPECT_EQ(t.output.format, kRGB4);
            // The output is the whole device buffer; the clip is placed in it through the output
            // crop.
            EXPECT_EQ(t.output.width, 1280u);
            EXPECT_EQ(t.output.height, 800u);
            EXPECT_EQ(t.output.crop.x, uint32_t(c.clip.left));
            EXPECT_EQ(t.output.crop.y, uint32_t(c.clip.top));
            EXPECT_EQ(t.output.crop.w, uint32_t(c.clip.right - c.clip.left));
            EXPECT_EQ(t.output.crop.h, uint32_t(c.clip.bottom - c.clip.top));
            EXPECT_EQ(t.output.rotate, c.win.rotation);
        }
        destroyVideoSurface(h);
        // The slot lies in the shared block and not in memory owned by the handle, so it can still
        // be read after the destroy.
        EXPECT_EQ(s->state, VS_STATE_FREE);
    }
}

// A source frame whose pixels tell where they come from: red 4 x column,
// green 4 x row (RGB4).
struct GradientFrame {
    mm_hwbuffer *buf = nullptr;
    vs_frame f{0};
    GradientFrame(int w, int h) {
        void *va = nullptr;
        buf = mm_new_hw_buffer(w * h * 4, &f.paddr, &va);
        EXPECT_NE(buf, nullptr);
        auto *p = static_cast<uint8_t *>(va);
        for (int y = 0; p && y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t *q = p + 4 * (y * w + x);
                // Blue is a constant 100, which tells a drawn pixel from the black background even
                // at column 0, row 0. A channel holds 4 x 63 = 252 at most, so the frame may be at
                // most 64 pixels wide and high before values repeat.
                q[0] = 100, q[1] = uint8_t(4 * y), q[2] = uint8_t(4 * x), q[3] = 0;
            }
    }
    ~GradientFrame() { mm_free_hw_buffer(buf); }
};

// Takes a picture of the frame buffer at construction and frees it at the end of the scope, so two
// of them can hold the screen before and after a change.
struct Capture {
    screen_image img{};
    explicit Capture(int fb) { EXPECT_EQ(screen_capture(fb, &img), 0); }
    ~Capture() { screen_image_free(&img); }
    // Three bytes a pixel in the order R, G, B, without a range check; the caller keeps x and y on
    // the screen.
    const uint8_t *at(int x, int y) const { return img.rgb + (size_t(y) * img.width + size_t(x)) * 3; }
};

// Each rotation code, the 1:1 window cut by 16 on one edge in turn: what
// shows is what the same window shows once moved fully onto the device.
TEST_F(Surfaces, ClippedWindowShowsTheSamePixelsForEveryRotation) {
    GradientFrame frame(64, 48);
    vs_source src = source(64, 48);
    vs_window first = {0, 64, 0, 48, 0};
    VSHandle h = createVideoSurface(1, 0, &src, &first);
    ASSERT_NE(h, nullptr);
    // One render is enough: the slot records the frame, and each window change below draws it
    // again.
    ASSERT_EQ(render2VideoSurface(h, &frame.f), 0);
    auto show = [&](vs_window w) {
        vs_config_param p = {int(sizeof w), &w};
        EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &p), 0);
    };
    // 16 is a multiple of 8, as are the positions below, so rounding moves no edge and the 1:1
    // scale is kept.
    const int cut = 16;
    for (int code = 0; code < 8; ++code) {
        const int ww = code < 4 ? 64 : 48, wh = code < 4 ? 48 : 64;  // a quarter turn swaps them
        // Off the left, right, top and bottom edge; dx, dy move it back on.
        struct Edge {
            const char *name;
            int left, top, dx, dy;
        };
        // For code 0 the right edge gives a window of 1232..1296, which is 16 past the device; dx
        // = -16 moves it to 1216..1280, just inside.
        const Edge edges[] = {{"left", -cut, 200, cut, 0},
                              {"right", 1280 - ww + cut, 200, -cut, 0},
                              {"top", 200, -cut, 0, cut},
                              {"bottom", 200, 800 - wh + cut, 0, -cut}};
        for (const Edge &e : edges) {
            SCOPED_TRACE(std::string("code ") + std::to_string(code) + ", off the " + e.name);
            show({e.left, e.left + ww, e.top, e.top + wh, code});
            ASSERT_EQ(slot(h)->state, VS_STATE_DRAWABLE);
            Capture clipped(1);
            show({e.left + e.dx, e.left + e.dx + ww, e.top + e.dy, e.top + e.dy + wh, code});
            Capture whole(1);
            // Has to be read after the second show, when the clip is the full window.
            const vs_rect c = slot(h)->clip;  // the moved window
            size_t wrong = 0;
            for (int y = c.top; y < c.bottom; ++y)
                for (int x = c.left; x < c.right; ++x) {
                    const int sx = x - e.dx, sy = y - e.dy;  // where it showed while cut
                    // These are the pixels that were cut off. With the left edge, x = 0..15 maps
                    // to -16..-1, which the first picture doesn't have.
                    if (sx < 0 || sx >= 1280 || sy < 0 || sy >= 800) continue;
                    const uint8_t *a = clipped.at(sx, sy), *b = whole.at(x, y);
                    // Each channel may differ by 2, so small rounding differences between the two
                    // drawings don't count.
                    if (abs(a[0] - b[0]) > 2 || abs(a[1] - b[1]) > 2 || abs(a[2] - b[2]) > 2) ++wrong;
                }
            EXPECT_EQ(wrong, 0u);
            // Two black screens would also compare equal; the constant blue proves that the frame
            // was drawn.
            EXPECT_EQ(whole.at(c.left, c.top)[2], 100) << "the window is drawn";
        }
    }
    destroyVideoSurface(h);
}

TEST_F(Surfaces, ConsoleTexts) {
    vs_source src = source(640, 480);
    vs_window win = {-100, 300, 96, 400, 0}, small = {0, 64, 0, 64, 0};
    // Output is captured in two parts, so that the set-up of the first surface can be checked
    // apart from what later calls print.
    testing::internal::CaptureStdout();
    VSHandle a = createVideoSurface(1, 0, &src, &win);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(a, nullptr);
    for (const char *line : {"_getVideoDeviceInfo\n", "\033[1;34mMAX resolution 1280x800\n\033[0m", "_initVideoDevice\n",
                             "_getDevicefd\n", "_openDevice\n", "_setDeviceConfig\n",
                             "\033[1;34mVS0 created. in fmt[RGB4] win(0,0-640,480:640x480) out "
                             "win(-100,96-300,400:400x304)\n\033[0m"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
    EXPECT_EQ(out.find("_clearBackground"), std::string::npos) << "an RGB device is not cleared at set-up";
    testing::internal::CaptureStdout();
    // The number in "VS1 created" is the slot index. b gets slot 1 on the device that is already
    // open, and yuv gets slot 2 on device 3, which has to be opened.
    VSHandle b = make(1, small), yuv = make(3, small);
    vs_config_param p = {int(sizeof small), &small};
    EXPECT_EQ(configVideoSurface(a, VS_CONFIG_WINDOW, &p), 0);
    int mode = 2;
    vs_config_param dp = {4, &mode};
    EXPECT_EQ(configVideoSurface(a, VS_CONFIG_DEINTERLACE, &dp), 0);
    destroyVideoSurface(a);
    // Destroying a freed slot 0, and the lowest free slot is taken again. b still keeps device 1
    // open, so this create prints no further "_openDevice".
    VSHandle again = make(1, small);  // slot 0 once more
    // Destroys what is left with force=1, where destroyVideoSurface reports force=0; the texts
    // below tell the two apart.
    video_surface_destroy();
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(b && yuv && again);
    size_t opens = 0;
    // Searches on from one past the last hit until find returns npos.
    for (size_t at = out.find("_openDevice\n"); at != std::string::npos; at = out.find("_openDevice\n", at + 1)) ++opens;
    EXPECT_EQ(opens, 1u) << "only the first surface of a device opens it";
    for (const char *line : {"\033[1;34mVS1 created. in fmt[RGB4] win(0,0-64,64:64x64) out win(0,0-64,64:64x64)\n\033[0m",
                             "\033[1;34mVS2 created.", "_clearBackground\n",
                             "\033[1;34mreconfig win from (-100,96-300,400:400x304) to (0,0-64,64:64x64)\n\033[0m",
                             "\033[1;34mset deinterlace mode 2\n\033[0m", "\033[1;34mVS0 destroyed, force=0!\n\033[0m",
                             "\033[1;34mVS0 destroyed, force=1!\n\033[0m",
                             "\033[1;34mVS2 destroyed, force=1!\n\033[0m", "\033[1;34mVS1 destroyed, force=1!\n\033[0m"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
}

TEST_F(Surfaces, ModeFileThatCannotBeWritten) {
    config("[hdmi]\nfb_num=2\nformat=RGB4\nmode0=U:640x480p-60\n");
    const std::string mode = root.path + "/fs/sys/class/graphics/fb2/mode";
    // A directory in the place of the file makes opening it for writing fail even for root, whom
    // permission bits would not stop.
    unlink(mode.c_str());
    ASSERT_EQ(mkdir(mode.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    VSHandle h = make(2, {0, 64, 0, 64, 0});
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(h, nullptr) << "the mode is not needed to go on";
    EXPECT_NE(out.find("\033[1;31mNo /sys/class/graphics/fb1/mode device to open\n\033[0m"), std::string::npos) << out;
    destroyVideoSurface(h);
}

TEST_F(Surfaces, BlockThatCannotBeReached) {
    const std::string lock = root.path + "/fs/nsem/vss_lock", shm = root.path + "/fs/shmem/vss_shmem";
    // The results are not checked, because the directories may exist already.
    mkdir((root.path + "/fs/nsem").c_str(), 0755);
    mkdir((root.path + "/fs/shmem").c_str(), 0755);
    // A directory under the semaphore's name makes opening it fail, so both calls have to give up
    // before they reach the shared memory.
    ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
    vs_source src = source(64, 64);
    vs_window win = {0, 64, 0, 64, 0};
    VideoDeviceDesc d;
    testing::internal::CaptureStdout();
    EXPECT_EQ(createVideoSurface(1, 0, &src, &win), nullptr);
    EXPECT_EQ(queryVideoDevice(0, &d), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\033[1;31m_getAndLockVSLock: can not get lock /nsem/vss_lock!\n\033[0m"
                       "\033[1;31mCan not create/open ipc semphone!\n\033[0m"),
              std::string::npos)
        << out;
    // The lock has to work again for the second half, or the calls would stop there and not reach
    // the blocked shared memory.
    ASSERT_EQ(rmdir(lock.c_str()), 0);
    ASSERT_EQ(mkdir(shm.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(createVideoSurface(1, 0, &src, &win), nullptr);
    EXPECT_EQ(queryVideoDevice(0, &d), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\033[1;31m_getVSControl: can not get share memory /shmem/vss_shmem!\n\033[0m"
                       "\033[1;31mCan not create/open ipc sharememory!\n\033[0m"),
              std::string::npos)
        << out;
    // The semaphore is taken before the block is mapped. If the failure path kept it, the next
    // user would wait for a count that nobody gives back.
    EXPECT_EQ(sem_value(), 1) << "posted after the failed mapping";
    ASSERT_EQ(rmdir(shm.c_str()), 0);
    EXPECT_EQ(queryVideoDevice(0, &d), 0) << "the next user starts again";
}

// Windows and crops at the ends of the 32-bit range: no overflow, and the
// texts print the 32-bit differences.
TEST_F(Surfaces, WindowsAndCropsAtTheEndsOfTheRange) {
    vs_source src = source(640, 480);
    // The width is INT32_MAX - INT32_MIN = 4294967295, which as a 32-bit value prints as -1.
    vs_window huge = {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, 4};
    testing::internal::CaptureStdout();
    VSHandle h = createVideoSurface(1, 0, &src, &huge);
    vs_window back = {0, 64, 0, 64, 0};
    vs_config_param p = {int(sizeof back), &back};
    // Going to a small window and back makes the huge one pass through the reconfiguration as well
    // as the create.
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &p), 0);
    p.data = &huge;
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &p), 0);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(out.find("out win(-2147483648,-2147483648-2147483647,2147483647:-1x-1)"), std::string::npos) << out;
    EXPECT_NE(out.find("to (-2147483648,-2147483648-2147483647,2147483647:-1x-1)"), std::string::npos) << out;
    // 1 + 2 + 4 + 8: the window reaches past all four edges.
    EXPECT_EQ(slot(h)->clip_flags, 15);
    EXPECT_EQ(slot(h)->clip.right, 1280);
    EXPECT_EQ(slot(h)->state, VS_STATE_HIDDEN) << "half of each side cut: under 16 source pixels left";
    destroyVideoSurface(h);

    // A crop spanning the range: the clip amounts stay within their extent.
    vs_source wide = {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, 640, 480, kRGB4, 0};
    // Half of this window, 640 of 1280, lies off the left, so half of the crop's width has to go.
    vs_window left = {-640, 640, 0, 480, 0};
    testing::internal::CaptureStdout();
    h = createVideoSurface(1, 0, &wide, &left);
    out = testing::internal::GetCapturedStdout();
    ASSERT_NE(h, nullptr);
    // INT32_MAX rounds down to 2147483640, while INT32_MIN is already a multiple of 8. The width
    // is 4294967288, printed as -8.
    EXPECT_NE(out.find("win(-2147483648,-2147483648-2147483640,2147483640:-8x-8)"), std::string::npos) << out;
    // Half of 4294967288 is 2147483644, rounded down to 2147483640. Added to INT32_MIN this gives
    // -8, and 2147483648 (0x80000000) is left as width.
    EXPECT_EQ(slot(h)->task.input.crop.x, uint32_t(-8)) << "the crop loses half its width on the left";
    EXPECT_EQ(slot(h)->task.input.crop.w, 0x80000000u);
    destroyVideoSurface(h);

    // Crops whose rounding up to 8 leaves the range.
    const vs_source refused[] = {{INT32_MAX - 3, INT32_MAX, 0, 480, 640, 480, kRGB4, 0},
                                 {0, 640, INT32_MAX - 6, INT32_MAX, 640, 480, kRGB4, 0}};
    // INT32_MAX - 3 and INT32_MAX - 6 would both round up to 2147483648, one more than a 32-bit
    // int holds.
    for (const vs_source &r : refused) {
        vs_source c = r;
        testing::internal::CaptureStdout();
        EXPECT_EQ(createVideoSurface(1, 0, &c, &back), nullptr) << r.crop_left << "," << r.crop_top;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("source fmt error"), std::string::npos);
    }
}

TEST_F(Surfaces, BadArgumentsAreRefused) {
    vs_source src = source(640, 480);
    vs_window win = {0, 640, 0, 480, 0};
    // A width of 636 is not a multiple of 8.
    vs_source odd = source(636, 480);
    // Rotation codes run from 0 to 7, so 8 is the first one refused.
    vs_window spin = {0, 640, 0, 480, 8};
    testing::internal::CaptureStdout();
    EXPECT_EQ(createVideoSurface(1, 0, nullptr, &win), nullptr);
    EXPECT_EQ(createVideoSurface(1, 0, &odd, &win), nullptr);
    EXPECT_EQ(createVideoSurface(1, 0, &src, nullptr), nullptr);
    EXPECT_EQ(createVideoSurface(1, 0, &src, &spin), nullptr);
    EXPECT_EQ(createVideoSurface(0, 0, &src, &win), nullptr);
    EXPECT_EQ(createVideoSurface(-1, 0, &src, &win), nullptr) << "-1 marks unused records";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("source fmt error"), std::string::npos);
    EXPECT_NE(out.find("createVideoSurface: parameters error!"), std::string::npos);
    EXPECT_NE(out.find("Can not find dev id 0!"), std::string::npos);
    EXPECT_NE(out.find("Can not find dev id -1!"), std::string::npos);

    // A device without a size cannot be set up.
    VideoDeviceDesc d;
    ASSERT_EQ(queryVideoDevice(0, &d), 0);
    // Written straight into the shared block, so that the next create finds a device without a
    // width. It has to be put back below, or the rest of the test could not create a surface.
    map_block()->devices[0].width = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(createVideoSurface(1, 0, &src, &win), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("createVideoSurface: error config!"), std::string::npos);
    map_block()->devices[0].width = 1280;

    VSHandle h = createVideoSurface(1, 0, &src, &win);
    ASSERT_NE(h, nullptr);
    // The size is checked against the command: 4 bytes can't hold a window. The next parameter has
    // the full 20 bytes but no data.
    vs_config_param short_param = {4, &win};
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &short_param), VS_ERR_PARAM);
    vs_config_param none = {20, nullptr};
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &none), VS_ERR_PARAM);
    vs_config_param unknown = {0, nullptr};
    // An unknown command is ignored and reported as success, whereas a null handle is an error
    // even for a command that needs no data.
    EXPECT_EQ(configVideoSurface(h, 99, &unknown), 0);
    EXPECT_EQ(configVideoSurface(nullptr, VS_CONFIG_LAYER, &unknown), VS_ERR_PARAM);
    EXPECT_EQ(render2VideoSurface(h, nullptr), VS_ERR_PARAM);
    int local = 0;
    EXPECT_EQ(render2VideoSurface(&local, nullptr), VS_ERR_PARAM) << "not a surface";
    // Five words are stored as given, and a sixth, the pixel format, is added by the call. The
    // last argument must be 0 here; 1 is refused.
    uint32_t desc[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(updateSubFrame2VideoSurface(h, desc, 1), VS_ERR_PARAM);
    EXPECT_EQ(updateSubFrame2VideoSurface(h, desc, 0), 0);
    EXPECT_EQ(slot(h)->subframe[4], 5u);
    EXPECT_EQ(slot(h)->subframe[5], IPU_PIX_ABGR);
    EXPECT_EQ(slot(h)->subframe_on, 1);
    EXPECT_EQ(slot(h)->update, 0);
    vs_config_param wp = {int(sizeof win), &win};
    // The same window change is made twice, with and without the subframe: update stays 0 while
    // one is attached and becomes 1 once a null descriptor has detached it.
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &wp), 0);
    EXPECT_EQ(slot(h)->update, 0) << "a subframe is attached";
    EXPECT_EQ(updateSubFrame2VideoSurface(h, nullptr, 0), 0);
    EXPECT_EQ(slot(h)->subframe_on, 0);
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &wp), 0);
    EXPECT_EQ(slot(h)->update, 1);
    int deint = 3;
    vs_config_param dp = {4, &deint};
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_DEINTERLACE, &dp), 0);
    // The mode is split in two: a switch that turns deinterlacing on, and the motion setting that
    // carries the number.
    EXPECT_EQ(slot(h)->task.input.deinterlace, 1);
    EXPECT_EQ(slot(h)->task.input.motion, 3);
    destroyVideoSurface(h);
    destroyVideoSurface(h);  // a second destroy does nothing
    EXPECT_EQ(map_block()->devices[0].vs_count, 0);
}

// Three limits meet here: four surfaces on a device by default, two on tv through vsmax, and eight
// in total. 4 + 2 + 2 fill the slots, and the refused creates in between must not use one up.
TEST_F(Surfaces, NinthSurfaceAndFifthOnADevice) {
    const vs_window win = {0, 64, 0, 64, 0};
    std::vector<VSHandle> made;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) made.push_back(make(1, win));
    VSHandle fifth = make(1, win);
    for (int i = 0; i < 2; ++i) made.push_back(make(2, win));
    VSHandle third_on_tv = make(2, win);
    for (int i = 0; i < 2; ++i) made.push_back(make(3, win));
    VSHandle ninth = make(3, win);
    std::string out = testing::internal::GetCapturedStdout();
    for (VSHandle h : made) EXPECT_NE(h, nullptr);
    EXPECT_EQ(fifth, nullptr);
    EXPECT_EQ(third_on_tv, nullptr) << "vsmax 2";
    EXPECT_EQ(ninth, nullptr);
    EXPECT_NE(out.find("createVideoSurface: max surfaces on device support on device1 exceeded!"),
              std::string::npos);
    EXPECT_NE(out.find("createVideoSurface: max surfaces on device support on device2 exceeded!"),
              std::string::npos);
    EXPECT_NE(out.find("createVideoSurface: max surface support exceeded!"), std::string::npos);
    vss_block *b = map_block();
    EXPECT_EQ(b->devices[0].vs_count, 4);
    // Stacked in creation order: slots 1..4 on the first device.
    EXPECT_EQ(b->devices[0].head, 1);
    // head and next hold slot ids, which count from 1, so slots[0] has id 1; 0 ends the list. The
    // list runs from the bottom surface to the top one.
    EXPECT_EQ(b->slots[0].next, 2);
    EXPECT_EQ(b->slots[3].next, 0);
    // Raising the bottom one puts it on top.
    vs_config_param none = {0, nullptr};
    // 1, 2, 3, 4 becomes 2, 3, 4, 1: the head moves on to 2, the old top 4 links to 1, and 1
    // becomes the end.
    EXPECT_EQ(configVideoSurface(made[0], VS_CONFIG_LAYER, &none), 0);
    EXPECT_EQ(b->devices[0].head, 2);
    EXPECT_EQ(b->slots[3].next, 1);
    EXPECT_EQ(b->slots[0].next, 0);
    // So does a window change: 2, 3, 4, 1 becomes 3, 4, 1, 2.
    vs_window moved = {64, 128, 0, 64, 0};
    vs_config_param p = {int(sizeof moved), &moved};
    EXPECT_EQ(configVideoSurface(made[1], VS_CONFIG_WINDOW, &p), 0);
    EXPECT_EQ(b->devices[0].head, 3);
    EXPECT_EQ(b->slots[0].next, 2);
    EXPECT_EQ(b->slots[1].next, 0);
    video_surface_destroy();
    for (const vss_slot &s : b->slots) EXPECT_EQ(s.state, VS_STATE_FREE);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(b->devices[d].vs_count, 0);
        EXPECT_EQ(b->devices[d].head, 0);
        EXPECT_EQ(b->devices[d].opened, 0);
    }
    // A count of 1 means the lock is free: the calls above, refused ones included, gave back what
    // they took.
    EXPECT_EQ(sem_value(), 1);
}

TEST_F(Surfaces, HiddenWhileOffTheDeviceAndBack) {
    Frame frame(64, 64, 255, 0, 0);
    // The window ends at -100, left of the device. Creating it still succeeds, and the surface
    // waits hidden.
    VSHandle h = make(1, {-500, -100, 0, 64, 0});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(slot(h)->state, VS_STATE_HIDDEN);
    IpuLog log;
    // The render returns 0 and records the frame although nothing is drawn; the window change
    // below relies on that record.
    EXPECT_EQ(render2VideoSurface(h, &frame.f), 0);
    EXPECT_TRUE(log.starts().empty()) << "a hidden surface is never drawn";
    vs_window on = {0, 64, 0, 64, 0};
    vs_config_param p = {int(sizeof on), &on};
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &p), 0);
    EXPECT_EQ(slot(h)->state, VS_STATE_DRAWABLE);
    EXPECT_EQ(slot(h)->clip_flags, 0);
    // The input format separates the two tasks of one drawing: RGBP clears the buffer, RGB4 draws
    // the surface.
    EXPECT_EQ(log.starts(kRGB4).size(), 1u) << "the window change draws the recorded frame";
    EXPECT_EQ(log.starts(kRGBP).size(), 1u) << "into a cleared buffer";
    EXPECT_EQ(render2VideoSurface(h, &frame.f), 0);
    EXPECT_EQ(log.starts(kRGB4).size(), 2u);
    EXPECT_EQ(log.starts(kRGBP).size(), 2u) << "each buffer is cleared before its first drawing";
    EXPECT_EQ(render2VideoSurface(h, &frame.f), 0);
    EXPECT_EQ(render2VideoSurface(h, &frame.f), 0);
    EXPECT_EQ(log.starts(kRGB4).size(), 4u);
    // Four drawings over three buffers: the fourth comes back to the first buffer, which was
    // cleared already, so the clears stop at 3.
    EXPECT_EQ(log.starts(kRGBP).size(), 3u) << "and only then";
    // On the device, but with 8 pixels under the minimum width of 16, so it is hidden again.
    vs_window tiny = {0, 8, 0, 64, 0};
    p.data = &tiny;
    EXPECT_EQ(configVideoSurface(h, VS_CONFIG_WINDOW, &p), 0);
    EXPECT_EQ(slot(h)->state, VS_STATE_HIDDEN);
    destroyVideoSurface(h);
}

TEST_F(Surfaces, RendersPanThroughTheThreeBuffers) {
    Frame frame(64, 64, 0, 255, 0);
    VSHandle h = make(1, {0, 64, 0, 64, 0});
    ASSERT_NE(h, nullptr);
    screen_fb_info i = fb(1);
    EXPECT_EQ(i.format, kRGB4);
    // The virtual height holds three screens of 800 lines, one for each buffer; a yoffset of 0,
    // 800 or 1600 selects the one shown.
    EXPECT_EQ(i.yres_virtual, 3 * 800u);
    EXPECT_EQ(i.blank, 0);
    const vss_device &dev = map_block()->devices[0];
    // One buffer takes 800 lines of 1280 pixels with 4 bytes, 4096000 bytes, and the three lie one
    // after another.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(dev.buf_paddr[k], i.mem_addr + uint32_t(k) * 800 * 1280 * 4);
    IpuLog log;
    const uint32_t want[] = {0, 800, 1600, 0};
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(render2VideoSurface(h, &frame.f), 0);
        EXPECT_EQ(fb(1).yoffset, want[k]) << "render " << k;
    }
    auto s = log.starts();
    // No format filter here: four renders give exactly four tasks, so no clearing is mixed in.
    ASSERT_EQ(s.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        // The task has to write into the buffer that the render then shows; render 3 is back at
        // buffer 0.
        EXPECT_EQ(s[size_t(k)][OUT_PADDR], long(dev.buf_paddr[k % 3])) << "render " << k;
        EXPECT_EQ(s[size_t(k)][RESULT], 0);
    }
    // The next buffer carries over a close and a new open.
    destroyVideoSurface(h);
    h = make(1, {0, 64, 0, 64, 0});
    ASSERT_EQ(render2VideoSurface(h, &frame.f), 0);
    EXPECT_EQ(fb(1).yoffset, 800u);
    destroyVideoSurface(h);
}

TEST_F(Surfaces, SolidSourceLandsInsideTheClippedWindow) {
    Frame frame(64, 64, 255, 0, 0);
    VSHandle h = make(1, {-40, 200, 60, 300, 0});  // clipped to 0..200, 64..296
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(render2VideoSurface(h, &frame.f), 0);
    screen_image img{};
    ASSERT_EQ(screen_capture(1, &img), 0);
    ASSERT_EQ(img.width, 1280u);
    // Within the scaler's rounding of a solid colour.
    auto is = [&](uint32_t x, uint32_t y, int r, int g, int b) {
        // Three bytes a pixel; a channel may be off by 4.
        const uint8_t *p = img.rgb + (size_t(y) * img.width + x) * 3;
        return abs(p[0] - r) <= 4 && abs(p[1] - g) <= 4 && abs(p[2] - b) <= 4;
    };
    // The four corners and the middle of the clip. Its right and bottom edges are exclusive, so
    // 199 and 295 are the last pixels inside.
    for (auto [x, y] : {std::pair{0u, 64u}, {199u, 64u}, {0u, 295u}, {199u, 295u}, {100u, 180u}})
        EXPECT_TRUE(is(x, y, 255, 0, 0)) << x << "," << y;
    // The first three points lie one pixel outside the clip, where an edge off by one would show;
    // the others are far from it.
    for (auto [x, y] : {std::pair{200u, 64u}, {0u, 63u}, {0u, 296u}, {640u, 400u}, {1279u, 799u}})
        EXPECT_TRUE(is(x, y, 0, 0, 0)) << x << "," << y;
    screen_image_free(&img);
    destroyVideoSurface(h);
}

// Starts of the surface whose source frame is at paddr.
size_t starts_of(IpuLog &log, uint32_t paddr) {
    // The source address identifies the surface, as each one in the test shows its own frame. The
    // RGB4 filter leaves out the clearing tasks.
    size_t n = 0;
    for (auto &v : log.starts(kRGB4))
        if (v[IN_PADDR] == long(paddr)) ++n;
    return n;
}

TEST_F(Surfaces, SurfacesDrawnAgainOnlyWhereTheDrawingChanged) {
    Frame fa(64, 64, 255, 0, 0), fb_(64, 64, 0, 255, 0), fc(64, 64, 0, 0, 255);
    // over covers 32..96 in both directions and overlaps a, which ends at 64; apart starts at 128
    // and touches neither.
    VSHandle a = make(1, {0, 64, 0, 64, 0}), apart = make(1, {128, 192, 0, 64, 0}),
             over = make(1, {32, 96, 32, 96, 0});
    ASSERT_TRUE(a && apart && over);
    IpuLog first;
    ASSERT_EQ(render2VideoSurface(apart, &fb_.f), 0);
    // This code selects the verify lines in place of the starts. Three surfaces exist, but one has
    // a frame at this point, so one task is verified.
    EXPECT_EQ(first.starts(kRGB4, "0x490001 ").size(), 1u) << "surfaces without a frame are not drawn";
    ASSERT_EQ(render2VideoSurface(over, &fc.f), 0);
    // Three renders: every surface then holds its frame in all three buffers.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(render2VideoSurface(a, &fa.f), 0);
    IpuLog log;
    ASSERT_EQ(render2VideoSurface(a, &fa.f), 0);
    EXPECT_EQ(starts_of(log, fa.f.paddr), 1u) << "its new frame";
    EXPECT_EQ(starts_of(log, fb_.f.paddr), 0u) << "apart from what was drawn";
    EXPECT_EQ(starts_of(log, fc.f.paddr), 1u) << "over what was drawn";

    // A destroy draws what is left into the next buffer and shows it.
    IpuLog after;
    // Has to be read before the destroy, since the expected offsets are counted from it: 800 lines
    // further, wrapping from 1600 to 0 at 2400.
    const uint32_t shown = fb(1).yoffset;
    destroyVideoSurface(over);
    EXPECT_EQ(after.starts(kRGBP).size(), 1u) << "into a cleared buffer";
    EXPECT_EQ(starts_of(after, fa.f.paddr), 1u);
    EXPECT_EQ(starts_of(after, fb_.f.paddr), 1u);
    EXPECT_EQ(starts_of(after, fc.f.paddr), 0u);
    EXPECT_EQ(fb(1).yoffset, (shown + 800) % 2400);

    // Raising a surface draws the device again; raising the top one does not.
    vs_config_param none = {0, nullptr};
    IpuLog raised;
    // With over gone the order is a, apart. Raising apart changes nothing, raising a draws once,
    // and raising a again changes nothing, so the three calls give one drawing and one buffer
    // step.
    EXPECT_EQ(configVideoSurface(apart, VS_CONFIG_LAYER, &none), 0);
    EXPECT_EQ(configVideoSurface(a, VS_CONFIG_LAYER, &none), 0);
    EXPECT_EQ(configVideoSurface(a, VS_CONFIG_LAYER, &none), 0);
    EXPECT_EQ(starts_of(raised, fa.f.paddr), 1u);
    EXPECT_EQ(starts_of(raised, fb_.f.paddr), 1u);
    EXPECT_EQ(fb(1).yoffset, (shown + 1600) % 2400);
    video_surface_destroy();
}

TEST_F(Surfaces, TaskTheIpuCutsIsStarted) {
    Frame frame(64, 64, 255, 0, 0);
    vs_source src = {0, 80, 0, 88, 64, 64, kRGB4, 0};  // a crop larger than the frame
    vs_window win = {0, 64, 0, 64, 0};
    VSHandle h = createVideoSurface(1, 0, &src, &win);
    ASSERT_NE(h, nullptr);
    IpuLog log;
    ASSERT_EQ(render2VideoSurface(h, &frame.f), 0);
    auto s = log.starts(kRGB4);
    ASSERT_EQ(s.size(), 1u);
    // Words 5 and 6 are the width and height of the input crop. They go 80, 72, 64 and 88, 80, 72,
    // 64 until the crop fits the 64 x 64 frame.
    EXPECT_EQ(s[0][5], 64) << "width cut by 8 twice";
    EXPECT_EQ(s[0][6], 64) << "height cut by 8 three times";
    EXPECT_EQ(s[0][RESULT], 0);
    destroyVideoSurface(h);
}

TEST_F(Surfaces, BusyDeviceSkipsTheFrame) {
    Frame frame(64, 64, 0, 0, 255);
    VSHandle h = make(1, {0, 64, 0, 64, 0});
    ASSERT_NE(h, nullptr);
    {
        ts::Child peer = ts::spawn({ts::bin("vss_peer"), "hold", "1", "3000"});
        // Waiting for the text makes sure that the other process holds the device before the
        // render is tried; otherwise the render could get in first.
        ASSERT_TRUE(peer.wait_output("holding", 5000)) << peer.output();
        IpuLog log;
        // The render doesn't wait for the device: it reports busy and starts no task, but still
        // records the frame.
        EXPECT_EQ(render2VideoSurface(h, &frame.f), VS_RENDER_BUSY);
        EXPECT_TRUE(log.starts().empty());
        EXPECT_EQ(slot(h)->src_paddr, frame.f.paddr) << "the frame shows with the next drawing";
        // A killed process can't post the semaphore, so its count stays taken until the test gives
        // it back below.
        peer.kill_now();
    }
    // The flag alone (its holder gone without clearing it): the semaphore is
    // free, so the frame is drawn.
    vss_block *b = map_block();
    // Sets the flag by hand, to show that the semaphore decides and a leftover flag doesn't block
    // drawing.
    b->devices[0].drawing = 1;
    sem_t *s = dev_sem_open("/nsem/vss_lock", 0);
    sem_post(s);  // the killed holder's count
    IpuLog log;
    EXPECT_EQ(render2VideoSurface(h, &frame.f), 0);
    EXPECT_EQ(log.starts().size(), 1u);
    EXPECT_EQ(b->devices[0].drawing, 0);
    // Exactly 1: the render took the lock and gave it back once, on top of the count restored
    // above.
    EXPECT_EQ(sem_value(), 1);
    destroyVideoSurface(h);
}

TEST_F(Surfaces, LastDestroyRestoresTheScreenAndPowersDown) {
    // Taken before any surface exists, as the state that the last destroy has to bring back.
    screen_fb_info before1 = fb(1), before2 = fb(2);
    const vs_window win = {0, 64, 0, 64, 0};
    VSHandle a = make(1, win), b = make(1, win), tv = make(2, win);
    ASSERT_TRUE(a && b && tv);
    EXPECT_EQ(fb(1).bits_per_pixel, 32u);
    EXPECT_EQ(fb(2).format, kRGBP);
    EXPECT_EQ(fb(2).blank, 0);
    destroyVideoSurface(a);
    // The device keeps its video format while b is on it; the restore belongs to the last surface.
    EXPECT_EQ(fb(1).format, kRGB4) << "one surface is left";
    destroyVideoSurface(b);
    screen_fb_info after1 = fb(1);
    EXPECT_EQ(after1.format, before1.format);
    EXPECT_EQ(after1.bits_per_pixel, before1.bits_per_pixel);
    EXPECT_EQ(after1.yres_virtual, before1.yres_virtual);
    // lcd has no close entry in the configuration and so powers down by default, while tv sets
    // close=0.
    EXPECT_EQ(after1.blank, FB_BLANK_MODE_POWERDOWN) << "close flag 1";
    destroyVideoSurface(tv);
    EXPECT_EQ(fb(2).format, before2.format);
    EXPECT_EQ(fb(2).blank, 0) << "close flag 0 leaves it on";
    EXPECT_EQ(map_block()->devices[0].opened, 0);
}

TEST_F(Surfaces, YuvDeviceIsClearedThroughTheAllocatorLibrary) {
    // Has to be made before the surface, because the clearing happens while the device is set up,
    // with no render at all.
    IpuLog log;
    testing::internal::CaptureStdout();
    VSHandle h = make(3, {0, 64, 0, 64, 0});
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(out.find("Can not open dll"), std::string::npos) << out;
    auto s = log.starts();
    // The single task is the clear itself: an RGBP source converted to the device's UYVY over the
    // full width of 1280.
    ASSERT_EQ(s.size(), 1u) << out;
    EXPECT_EQ(s[0][IN_FMT], long(kRGBP));
    EXPECT_EQ(s[0][OUT_FMT], long(kUYVY));
    EXPECT_EQ(s[0][OUT_W], 1280);
    EXPECT_EQ(s[0][RESULT], 0);
    destroyVideoSurface(h);
}

TEST(SurfaceAlpha, OverlayWindowsAreOpaque) {
    ts::TempRoot root;
    // Set before the first surface is created and removed at the end, so that later tests in this
    // process run without it.
    setenv("VSALPHA", "1", 1);
    tkse_root();
    mkdir((root.path + "/fs/sdc").c_str(), 0755);
    ts::write_file(root.path + "/fs/sdc/vssconfig",
                   "[ovl]\nfb_num=1\nmain_fb_num=0\nformat=RGB4\n[main]\nfb_num=2\nformat=RGB4\n");
    vs_source src = source(64, 64);
    // After rounding and clipping, a covers 104..416 by 64..296 and b covers 0..40 by 704..800.
    // off lies past the right edge, and narrow is on the device but only 8 wide.
    vs_window a = {100, 420, 60, 300, 0}, b = {-40, 40, 700, 900, 0}, off = {2000, 2100, 0, 64, 0},
              narrow = {600, 608, 0, 64, 0};
    VSHandle ha = createVideoSurface(1, 0, &src, &a);
    VSHandle hb = createVideoSurface(1, 0, &src, &b);
    VSHandle hoff = createVideoSurface(1, 0, &src, &off);
    VSHandle hnarrow = createVideoSurface(1, 0, &src, &narrow);
    VSHandle hmain = createVideoSurface(2, 0, &src, &a);
    ASSERT_TRUE(ha && hb && hoff && hnarrow && hmain);
    EXPECT_EQ(slot(hnarrow)->state, VS_STATE_HIDDEN);
    screen_fb_info main_fb{};
    ASSERT_EQ(screen_fb_get(2, &main_fb), 0);
    EXPECT_EQ(main_fb.local_alpha_on, 0u) << "a device that is its own main frame buffer has no local alpha";
    screen_fb_info i{};
    ASSERT_EQ(screen_fb_get(1, &i), 0);
    ASSERT_EQ(i.local_alpha_on, 1u);
    // Each of the alpha buffers has to hold the same mask, since any of them may be the one in
    // use.
    for (uint32_t addr : i.alpha_addr) {
        const uint8_t *m = reinterpret_cast<const uint8_t *>(uintptr_t(addr));
        // One byte a pixel, 1280 to a row: 255 is opaque, 0 transparent.
        auto at = [&](int x, int y) { return int(m[y * 1280 + x]); };
        EXPECT_EQ(at(104, 64), 255);
        EXPECT_EQ(at(415, 295), 255);
        EXPECT_EQ(at(416, 64), 0);
        EXPECT_EQ(at(103, 64), 0);
        EXPECT_EQ(at(104, 296), 0);
        EXPECT_EQ(at(0, 704), 255);
        EXPECT_EQ(at(39, 799), 255);
        EXPECT_EQ(at(40, 704), 0);
        EXPECT_EQ(at(1279, 0), 0);
        EXPECT_EQ(at(600, 0), 255) << "too small to draw, still on the device";
        EXPECT_EQ(at(607, 63), 255);
        EXPECT_EQ(at(608, 0), 0);
    }
    // The first window gone: its area turns transparent; a moved window
    // takes its opaque area along.
    destroyVideoSurface(ha);
    // m stays valid over the calls below, which change the mask in place, so the same pointer
    // shows their effect.
    const uint8_t *m = reinterpret_cast<const uint8_t *>(uintptr_t(i.alpha_addr[0]));
    EXPECT_EQ(m[64 * 1280 + 104], 0);
    EXPECT_EQ(m[704 * 1280 + 0], 255);
    vs_window moved = {800, 864, 0, 64, 0};
    vs_config_param p = {int(sizeof moved), &moved};
    // The old area has to be cleared as well as the new one filled: row 704 turns to 0, and pixel
    // 800 of row 0 to 255.
    EXPECT_EQ(configVideoSurface(hb, VS_CONFIG_WINDOW, &p), 0);
    EXPECT_EQ(m[704 * 1280 + 0], 0);
    EXPECT_EQ(m[800], 255);
    video_surface_destroy();
    unsetenv("VSALPHA");
}

TEST(SurfaceMode, DeviceWithModesWritesItsModeAndTakesItsSize) {
    ts::TempRoot root;
    tkse_root();
    mkdir((root.path + "/fs/sdc").c_str(), 0755);
    ts::write_file(root.path + "/fs/sdc/vssconfig",
                   "[hdmi]\nfb_num=2\nformat=RGB4\nmode0=U:1280x720p-60\nmode1=U:640x480p-60\n");
    vs_source src = source(64, 64);
    vs_window win = {0, 64, 0, 64, 0};
    testing::internal::CaptureStdout();
    // Modes count from 0, so with mode0 and mode1 the number 2 is one too many.
    EXPECT_EQ(createVideoSurface(2, 2, &src, &win), nullptr) << "mode 2 of two";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("createVideoSurface: error config!"), std::string::npos);
    VSHandle h = createVideoSurface(2, 1, &src, &win);
    ASSERT_NE(h, nullptr);
    // Ids count from 1, so 1 is the first slot.
    EXPECT_EQ(slot(h)->id, 1) << "the failed create gave its slot back";
    // The text of mode1 reaches the device's mode file with a newline added.
    EXPECT_EQ(ts::read_file(root.path + "/fs/sys/class/graphics/fb2/mode"), "U:640x480p-60\n");
    screen_fb_info i{};
    ASSERT_EQ(screen_fb_get(2, &i), 0);
    EXPECT_EQ(i.xres, 640u);
    EXPECT_EQ(i.yres, 480u);
    // The size has to follow the mode everywhere: in the frame buffer, in the drawing task and in
    // what queryVideoDevice reports. A size kept from mode0 would give 1280.
    EXPECT_EQ(slot(h)->task.output.width, 640u);
    VideoDeviceDesc d;
    ASSERT_EQ(queryVideoDevice(0, &d), 0);
    EXPECT_EQ(d.max_width, 640) << "the chosen mode's size";
    destroyVideoSurface(h);
}

}  // namespace
