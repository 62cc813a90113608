// IPU tasks: formats, scaling, rotation, cropping, verify, refusals, memory.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipu_fixture.h"

using namespace ipt;

namespace {

// The root is declared before the device, so it is built first and destroyed last: the device
// opens inside the temporary root and closes before that root goes away.
struct IpuTest : ::testing::Test {
    ts::TempRoot root;
    Dev ipu{"/dev/soc_ipua"};

    // Input picture in arena memory.
    template <class F>
    uint8_t *picture(uint32_t fmt, uint32_t w, uint32_t h, F pix) {
        std::vector<uint8_t> f = encode(fmt, w, h, pix);
        uint8_t *m = ipu_alloc(ipu, f.size());
        if (m) memcpy(m, f.data(), f.size());
        return m;
    }
    uint8_t *quadrants(uint32_t fmt, uint32_t w, uint32_t h) {
        return picture(fmt, w, h, [&](uint32_t x, uint32_t y) { return quadrant(x, y, w, h); });
    }
    // Output frame filled with a sentinel byte.
    uint8_t *frame(uint32_t fmt, uint32_t w, uint32_t h, uint8_t fill = 0x55) {
        // Rows are packed without padding, so a pixel's offset is (y * w + x) times its bytes, and
        // 160 x 100 in BGR3 takes 48000 bytes.
        size_t n = size_t(w) * h * out_bytes_pp(fmt);
        uint8_t *m = ipu_alloc(ipu, n);
        if (m) memset(m, fill, n);
        return m;
    }
};

// The colours at the centres of the four quadrants of a region.
void expect_quadrants(uint32_t fmt, const uint8_t *out, uint32_t stride_px, uint32_t x0, uint32_t y0,
                      uint32_t w, uint32_t h, const std::array<Rgb, 4> &want, const std::string &what) {
    // The sample points lie a quarter and three quarters of the way along each side, far from the
    // edges where scaling blends two colours. A 160 x 100 region is read at x 40 and 120, y 25 and
    // 75.
    const uint32_t cx[4] = {w / 4, 3 * w / 4, w / 4, 3 * w / 4}, cy[4] = {h / 4, h / 4, 3 * h / 4, 3 * h / 4};
    for (int q = 0; q < 4; q++)
        EXPECT_TRUE(near(pixel(fmt, out, stride_px, x0 + cx[q], y0 + cy[q]), want[q]))
            << what << " quadrant " << q;
}

const std::array<Rgb, 4> kUpright{kRed, kLime, kBlue, kWhite};

TEST_F(IpuTest, EveryInputFormatScaledIntoBgr3) {
    const uint32_t formats[] = {IPU_PIX_NV12, IPU_PIX_I420, IPU_PIX_YV12, IPU_PIX_YUYV, IPU_PIX_UYVY,
                                IPU_PIX_422P, IPU_PIX_Y444, IPU_PIX_RGBP, IPU_PIX_RGBO, IPU_PIX_RGB3,
                                IPU_PIX_BGR3, IPU_PIX_RGB4, IPU_PIX_ABGR};
    for (uint32_t fmt : formats) {
        uint8_t *in = quadrants(fmt, 64, 48);
        uint8_t *out = frame(IPU_PIX_BGR3, 160, 100);
        ASSERT_TRUE(in && out);
        ipu_task t = task(fmt, 64, 48, in, IPU_PIX_BGR3, 160, 100, out);
        ASSERT_EQ(ipu.ioctl(IPU_ROT_IC_TASK, &t), 0) << fourcc(fmt);
        expect_quadrants(IPU_PIX_BGR3, out, 160, 0, 0, 160, 100, kUpright, fourcc(fmt));
    }
}

TEST_F(IpuTest, EveryOutputFormat) {
    const uint32_t formats[] = {IPU_PIX_BGR3, IPU_PIX_RGB3, IPU_PIX_RGBP, IPU_PIX_RGBO,
                                IPU_PIX_RGB4, IPU_PIX_ABGR, IPU_PIX_YUYV, IPU_PIX_UYVY};
    uint8_t *in = quadrants(IPU_PIX_I420, 64, 64);
    for (uint32_t fmt : formats) {
        for (int rot : {0, 4}) {
            uint8_t *out = frame(fmt, 96, 96);
            ipu_task t = task(IPU_PIX_I420, 64, 64, in, fmt, 96, 96, out, rot);
            ASSERT_EQ(ipu.ioctl(IPU_START_TASK, &t), 0) << fourcc(fmt);
            // Code 4 turns the picture clockwise, so the left column read from the bottom becomes
            // the top row: red over blue turns into blue, red, and lime over white into white,
            // lime.
            std::array<Rgb, 4> want = rot ? std::array<Rgb, 4>{kBlue, kRed, kWhite, kLime} : kUpright;
            expect_quadrants(fmt, out, 96, 0, 0, 96, 96, want, fourcc(fmt) + " rot " + std::to_string(rot));
        }
        // The colour checks compare red, green and blue, so the alpha byte needs its own look. The
        // frame was filled with 0x55, which means that a 255 here was written by the conversion.
        if (fmt == IPU_PIX_ABGR) {
            uint8_t *out = frame(fmt, 96, 96);
            ipu_task t = task(IPU_PIX_I420, 64, 64, in, fmt, 96, 96, out);
            ASSERT_EQ(ipu.ioctl(IPU_START_TASK, &t), 0);
            EXPECT_EQ(out[3], 255) << "ABGR alpha byte";
        }
    }
}

// The order of flip and turn matters. Code 5 flips red lime / blue white vertically to blue white
// / red lime, and the clockwise turn then gives red blue / lime white, the sixth row. Turning
// before flipping would give white lime / blue red, which is the row of code 6.
TEST_F(IpuTest, RotationCodes) {
    // Source quadrants R G / B W; expected TL, TR, BL, BR after each code
    // (bit 0 vertical flip, bit 1 horizontal flip, then bit 2 a clockwise turn).
    const std::array<Rgb, 4> want[8] = {
        {kRed, kLime, kBlue, kWhite}, {kBlue, kWhite, kRed, kLime},
        {kLime, kRed, kWhite, kBlue}, {kWhite, kBlue, kLime, kRed},
        {kBlue, kRed, kWhite, kLime}, {kRed, kBlue, kLime, kWhite},
        {kWhite, kLime, kBlue, kRed}, {kLime, kWhite, kRed, kBlue},
    };
    // A wide source into a tall window for the turns, to catch swapped axes.
    uint8_t *in = quadrants(IPU_PIX_NV12, 128, 64);
    for (int code = 0; code < 8; code++) {
        bool turn = code & 4;
        uint32_t cw = turn ? 60 : 120, ch = turn ? 120 : 60;
        uint8_t *out = frame(IPU_PIX_BGR3, 200, 160);
        ipu_task t = task(IPU_PIX_NV12, 128, 64, in, IPU_PIX_BGR3, 200, 160, out, code);
        t.output.crop = {16, 8, cw, ch};
        ASSERT_EQ(ipu.ioctl(IPU_ROT_IC_TASK, &t), 0) << code;
        expect_quadrants(IPU_PIX_BGR3, out, 200, 16, 8, cw, ch, want[code], "code " + std::to_string(code));
        // Nothing outside the output crop.
        for (auto [x, y] : {std::pair{15u, 8u}, {16u + cw, 8u}, {16u, 7u}, {16u, 8u + ch}})
            EXPECT_TRUE(near(pixel(IPU_PIX_BGR3, out, 200, x, y), {0x55, 0x55, 0x55}, 0))
                << "code " << code << " at " << x << "," << y;
    }
}

TEST_F(IpuTest, CropsOfInputAndOutput) {
    uint8_t *in = quadrants(IPU_PIX_I420, 64, 64);
    // The input changes colour at x 32 and y 32. The first two crops stay on one side of such a
    // border, while the two centred ones straddle both and show all four colours. The last output
    // window ends at 80, 60, exactly the frame's corner.
    struct Case {
        ipu_crop in, out;
        std::array<Rgb, 4> want;
    } cases[] = {
        {{32, 0, 32, 32}, {0, 0, 80, 60}, {kLime, kLime, kLime, kLime}},     // one quadrant
        {{0, 32, 64, 32}, {0, 0, 80, 60}, {kBlue, kWhite, kBlue, kWhite}},   // bottom half
        {{16, 16, 32, 32}, {3, 5, 37, 29}, kUpright},                         // centre, odd window
        {{8, 8, 48, 48}, {40, 20, 40, 40}, kUpright},
    };
    for (const Case &c : cases) {
        uint8_t *out = frame(IPU_PIX_BGR3, 80, 60);
        ipu_task t = task(IPU_PIX_I420, 64, 64, in, IPU_PIX_BGR3, 80, 60, out);
        t.input.crop = c.in;
        t.output.crop = c.out;
        ASSERT_EQ(ipu.ioctl(IPU_ROT_IC_TASK, &t), 0);
        expect_quadrants(IPU_PIX_BGR3, out, 80, c.out.x, c.out.y, c.out.w, c.out.h, c.want, "crop");
        // Every pixel outside the window keeps the sentinel.
        int outside = 0;
        for (uint32_t y = 0; y < 60; y++)
            for (uint32_t x = 0; x < 80; x++) {
                bool in_win = x >= c.out.x && x < c.out.x + c.out.w && y >= c.out.y && y < c.out.y + c.out.h;
                if (!in_win && !near(pixel(IPU_PIX_BGR3, out, 80, x, y), {0x55, 0x55, 0x55}, 0)) outside++;
            }
        EXPECT_EQ(outside, 0) << "pixels written outside " << c.out.x << "," << c.out.y;
    }
}

// Inputs without chroma subsampling crop at any column and row.
TEST_F(IpuTest, OddCropOriginOfFullChromaInput) {
    for (uint32_t fmt : {IPU_PIX_Y444, IPU_PIX_RGB3, IPU_PIX_RGB4}) {
        // Red fills the columns left of 17 and the rows above 3, so the crop at 17, 3 holds blue
        // only. An origin rounded down to 16 or 2 would bring a red edge into the output's first
        // column or row.
        uint8_t *in = picture(fmt, 64, 32, [](uint32_t x, uint32_t y) { return x < 17 || y < 3 ? kRed : kBlue; });
        uint8_t *out = frame(IPU_PIX_BGR3, 16, 16);
        ipu_task t = task(fmt, 64, 32, in, IPU_PIX_BGR3, 16, 16, out);
        t.input.crop = {17, 3, 16, 16};
        ASSERT_EQ(ipu.ioctl(IPU_ROT_IC_TASK, &t), 0) << fourcc(fmt);
        for (uint32_t y : {0u, 15u})
            for (uint32_t x : {0u, 15u})
                EXPECT_TRUE(near(pixel(IPU_PIX_BGR3, out, 16, x, y), kBlue)) << fourcc(fmt) << " " << x << "," << y;
    }
}

// Windows whose widths are no multiple of 16, scaled and unscaled, upright
// and turned, in every format pair: every byte outside the output crop keeps
// its value (and no scratch memory is overrun). The windows at x 16 and 32
// start on aligned rows, where upright conversions may go straight into the
// output.
TEST_F(IpuTest, NothingWrittenOutsideTheOutputCrop) {
    const uint32_t in_formats[] = {IPU_PIX_NV12, IPU_PIX_I420, IPU_PIX_YV12, IPU_PIX_YUYV, IPU_PIX_UYVY,
                                   IPU_PIX_422P, IPU_PIX_Y444, IPU_PIX_RGBP, IPU_PIX_RGBO, IPU_PIX_RGB3,
                                   IPU_PIX_BGR3, IPU_PIX_RGB4, IPU_PIX_ABGR};
    const uint32_t out_formats[] = {IPU_PIX_BGR3, IPU_PIX_RGB3, IPU_PIX_RGBP, IPU_PIX_RGBO,
                                    IPU_PIX_RGB4, IPU_PIX_ABGR, IPU_PIX_YUYV, IPU_PIX_UYVY};
    const uint32_t W = 96, H = 40;
    // With code 4 the 36 x 20 input is 20 x 36 after the turn and is scaled into 18 x 30. The last
    // window ends at row 9 + 31 = 40, directly before the guard row, so a single row too many is
    // caught.
    struct Case { ipu_crop in, out; int code; } cases[] = {
        {{2, 2, 18, 18}, {4, 4, 18, 18}, 0},  // unscaled
        {{2, 2, 2, 2}, {6, 3, 2, 2}, 3},      // unscaled, tiny, turned
        {{0, 0, 30, 20}, {10, 6, 30, 18}, 0},
        {{4, 2, 36, 20}, {50, 1, 18, 30}, 4},
        {{0, 0, 96, 40}, {2, 2, 90, 34}, 7},
        {{2, 2, 50, 20}, {16, 4, 50, 20}, 0},   // unscaled, 16 x 3 + 2
        {{4, 3, 46, 21}, {32, 5, 46, 21}, 0},   // unscaled, odd height
        {{0, 0, 60, 30}, {16, 2, 76, 36}, 0},   // scaled, width no multiple of 8
        {{0, 0, 60, 30}, {16, 2, 72, 37}, 0},   // scaled, width a multiple of 8
        {{6, 2, 40, 24}, {32, 9, 40, 31}, 0},   // scaled in height only
    };
    for (uint32_t ifmt : in_formats) {
        uint8_t *in = quadrants(ifmt, W, H);
        ASSERT_TRUE(in);
        for (uint32_t ofmt : out_formats) {
            size_t n = size_t(W) * H * out_bytes_pp(ofmt);
            uint8_t *out = frame(ofmt, W, H + 1);  // one row more, past the frame's end
            for (const Case &c : cases) {
                // The output is reused, so each case first restores the sentinel over the frame
                // and the guard row, 11520 + 288 bytes for BGR3. Otherwise the previous window
                // would count as stray writes.
                memset(out, 0x55, n + W * out_bytes_pp(ofmt));
                ipu_task t = task(ifmt, W, H, in, ofmt, W, H, out, c.code);
                t.input.crop = c.in;
                t.output.crop = c.out;
                std::string what = fourcc(ifmt) + "->" + fourcc(ofmt) + " code " + std::to_string(c.code) +
                                   " window x " + std::to_string(c.out.x);
                ASSERT_EQ(ipu.ioctl(IPU_START_TASK, &t), 0) << what;
                int bpp = out_bytes_pp(ofmt), outside = 0;
                for (uint32_t y = 0; y <= H; y++)
                    for (uint32_t x = 0; x < W; x++) {
                        if (y < H && x >= c.out.x && x < c.out.x + c.out.w && y >= c.out.y && y < c.out.y + c.out.h)
                            continue;
                        // Raw bytes are compared in place of decoded colours, since a changed
                        // chroma byte in YUYV or UYVY could decode to nearly the same colour.
                        for (int b = 0; b < bpp; b++) outside += out[(size_t(y) * W + x) * bpp + b] != 0x55;
                    }
                EXPECT_EQ(outside, 0) << what;
            }
        }
    }
}

// From 4:2:0 and 4:2:2 planes, an unscaled conversion treats each pixel
// alone: a window whose width is no multiple of 16 shows the same pixels as
// the same columns of a wider window, with no seam and no shift where its
// last columns are drawn apart.
TEST_F(IpuTest, UnscaledWindowMatchesTheColumnsOfAWiderOne) {
    const uint32_t W = 128, H = 32;
    // Neighbouring pixels get unrelated colours, so a shift by a single column changes the result.
    // Unsigned arithmetic wraps by definition: at x 1, y 0 the value is 0x9e3779b1, giving red
    // 177, green 121 and blue 55.
    auto noise = [](uint32_t x, uint32_t y) {
        uint32_t v = (x * 2654435761u) ^ (y * 40503u);
        return Rgb{int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255)};
    };
    for (uint32_t ifmt : {IPU_PIX_I420, IPU_PIX_YV12, IPU_PIX_422P}) {
        uint8_t *in = picture(ifmt, W, H, noise);
        ASSERT_TRUE(in);
        for (uint32_t w : {18u, 34u, 50u, 56u}) {
            std::vector<uint8_t> shown[2];
            for (uint32_t cw : {w, 64u}) {
                uint8_t *out = frame(IPU_PIX_BGR3, W, H);
                ipu_task t = task(ifmt, W, H, in, IPU_PIX_BGR3, W, H, out);
                t.input.crop = {8, 2, cw, 24};
                t.output.crop = {16, 4, cw, 24};
                ASSERT_EQ(ipu.ioctl(IPU_START_TASK, &t), 0);
                // Slot 0 takes the narrow window and slot 1 the one 64 wide. Both start at the
                // same input and output columns, so a given column shows the same source pixel in
                // each.
                auto &v = shown[cw != w];
                for (uint32_t y = 4; y < 28; y++)
                    v.insert(v.end(), out + (size_t(y) * W + 16) * 3, out + (size_t(y) * W + 16 + w) * 3);
            }
            EXPECT_TRUE(shown[0] == shown[1]) << fourcc(ifmt) << " width " << w;
        }
    }
}

