// Frame buffers: screen information, panning, blank, alpha, the shared state
// and fbshot's composite.
#include <png.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "ipu_fixture.h"
#include "platform/screen.h"

using namespace ipt;

namespace {

// The temporary root is declared first because members are built in order and destroyed in
// reverse: it is in place before the two devices open and outlives them. Tests change state
// through one descriptor and check it through ioctls, direct memory access, screen_capture or the
// fbshot program.
struct FbTest : ::testing::Test {
    ts::TempRoot root;
    Dev fb0{"/dev/fba"}, fb1{"/dev/fbb"};

    // Tests edit the returned copy and put it back, so fields they do not touch keep their current
    // values. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    fb_var_info var(Dev &fb) {
        fb_var_info v{};
        EXPECT_EQ(fb.ioctl(FBIO_GET_VSCREENINFO, &v), 0);
        return v;
    }
    // The ioctl hands out a 32-bit address that is valid as a pointer in this process, so it is
    // only widened, not mapped.
    uint8_t *mem(Dev &fb) {
        uint32_t a = 0;
        EXPECT_EQ(fb.ioctl(FB_GET_MEM_ADDR, &a), 0);
        return reinterpret_cast<uint8_t *>(uintptr_t(a));
    }
};

// Fills rows [y0, y1) of a BGR3 frame buffer of width w.
void fill(uint8_t *m, uint32_t w, uint32_t y0, uint32_t y1, const Rgb &c) {
    // The index counts pixels, not bytes: rows 800 to 1600 at width 1280 are pixels 1,024,000 to
    // 2,047,999. Colours are given as RGB and stored with blue first, so red is written as 0, 0,
    // 255.
    for (size_t i = size_t(y0) * w; i < size_t(y1) * w; i++)
        m[3 * i] = uint8_t(c[2]), m[3 * i + 1] = uint8_t(c[1]), m[3 * i + 2] = uint8_t(c[0]);
}

// Rows are packed, three bytes a pixel in RGB order. Pixel (1279, 799) of a 1280-wide image is
// number 1,023,999 and starts at byte 3,071,997. The caller must keep x and y inside the image.
Rgb at(const screen_image &img, uint32_t x, uint32_t y) {
    const uint8_t *p = img.rgb + (size_t(y) * img.width + x) * 3;
    return {p[0], p[1], p[2]};
}