TEST_F(IpuTest, RefusedTasksWriteNothing) {
    uint8_t *in = quadrants(IPU_PIX_NV12, 64, 64);
    uint8_t *out = frame(IPU_PIX_BGR3, 64, 64);
    const uint32_t arena_end = uint32_t(phys_base() + phys_size());
    // Each edit breaks one thing in a fitting task, so a refusal can be traced to it. The lambdas
    // capture nothing, which lets them convert to plain function pointers, so the arena's end
    // comes in as an argument. An x of 0xfffffff0 plus the width of 64 wraps to 48 in 32 bits,
    // which a check on the wrapped sum would accept. The last 4096 bytes of the arena are too few
    // for 6144 bytes of input or 12288 of output.
    struct Case {
        const char *what;
        void (*edit)(ipu_task &, uint32_t);
    } cases[] = {
        {"tiled input", [](ipu_task &t, uint32_t) { t.input.format = IPU_FOURCC('T', 'N', 'V', 'P'); }},
        {"unknown output", [](ipu_task &t, uint32_t) { t.output.format = IPU_PIX_NV12; }},
        {"input crop overhangs", [](ipu_task &t, uint32_t) { t.input.crop.x = 8; }},
        {"input crop height overhangs", [](ipu_task &t, uint32_t) { t.input.crop.h = 72; }},
        {"output crop overhangs", [](ipu_task &t, uint32_t) { t.output.crop.y = 1; }},
        {"output crop far off", [](ipu_task &t, uint32_t) { t.output.crop.x = 0xfffffff0u; }},
        {"empty crop", [](ipu_task &t, uint32_t) { t.output.crop.w = 0; }},
        {"rotation 8", [](ipu_task &t, uint32_t) { t.output.rotate = 8; }},
        {"input outside arena", [](ipu_task &t, uint32_t) { t.input.paddr = 0x1000; }},
        {"input past arena end", [](ipu_task &t, uint32_t end) { t.input.paddr = end - 4096; }},
        {"output past arena end", [](ipu_task &t, uint32_t end) { t.output.paddr = end - 4096; }},
        {"zero output width", [](ipu_task &t, uint32_t) { t.output.width = 0; }},
    };
    std::vector<uint8_t> before(out, out + 64 * 64 * 3);
    for (const Case &c : cases) {
        for (unsigned long req : {IPU_ROT_IC_TASK, IPU_START_TASK}) {
            ipu_task t = task(IPU_PIX_NV12, 64, 64, in, IPU_PIX_BGR3, 64, 64, out);
            c.edit(t, arena_end);
            EXPECT_LT(ipu.ioctl(req, &t), 0) << c.what;
            EXPECT_EQ(memcmp(before.data(), out, before.size()), 0) << c.what;
        }
    }
    EXPECT_LT(ipu.ioctl(IPU_ROT_IC_TASK, nullptr), 0);
}

// The video-surface module's loop: cut the crop that the answer names by 8
// until the task verifies, then start it.
int verify_loop(Dev &ipu, ipu_task &t, int *rounds) {
    int r;
    // The answers 13 to 16 name the input width, input height, output width and output height.
    // Zero means that the task fits, a negative value that it cannot be fixed, and both end the
    // loop. The limit of 1000 stops a driver that keeps asking for cuts. The counter moves after a
    // cut, so it holds the number of cuts made.
    for (*rounds = 0; (r = ipu.ioctl(IPU_VERIFY_TASK, &t)) >= 13 && r <= 16 && *rounds < 1000; ++*rounds) {
        if (r == 13) t.input.crop.w -= 8;
        if (r == 14) t.input.crop.h -= 8;
        if (r == 15) t.output.crop.w -= 8;
        if (r == 16) t.output.crop.h -= 8;
    }
    return r;
}

TEST_F(IpuTest, VerifyLoopShrinksOverhangingWindow) {
    uint8_t *in = quadrants(IPU_PIX_NV12, 640, 480);
    uint8_t *out = frame(IPU_PIX_BGR3, 1280, 800);
    ipu_task t = task(IPU_PIX_NV12, 640, 480, in, IPU_PIX_BGR3, 1280, 800, out);
    t.output.crop = {1000, 600, 400, 300};  // 120 right and 100 below the frame
    t.input.crop = {0, 0, 644, 480};        // 4 past the input's right edge
    int rounds;
    EXPECT_EQ(verify_loop(ipu, t, &rounds), 0);
    // One cut brings the input from 644 to 636. The output width sheds 120 in 15 cuts, 400 to 280,
    // but the height's 100 is no multiple of 8, so 13 cuts take off 104 and leave 196 where 200
    // would fit.
    EXPECT_EQ(t.input.crop.w, 636u);
    EXPECT_EQ(t.output.crop.w, 280u);
    EXPECT_EQ(t.output.crop.h, 196u);
    EXPECT_EQ(rounds, 1 + 15 + 13);
    EXPECT_EQ(ipu.ioctl(IPU_START_TASK, &t), 0);
    expect_quadrants(IPU_PIX_BGR3, out, 1280, 1000, 600, 280, 196, kUpright, "verified window");

    // A fitting task verifies at once and writes nothing.
    uint8_t before = out[0];
    ipu_task ok = task(IPU_PIX_NV12, 640, 480, in, IPU_PIX_BGR3, 1280, 800, out);
    EXPECT_EQ(ipu.ioctl(IPU_VERIFY_TASK, &ok), 0);
    EXPECT_EQ(out[0], before);

    // No cut can fix a crop that starts outside its frame, or a short one.
    struct { ipu_crop in, out; } hopeless[] = {
        {{640, 0, 64, 64}, {0, 0, 64, 64}},
        {{0, 0, 64, 64}, {0, 800, 64, 64}},
        {{0, 0, 64, 64}, {1276, 0, 8, 8}},
    };
    // The window 8 wide at x 1276 overhangs by 4, but one cut would leave nothing of it. The final
    // answer must be negative, so stopping at the round limit with 13 to 16 does not pass.
    for (auto &h : hopeless) {
        ipu_task b = task(IPU_PIX_NV12, 640, 480, in, IPU_PIX_BGR3, 1280, 800, out);
        b.input.crop = h.in, b.output.crop = h.out;
        EXPECT_LT(verify_loop(ipu, b, &rounds), 0);
    }
}