// The sizes stay 0 unless decoding succeeded, so tests assert them before they call at, which
// checks no bounds.
struct Png {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    Rgb at(uint32_t x, uint32_t y) const {
        const uint8_t *p = &rgb[(size_t(y) * w + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Png read_png(const std::string &path) {
    Png p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return p;
    // The format must be chosen before PNG_IMAGE_SIZE is used, since the size is computed from it.
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    // Width and height are copied only after a complete read, so a damaged file looks the same to
    // the caller as a missing one. A row stride of 0 means packed rows, which at relies on.
    if (png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) p.w = img.width, p.h = img.height;
    png_image_free(&img);
    return p;
}

TEST_F(FbTest, DefaultsAndBothNumberings) {
    fb_var_info v = var(fb0);
    EXPECT_EQ(v.xres, 1280u);
    EXPECT_EQ(v.yres, 800u);
    EXPECT_EQ(v.yres_virtual, 2400u);
    EXPECT_EQ(v.bits_per_pixel, 24u);
    EXPECT_EQ(v.nonstd, IPU_PIX_BGR3);
    fb_var_info same = v;
    EXPECT_EQ(fb0.ioctl(FB_PUT_VAR_INFO, &same), 0) << "the defaults go back unchanged";

    fb_fix_info f{};
    ASSERT_EQ(fb0.ioctl(FBIO_GET_FSCREENINFO, &f), 0);
    EXPECT_EQ(f.smem_start, phys(mem(fb0)));
    // Three screens of 800 rows at 1280 x 3 bytes need 9,216,000 bytes.
    EXPECT_GE(f.smem_len, 1280u * 2400 * 3);
    EXPECT_EQ(f.line_length, 1280u * 3);

    // A put through one numbering shows through the other, and through
    // "/dev/fb0", the same frame buffer under its other name.
    Dev other("/dev/fb0");
    // The line length has to follow the new format: 640 pixels at 16 bits give the 1280 bytes
    // expected below.
    v.xres = v.xres_virtual = 640;
    v.yres = 480;
    v.yres_virtual = 1440;
    v.bits_per_pixel = 16;
    v.nonstd = IPU_PIX_RGBP;
    v.activate |= FB_ACTIVATE_FORCE_BIT;
    ASSERT_EQ(fb0.ioctl(FB_PUT_VAR_INFO, &v), 0);
    fb_var_info w{};
    ASSERT_EQ(other.ioctl(FB_GET_VAR_INFO, &w), 0);
    EXPECT_EQ(w.xres, 640u);
    EXPECT_EQ(w.nonstd, IPU_PIX_RGBP);
    // The red offset was not set by the test. The driver must derive it from the format, where red
    // takes the top five of 16 bits.
    EXPECT_EQ(w.red.offset, 11u);
    ASSERT_EQ(other.ioctl(FBIO_GET_FSCREENINFO, &f), 0);
    EXPECT_EQ(f.line_length, 1280u);
    EXPECT_EQ(f.smem_start, phys(mem(fb0))) << "frame memory never moves";

    // Refused puts leave the state alone.
    struct { const char *what; void (*edit)(fb_var_info &); } bad[] = {
        {"depth of another format", [](fb_var_info &x) { x.bits_per_pixel = 24; }},
        {"unknown format", [](fb_var_info &x) { x.nonstd = IPU_PIX_NV12; }},
        {"needs more memory", [](fb_var_info &x) {
             // This layout needs 1920 x 3240 x 4 = 24,883,200 bytes, while the default one takes
             // 9,216,000. Depth and format agree, so memory is the only reason to refuse it.
             x.xres = x.xres_virtual = 1920, x.yres = 1080, x.yres_virtual = 3240;
             x.bits_per_pixel = 32, x.nonstd = IPU_PIX_RGB4; }},
        {"pan beyond the virtual size", [](fb_var_info &x) { x.yoffset = 1000; }},
        {"zero width", [](fb_var_info &x) { x.xres = 0; }},
    };
    // Each edit starts from the accepted information, so a refusal has a single cause. For the pan
    // case, 1000 + 480 = 1480 rows would pass the virtual height of 1440.
    for (auto &b : bad) {
        fb_var_info x = w;
        b.edit(x);
        EXPECT_LT(fb0.ioctl(FBIO_PUT_VSCREENINFO, &x), 0) << b.what;
    }
    EXPECT_EQ(var(other).xres, 640u);

    EXPECT_LT(Dev("/dev/fbe").fd, 0);
}

// The video-surface module's set-up, flips, alpha mask and close on the
// standard codes, for device formats of each depth; "BGR3" is a format whose
// depth that module does not know, so it puts 0 bits per pixel.
TEST_F(FbTest, VideoSurfaceSetUpFlipAlphaAndClose) {
    // The field bpp is what gets put and want_bpp is what must be read back. For BGR3 the put
    // carries 0 and the driver has to fill in 24 from the format.
    struct Case { uint32_t fmt, bpp, want_bpp, w, h; } cases[] = {
        {IPU_PIX_BGR3, 0, 24, 1280, 800}, {IPU_PIX_RGBP, 16, 16, 720, 480},
        {IPU_PIX_UYVY, 16, 16, 1280, 800}, {IPU_PIX_RGB4, 32, 32, 1280, 800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fourcc(c.fmt));
        // Kept so that the last steps of the round can restore it and the next format starts from
        // the same state.
        fb_var_info saved = var(fb1);
        fb_overlay_pos zero{0, 0};
        ASSERT_EQ(fb1.ioctl(FBIO_SET_OVERLAY_POS, &zero), 0);
        ASSERT_EQ(fb1.ioctl_value(FBIO_BLANK, FB_BLANK_MODE_POWERDOWN), 0);
        fb_var_info v = var(fb1);
        v.xres = v.xres_virtual = c.w;
        v.yres = c.h;
        v.yres_virtual = 3 * c.h;
        v.nonstd = c.fmt;
        v.activate |= FB_ACTIVATE_FORCE_BIT;
        v.bits_per_pixel = c.bpp;
        ASSERT_EQ(fb1.ioctl(FBIO_PUT_VSCREENINFO, &v), 0);
        v = var(fb1);
        EXPECT_EQ(v.bits_per_pixel, c.want_bpp);
        fb_fix_info f{};
        ASSERT_EQ(fb1.ioctl(FBIO_GET_FSCREENINFO, &f), 0);
        // For example, 720 pixels at 16 bits make 1440 bytes, and 1280 at 24 bits make 3840.
        EXPECT_EQ(f.line_length, c.w * c.want_bpp / 8);
        EXPECT_GE(f.smem_len, 3 * c.h * f.line_length) << "three buffers fit";
        ASSERT_EQ(fb1.ioctl_value(FBIO_BLANK, FB_BLANK_MODE_UNBLANK), 0);

        for (uint32_t b : {0u, 1u, 2u}) {
            fb_var_info p = var(fb1);
            // With a height of 480 the offsets are 0, 480 and 960; the last one just fits, as 960
            // + 480 equals the virtual height of 1440.
            p.yoffset = p.yres * b;
            ASSERT_EQ(fb1.ioctl(FBIO_PAN_DISPLAY, &p), 0) << b;
        }
        // The address fields go in as zero and come back filled with the two alpha buffers, which
        // hold one byte per pixel.
        fb_local_alpha la{1, 0, 0, 0};
        ASSERT_EQ(fb1.ioctl(FBIO_SET_LOCAL_ALPHA, &la), 0);
        for (uint32_t a : {la.alpha_phy_addr0, la.alpha_phy_addr1}) {
            // The address returned by the ioctl serves as the mapping offset, so the descriptor
            // must recognise both alpha buffers.
            void *m = dev_mmap(nullptr, size_t(c.w) * c.h, PROT_READ | PROT_WRITE, MAP_SHARED, fb1.fd, a);
            ASSERT_NE(m, MAP_FAILED);
            memset(m, 255, size_t(c.w) * c.h);
            EXPECT_EQ(dev_munmap(m, size_t(c.w) * c.h), 0);
        }
        ASSERT_EQ(fb1.ioctl(FBIO_PUT_VSCREENINFO, &saved), 0) << "the saved information goes back";
        EXPECT_EQ(var(fb1).xres, saved.xres);
        ASSERT_EQ(fb1.ioctl_value(FBIO_BLANK, FB_BLANK_MODE_POWERDOWN), 0);
    }
    // Neither a format nor a depth: nothing to show.
    fb_var_info v = var(fb1);
    v.nonstd = 0, v.bits_per_pixel = 0;
    EXPECT_LT(fb1.ioctl(FBIO_PUT_VSCREENINFO, &v), 0);
}

TEST_F(FbTest, PanningShowsEachOfThreeBuffers) {
    uint8_t *m = mem(fb0);
    const Rgb colours[3] = {kRed, kLime, kBlue};
    for (int b = 0; b < 3; b++) fill(m, 1280, 800 * b, 800 * (b + 1), colours[b]);
    fb_fix_info f{};
    ASSERT_EQ(fb0.ioctl(FBIO_GET_FSCREENINFO, &f), 0);
    // Buffer 0 comes last: it is shown at the start, so testing it first would pass without any
    // panning. It also leaves the offset at 0 for the check after the refused pan.
    for (int b : {1, 2, 0}) {
        fb_var_info v = var(fb0);
        v.yoffset = 800 * b;
        ASSERT_EQ(fb0.ioctl(FBIO_PAN_DISPLAY, &v), 0);
        EXPECT_EQ(var(fb0).yoffset, 800u * b);
        screen_image img{};
        ASSERT_EQ(screen_capture(0, &img), 0);
        // The first and last pixels are both compared with no tolerance, so an offset wrong by a
        // single row would show.
        EXPECT_TRUE(near(at(img, 0, 0), colours[b], 0)) << b;
        EXPECT_TRUE(near(at(img, 1279, 799), colours[b], 0)) << b;
        screen_image_free(&img);
        // Buffer b starts at memory start + b * height * line length.
        EXPECT_EQ(m[size_t(b) * 800 * f.line_length + 2], colours[b][0]);
    }
    fb_var_info v = var(fb0);
    // 1601 + 800 = 2401 is one row more than the virtual height of 2400.
    v.yoffset = 1601;
    EXPECT_LT(fb0.ioctl(FBIO_PAN_DISPLAY, &v), 0);
    auto lines = log_lines("fba");
    ASSERT_FALSE(lines.empty());
    // Only the start of the line is matched: the refused call must be logged with its offset and a
    // negative result, whose digits are left open.
    EXPECT_EQ(lines.back().rfind("0x4606 0 1601 -", 0), 0u) << lines.back();
    EXPECT_EQ(var(fb0).yoffset, 0u);
}

TEST_F(FbTest, BlankAlphaKeyAndOverlayState) {
    screen_fb_info s{};
    ASSERT_EQ(screen_fb_get(1, &s), 0);
    EXPECT_EQ(s.blank, 1) << "overlays start blanked";
    EXPECT_EQ(fb1.ioctl_value(FB_SET_BLANK, 0), 0);
    ASSERT_EQ(screen_fb_get(1, &s), 0);
    EXPECT_EQ(s.blank, 0);
    EXPECT_EQ(fb1.ioctl_value(FBIO_BLANK, 4), 0);
    ASSERT_EQ(screen_fb_get(1, &s), 0);
    EXPECT_EQ(s.blank, 4);
    // A level of 7 is refused, while 4 was accepted just before.
    EXPECT_LT(fb1.ioctl_value(FBIO_BLANK, 7), 0);

    fb_overlay_pos pos{120, 34};
    EXPECT_EQ(fb1.ioctl(FBIO_SET_OVERLAY_POS, &pos), 0);
    fb_global_alpha ga{1, 128};
    EXPECT_EQ(fb1.ioctl(FB_SET_GLOBAL_ALPHA, &ga), 0);
    fb_color_key ck{1, 0x123456};
    EXPECT_EQ(fb1.ioctl(FB_SET_COLOR_KEY, &ck), 0);

    // Local alpha through both codes: the same two buffers, the first active.
    fb_local_alpha la{1, 0, 0, 0};
    ASSERT_EQ(fb1.ioctl(FB_SET_LOCAL_ALPHA, &la), 0);
    ASSERT_NE(la.alpha_phy_addr0, 0u);
    ASSERT_NE(la.alpha_phy_addr1, 0u);
    fb_local_alpha lb{1, 0, 0, 0};
    ASSERT_EQ(fb1.ioctl(FBIO_SET_LOCAL_ALPHA, &lb), 0);
    EXPECT_EQ(lb.alpha_phy_addr0, la.alpha_phy_addr0);
    EXPECT_EQ(lb.alpha_phy_addr1, la.alpha_phy_addr1);
    ASSERT_EQ(screen_fb_get(1, &s), 0);
    EXPECT_EQ(s.ovl_x, 120u);
    EXPECT_EQ(s.ovl_y, 34u);
    EXPECT_EQ(s.global_alpha_on, 1u);
    EXPECT_EQ(s.global_alpha, 128u);
    EXPECT_EQ(s.color_key, 0x123456u);
    EXPECT_EQ(s.local_alpha_on, 1u);
    // Turning local alpha on makes the first buffer active; the second is shown only after it is
    // selected by its address.
    EXPECT_EQ(s.alpha_active, la.alpha_phy_addr0);

    uint32_t sel = la.alpha_phy_addr1;
    EXPECT_EQ(fb1.ioctl(FB_SET_LOCAL_ALPHA_BUF, &sel), 0);
    ASSERT_EQ(screen_fb_get(1, &s), 0);
    EXPECT_EQ(s.alpha_active, la.alpha_phy_addr1);
    // An address that is neither of the two buffers must be refused, even though it lies inside or
    // near one.
    uint32_t wrong = la.alpha_phy_addr1 + 4096;
    EXPECT_LT(fb1.ioctl(FB_SET_LOCAL_ALPHA_BUF, &wrong), 0);

    // The alpha buffers map through the descriptor at their addresses; the
    // unmapping leaves the arena's own view alone.
    size_t n = 1280 * 800;
    void *p = dev_mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fb1.fd, la.alpha_phy_addr0);
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 0x7f, n);
    EXPECT_EQ(dev_munmap(p, n), 0);
    const uint8_t *direct = reinterpret_cast<const uint8_t *>(uintptr_t(la.alpha_phy_addr0));
    // The last byte is read at the raw address after the mapping is gone. This proves that both
    // views share the memory and that dev_munmap did not take the original view away.
    EXPECT_EQ(direct[n - 1], 0x7f);
    EXPECT_EQ(dev_mmap(nullptr, n, PROT_READ, MAP_SHARED, fb1.fd, 0x1000), MAP_FAILED);

    // The mode file of the device's file system records what is written.
    char path[4096];
    dev_map_path("/sys/class/graphics/fb1/mode", path, sizeof path);
    // The mapped path must lie under the temporary root, otherwise the write below would reach the
    // real system file.
    EXPECT_EQ(std::string(path).rfind(root.path, 0), 0u) << path;
    FILE *mf = dev_fopen("/sys/class/graphics/fb1/mode", "w");
    ASSERT_TRUE(mf);
    fputs("U:1280x800p-60\n", mf);
    // Closing flushes the text, so it has to come before the file is read back.
    fclose(mf);
    EXPECT_EQ(ts::read_file(path), "U:1280x800p-60\n");
}

// fb0 red, fb1 blue with an opaque local-alpha window; the video sink's set-up.
struct Composite : FbTest {
    fb_local_alpha la{1, 0, 0, 0};
    void SetUp() override {
        // Only the first of the three buffers is filled in each frame buffer, which is enough
        // while the vertical offset is 0.
        fill(mem(fb0), 1280, 0, 800, kRed);
        fill(mem(fb1), 1280, 0, 800, kBlue);
        ASSERT_EQ(fb1.ioctl_value(FB_SET_BLANK, 0), 0);
        ASSERT_EQ(fb1.ioctl(FB_SET_LOCAL_ALPHA, &la), 0);
        for (uint32_t a : {la.alpha_phy_addr0, la.alpha_phy_addr1}) {
            uint8_t *m = reinterpret_cast<uint8_t *>(uintptr_t(a));
            for (uint32_t p = 0; p < 1280 * 800; p++) {
                uint32_t x = p % 1280, y = p / 1280;
                // The opaque window covers x 100 to 739 and y 50 to 409, which is 640 x 360. Both
                // alpha buffers get the same mask, so it does not matter yet which is active.
                m[p] = x >= 100 && x < 740 && y >= 50 && y < 410 ? 255 : 0;
            }
        }
        // The second buffer is selected and then the first, so each test starts with
        // alpha_phy_addr0 active.
        uint32_t b = la.alpha_phy_addr1;
        ASSERT_EQ(fb1.ioctl(FB_SET_LOCAL_ALPHA_BUF, &b), 0);
        b = la.alpha_phy_addr0;
        ASSERT_EQ(fb1.ioctl(FB_SET_LOCAL_ALPHA_BUF, &b), 0);
    }
    // The program runs as a separate process, so it sees only state shared through the root. The
    // picture is decoded before returning because the temporary directory d ends with this
    // function. Extra arguments go before the output path.
    Png shot(const std::vector<std::string> &extra = {}) {
        ts::TempDir d;
        std::string out = d.path + "/s.png", o, e;
        std::vector<std::string> argv{ts::bin("fbshot"), "--root", root.path};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(out);
        EXPECT_EQ(ts::run(argv, &o, &e), 0) << e;
        return read_png(out);
    }
};

// The points are the corners of the alpha window and the pixels just outside them, so an edge
// wrong by one pixel fails.
TEST_F(Composite, FbshotShowsOverlayInsideAlphaWindow) {
    Png p = shot();
    ASSERT_EQ(p.w, 1280u);
    ASSERT_EQ(p.h, 800u);
    struct { uint32_t x, y; Rgb want; } pts[] = {
        {100, 50, kBlue}, {739, 409, kBlue}, {400, 200, kBlue},
        {99, 50, kRed}, {740, 409, kRed}, {100, 49, kRed}, {739, 410, kRed}, {0, 0, kRed}, {1279, 799, kRed},
    };
    for (auto &q : pts) EXPECT_TRUE(near(p.at(q.x, q.y), q.want, 0)) << q.x << "," << q.y;

    // One frame buffer alone.
    Png one = shot({"--fb", "1"});
    ASSERT_EQ(one.w, 1280u);
    // This pixel lies outside the alpha window, yet it is blue: a single frame buffer is shown
    // without its alpha mask.
    EXPECT_TRUE(near(one.at(0, 0), kBlue, 0));
}

TEST_F(Composite, OverlayPositionGlobalAlphaAndBlank) {
    // The active buffer decides: a transparent second buffer hides the overlay.
    memset(reinterpret_cast<void *>(uintptr_t(la.alpha_phy_addr1)), 0, 1280 * 800);
    uint32_t b = la.alpha_phy_addr1;
    ASSERT_EQ(fb1.ioctl(FB_SET_LOCAL_ALPHA_BUF, &b), 0);
    screen_image img{};
    ASSERT_EQ(screen_capture(-1, &img), 0);
    // The point is inside the window of the first buffer, so it would still be blue if the capture
    // ignored the selection.
    EXPECT_TRUE(near(at(img, 400, 200), kRed, 0));
    screen_image_free(&img);

    // Local alpha off, global alpha half: a blend; overlay moved right.
    fb_local_alpha off{0, 0, 0, 0};
    ASSERT_EQ(fb1.ioctl(FBIO_SET_LOCAL_ALPHA, &off), 0);
    fb_global_alpha ga{1, 128};
    ASSERT_EQ(fb1.ioctl(FB_SET_GLOBAL_ALPHA, &ga), 0);
    fb_overlay_pos pos{640, 0};
    ASSERT_EQ(fb1.ioctl(FBIO_SET_OVERLAY_POS, &pos), 0);
    ASSERT_EQ(screen_capture(-1, &img), 0);
    EXPECT_TRUE(near(at(img, 639, 10), kRed, 0));
    // At alpha 128 of 255 the overlay gives 128 of its blue and the base keeps 127 of its red. The
    // tolerance of 1 allows for rounding.
    EXPECT_TRUE(near(at(img, 640, 10), {127, 0, 128}, 1));
    screen_image_free(&img);

    // Neither alpha: opaque. Blanked: only the base; base blanked: black.
    ga.enable = 0;
    ASSERT_EQ(fb1.ioctl(FB_SET_GLOBAL_ALPHA, &ga), 0);
    ASSERT_EQ(screen_capture(-1, &img), 0);
    // This point was outside the old alpha window, so solid blue shows that neither kind of alpha
    // is still applied.
    EXPECT_TRUE(near(at(img, 1000, 700), kBlue, 0));
    screen_image_free(&img);
    ASSERT_EQ(fb1.ioctl_value(FB_SET_BLANK, 1), 0);
    ASSERT_EQ(screen_capture(-1, &img), 0);
    EXPECT_TRUE(near(at(img, 1000, 700), kRed, 0));
    screen_image_free(&img);
    ASSERT_EQ(fb0.ioctl_value(FBIO_BLANK, 4), 0);
    // The overlay is already blanked, so blanking the base as well leaves black. Using fbshot here
    // also shows that the blank state reaches another process.
    Png p = shot();
    EXPECT_TRUE(near(p.at(1000, 700), kBlack, 0));
}

TEST_F(Composite, IpuDrawsIntoFrameBufferSeenByFbshot) {
    // The video sink's task: NV12 quadrants into a 640 x 360 window of fb1.
    Dev ipu("/dev/soc_ipub");
    std::vector<uint8_t> pic = encode(IPU_PIX_NV12, 320, 240, [](uint32_t x, uint32_t y) { return quadrant(x, y, 320, 240); });
    uint8_t *in = ipu_alloc(ipu, pic.size());
    ASSERT_TRUE(in);
    memcpy(in, pic.data(), pic.size());
    ipu_task t = task(IPU_PIX_NV12, 320, 240, in, IPU_PIX_BGR3, 1280, 800, mem(fb1));
    // The target rectangle is the same as the opaque alpha window, so the whole scaled picture is
    // visible and nothing beside it.
    t.output.crop = {100, 50, 640, 360};
    ASSERT_EQ(ipu.ioctl(IPU_ROT_IC_TASK, &t), 0);
    Png p = shot();
    // The window is split at x = 420 and y = 230, and each sample is the centre of one quadrant,
    // such as 100 + 160 and 50 + 90. Centres stay clear of the edges that scaling blurs.
    EXPECT_TRUE(near(p.at(260, 140), kRed));
    EXPECT_TRUE(near(p.at(580, 140), kLime));
    EXPECT_TRUE(near(p.at(260, 320), kBlue));
    EXPECT_TRUE(near(p.at(580, 320), kWhite));
    EXPECT_TRUE(near(p.at(50, 20), kRed, 0));
}

TEST(IpuCom, MapsTheDisplayControlBlock) {
    ts::TempRoot root;
    std::string dir = root.path + "/fs/shmem";
    // The parent directory may already exist, so EEXIST is accepted for it but not for the
    // directory inside.
    ASSERT_EQ(mkdir((root.path + "/fs").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ts::write_file(dir + "/other", std::string(64, 'x'));
    ts::write_file(dir + "/vss_shmem", std::string(13356, '\0'));
    struct stat st;
    ASSERT_EQ(stat((dir + "/vss_shmem").c_str(), &st), 0);
    uint32_t status;
    // The first request passes the word at offset 24 of the stat record and a later one passes the
    // inode number. Both must lead to the same mapping.
    memcpy(&status, reinterpret_cast<const char *>(&st) + 24, 4);

    Dev com("/dev/ipu_com");
    uint32_t w = status;
    ASSERT_EQ(com.ioctl(IPU_COM_MAP_BLOCK, &w), 0);
    ASSERT_NE(w, 0u);
    // The sum is made in 64 bits so that it cannot wrap: the end of the block, not just its start,
    // must stay under the limit.
    EXPECT_LE(uint64_t(w) + 13356, 0x7fff8000u);
    memcpy(reinterpret_cast<void *>(uintptr_t(w) + 4448), "\1\0\0\0", 4);
    // The byte was written through the mapping and is read from the file, which a private copy
    // would not pass.
    EXPECT_EQ(ts::read_file(dir + "/vss_shmem")[4448], 1) << "the block is the shared object";
    uint32_t again = uint32_t(st.st_ino);
    ASSERT_EQ(com.ioctl(IPU_COM_MAP_BLOCK, &again), 0);
    EXPECT_EQ(again, w) << "one mapping per process";
    // Flipping some upper bits gives a word that differs from the one accepted above. The refusal
    // must also zero it, so the caller is not left with something that looks like an address.
    uint32_t none = status ^ 0x5a5a0000u;
    EXPECT_LT(com.ioctl(IPU_COM_MAP_BLOCK, &none), 0);
    EXPECT_EQ(none, 0u);
}

TEST(Fbshot, NoPlatformRoot) {
    ts::TempDir d;
    std::string o, e;
    int rc = ts::run({ts::bin("fbshot"), "--root", d.path + "/missing", d.path + "/x.png"}, &o, &e);
    EXPECT_NE(rc, 0);
    // The exit code alone could come from another failure, so the message is checked too.
    EXPECT_NE(e.find("no platform root"), std::string::npos) << e;
    EXPECT_NE(ts::run({ts::bin("fbshot"), "--fb", "9", d.path + "/x.png"}, &o, &e), 0);
}

// Nothing opens a frame buffer under this root, so fbshot must fall back to the default 1280-wide
// screen and draw it black instead of failing.
TEST(Fbshot, EmptyRootGivesBlackScreen) {
    ts::TempRoot root;
    ts::TempDir d;
    std::string o, e;
    ASSERT_EQ(ts::run({ts::bin("fbshot"), "--root", root.path, d.path + "/x.png"}, &o, &e), 0) << e;
    Png p = read_png(d.path + "/x.png");
    ASSERT_EQ(p.w, 1280u);
    EXPECT_TRUE(near(p.at(640, 400), kBlack, 0));
}

}  // namespace