TEST_F(IpuTest, TaskRequestsAreLogged) {
    uint8_t *in = quadrants(IPU_PIX_NV12, 64, 64);
    uint8_t *out = frame(IPU_PIX_BGR3, 64, 64);
    ipu_task t = task(IPU_PIX_NV12, 64, 64, in, IPU_PIX_BGR3, 64, 64, out, 3);
    ASSERT_EQ(ipu.ioctl(IPU_ROT_IC_TASK, &t), 0);
    EXPECT_EQ(ipu.ioctl_value(IPU_STOP_DISPLAY, 0), 0);
    auto lines = log_lines("soc_ipua");
    ASSERT_GE(lines.size(), 2u);
    char want[256];
    // After the request code come the input's size, format, crop and address, then the output's
    // size, format, rotation, crop and address, all in decimal.
    snprintf(want, sizeof want, "0x490055 64 64 %u 0 0 64 64 %u 64 64 %u 3 0 0 64 64 %u 1 0 100 0", IPU_PIX_NV12,
             phys(in), IPU_PIX_BGR3, phys(out));
    EXPECT_EQ(lines[lines.size() - 2], want);
    EXPECT_EQ(lines.back().rfind("0x490006", 0), 0u) << lines.back();
}

TEST_F(IpuTest, MemoryRequestsAndQuota) {
    setenv("TKSE_IPU_MEM_QUOTA", "16384", 1);
    // One word carries the size in and the address out, so each variable holds an address after
    // its request. Sizes round up to pages of 4096: 1 takes one page and 4097 two.
    uint32_t a = 1, b = 4097, c = 4096;
    ASSERT_EQ(ipu.ioctl(IPU_MEM_ALLOC, &a), 0);  // 4096 bytes
    ASSERT_EQ(ipu.ioctl(IPU_MEM_ALLOC, &b), 0);  // 8192 bytes
    EXPECT_TRUE(phys_contains(a, 4096));
    EXPECT_EQ(phys_block_size(b), 8192u);
    uint32_t handle = b;
    ASSERT_EQ(ipu.ioctl(IPU_MEM_MAP, &handle), 0);
    EXPECT_EQ(handle, b);  // one address for CPU, VPU and IPU
    memset(reinterpret_cast<void *>(uintptr_t(handle)), 0xab, 8192);

    // With 12288 bytes held, 8192 more is over the quota, while 4096 more meets it exactly and is
    // allowed. The refused request must not count towards the total, or the next one would fail.
    uint32_t over = 8192;  // 20480 > 16384
    EXPECT_LT(ipu.ioctl(IPU_MEM_ALLOC, &over), 0);
    ASSERT_EQ(ipu.ioctl(IPU_MEM_ALLOC, &c), 0);  // exactly the quota
    EXPECT_EQ(ipu.ioctl(IPU_MEM_FREE, &b), 0);
    EXPECT_LT(ipu.ioctl(IPU_MEM_FREE, &b), 0) << "freed twice";
    uint32_t again = 8192;
    EXPECT_EQ(ipu.ioctl(IPU_MEM_ALLOC, &again), 0);

    uint32_t bogus = a + 4096 * 100;
    EXPECT_LT(ipu.ioctl(IPU_MEM_FREE, &bogus), 0);
    EXPECT_LT(ipu.ioctl(IPU_MEM_MAP, &bogus), 0);
    uint32_t zero = 0;
    EXPECT_LT(ipu.ioctl(IPU_MEM_ALLOC, &zero), 0);

    // The second IPU has the same memory requests.
    Dev ipub("/dev/soc_ipub");
    uint32_t d = 4096;
    EXPECT_LT(ipub.ioctl(IPU_MEM_ALLOC, &d), 0) << "quota is per process";
    // All 16384 bytes are in use at this point. Giving back the 4096 of a through the first device
    // lets the second one take them.
    EXPECT_EQ(ipu.ioctl(IPU_MEM_FREE, &a), 0);
    EXPECT_EQ(ipub.ioctl(IPU_MEM_ALLOC, &d), 0);
    unsetenv("TKSE_IPU_MEM_QUOTA");
}

// A termination function of the program, which runs after static
// destruction, gives its IPU memory back (as the allocator's release at
// process exit does).
int g_exit_ipu = -1, g_exit_pipe = -1;
uint32_t g_exit_block;
__attribute__((destructor)) void free_at_exit() {
    // The pipe stays at -1 except in the forked child once its allocation has succeeded, so the
    // normal end of the test program frees nothing here.
    if (g_exit_pipe < 0) return;
    uint32_t w = g_exit_block;
    int r = dev_ioctl(g_exit_ipu, IPU_MEM_FREE, &w);
    // The result goes through the pipe because no assertion can report it at this stage. _exit
    // sets the status without starting the exit sequence again.
    if (write(g_exit_pipe, &r, sizeof r) != sizeof r) _exit(4);
}

TEST(IpuExit, MemoryFreedByATerminationFunction) {
    ts::TempRoot root;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        g_exit_ipu = dev_open("/dev/soc_ipua", O_RDWR);
        uint32_t w = 4096;
        if (dev_ioctl(g_exit_ipu, IPU_MEM_ALLOC, &w) < 0) _exit(3);
        g_exit_block = w;
        // Setting the pipe last arms free_at_exit, when the device and the block are already
        // stored. The exit that follows, unlike _exit, runs the termination functions.
        g_exit_pipe = p[1];
        exit(0);
    }
    // The parent's own write end has to be closed before the read: otherwise read would never see
    // the end of the pipe and would hang if the child died without writing.
    close(p[1]);
    int r = 1;
    ssize_t n = read(p[0], &r, sizeof r);
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(n, ssize_t(sizeof r));
    EXPECT_EQ(r, 0);
}

}  // namespace
