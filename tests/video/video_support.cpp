/*
 * Turns what the frame buffers, the device logs and the ffmpeg tools hold into plain values that
 * the video tests can compare. Screen content is read in two ways: as a full captured copy, or
 * straight from frame buffer memory where a read must be short. Reference pictures and times come
 * from running ffmpeg and ffprobe on the same media file. Failure is reported through the return
 * value, such as an empty image or vector or -1, so callers check for that before they use a
 * result.
 */
#include "video_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/device.h"
#include "platform/screen.h"
#include "testsupport.h"

namespace vt {

Image grab(int fb) {
    Image img;
    screen_image s{};
    if (screen_capture(fb, &s) != 0) return img;
    img.w = int(s.width), img.h = int(s.height);
    // Copied out before the capture is freed, as three bytes per pixel with no row padding.
    img.rgb.assign(s.rgb, s.rgb + size_t(s.width) * s.height * 3);
    screen_image_free(&s);
    return img;
}

// Reads a number drawn in the picture as 16 blocks, lowest bit leftmost, bright meaning 1. Block k
// is centred at (20 + 40k, 20) in picture pixels, scaled to the window: a 640x360 picture in a
// 1280x720 window has block 3 centred 280 right of and 40 below the window's corner. With only
// blocks 0 and 2 bright the result is 5.
int frame_number(const Image &img, Rect win, int pic_w, int pic_h) {
    if (img.empty() || pic_w <= 0 || pic_h <= 0) return -1;
    const double sx = double(win.w) / pic_w, sy = double(win.h) / pic_h;
    const int half = std::max(1, int(8 * std::min(sx, sy)));
    int n = 0;
    for (int k = 0; k < 16; k++) {
        int cx = win.x + int((20 + 40 * k) * sx), cy = win.y + int(20 * sy);
        // mean_rgb checks no bounds, so the whole sampled square must lie inside the image.
        if (cx - half < 0 || cy - half < 0 || cx + half >= img.w || cy + half >= img.h) return -1;
        double c[3];
        mean_rgb(img, cx - half, cy - half, 2 * half, 2 * half, c);
        double y = (c[0] + c[1] + c[2]) / 3;
        // A mean above 96 and up to 160 is neither black nor white, so the whole reading is given
        // up rather than one bit guessed.
        if (y > 160)
            n |= 1 << k;
        else if (y > 96)
            return -1;
    }
    // All blocks dark also describes a blank screen, so number 0 counts as no reading.
    return n ? n : -1;
}

namespace {

// The strip read straight from frame buffer 1's memory (24-bit pixels): only
// the blocks' centres, so that a read is short against a frame's time.
int strip_in_fb(Rect win, int pic_w, int pic_h) {
    screen_fb_info f{};
    if (screen_fb_get(1, &f) != 0 || !f.mem_addr || f.bits_per_pixel != 24) return -1;
    const size_t stride = f.line_length, bytes = size_t(f.yres) * stride;
    // The address is dereferenced directly below, so the whole visible buffer must first prove to
    // lie in the device memory.
    if (!phys_contains(f.mem_addr, bytes)) return -1;
    const uint8_t *mem = reinterpret_cast<const uint8_t *>(uintptr_t(f.mem_addr));
    const double sx = double(win.w) / pic_w, sy = double(win.h) / pic_h;
    const int half = std::max(1, int(8 * std::min(sx, sy)));
    int n = 0;
    for (int k = 0; k < 16; k++) {
        int cx = win.x + int((20 + 40 * k) * sx), cy = win.y + int(20 * sy);
        if (cx - half < 0 || cy - half < 0 || cx + half >= int(f.xres) || cy + half >= int(f.yres))
            return -1;
        double sum = 0;
        for (int y = cy - half; y < cy + half; y++)
            for (int x = cx - half; x < cx + half; x++) {
                const uint8_t *p = mem + size_t(y) * stride + size_t(x) * 3;
                sum += p[0] + p[1] + p[2];
            }
        // The square holds 4 * half * half pixels of three channels; the plain average makes the
        // channel order irrelevant.
        double v = sum / (3.0 * 4 * half * half);
        if (v > 160)
            n |= 1 << k;
        else if (v > 96)
            return -1;
    }
    return n ? n : -1;
}

}  // namespace

// The buffer may change during a read, so a number counts only when two reads in a row, about 2 ms
// apart, agree. Starting from -2 keeps the first read from matching; six reads without a pair give
// -1.
int shown_frame(Rect window, int pic_w, int pic_h) {
    int last = -2;
    for (int i = 0; i < 6; i++) {
        int n = strip_in_fb(window, pic_w, pic_h);
        if (n >= 0 && n == last) return n;
        last = n;
        usleep(2 * 1000);
    }
    return -1;
}

Image ffmpeg_frame(const std::string &file, int n, int w, int h, const std::string &scaler) {
    Image img;
    ts::TempDir d;
    const std::string out = d.path + "/frame.rgb";
    std::string err;
    // The filters stay across a change of picture size, so that n counts
    // the frames of the whole file.
    int st = ts::run({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1",
                      "-reinit_filter", "0", "-i", file, "-vf",
                      "select=eq(n\\," + std::to_string(n) + "),scale=" + std::to_string(w) + ":" +
                          std::to_string(h) + (scaler.empty() ? "" : ":flags=" + scaler),
                      "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out},
                     nullptr, &err);
    std::string data = ts::read_file(out);
    // An n past the last frame yields no picture data, which the size check turns into an empty
    // image.
    if (st != 0 || data.size() != size_t(w) * h * 3) return img;
    img.w = w, img.h = h;
    img.rgb.assign(data.begin(), data.end());
    return img;
}

// The reference must have exactly the window's size. The mean is per channel, while over is the
// share of pixels whose worst channel differs by more than tol: differences of 3, 0 and 9 add 12
// to the sum and, with tol 8, count as one pixel.
Diff compare(const Image &img, Rect win, const Image &ref, int tol) {
    Diff d;
    if (img.empty() || ref.w != win.w || ref.h != win.h || win.x < 0 || win.y < 0 ||
        win.x + win.w > img.w || win.y + win.h > img.h)
        return d;
    double sum = 0;
    size_t over = 0;
    for (int y = 0; y < win.h; y++) {
        for (int x = 0; x < win.w; x++) {
            const uint8_t *a = img.at(win.x + x, win.y + y), *b = ref.at(x, y);
            int worst = 0;
            for (int c = 0; c < 3; c++) {
                int e = std::abs(int(a[c]) - int(b[c]));
                sum += e;
                worst = std::max(worst, e);
            }
            if (worst > tol) over++;
        }
    }
    const double px = double(win.w) * win.h;
    d.mean = sum / (3 * px);
    d.over = over / px;
    return d;
}

// Returns a copy of one alpha byte per pixel, or nothing while local alpha is off. The sizes are
// written only on success, and either pointer may be null.
std::vector<uint8_t> active_alpha(int fb, int *xres, int *yres) {
    screen_fb_info f{};
    if (screen_fb_get(fb, &f) != 0 || !f.local_alpha_on || !f.alpha_active) return {};
    size_t n = size_t(f.xres) * f.yres;
    if (!phys_contains(f.alpha_active, n)) return {};
    const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(f.alpha_active));
    if (xres) *xres = int(f.xres);
    if (yres) *yres = int(f.yres);
    return std::vector<uint8_t>(p, p + n);
}

void mean_rgb(const Image &img, int x0, int y0, int w, int h, double out[3]) {
    double s[3] = {0, 0, 0};
    for (int y = y0; y < y0 + h; y++)
        for (int x = x0; x < x0 + w; x++)
            for (int c = 0; c < 3; c++) s[c] += img.at(x, y)[c];
    for (int c = 0; c < 3; c++) out[c] = s[c] / (double(w) * h);
}

std::vector<LogLine> device_log(const std::string &device) {
    char path[512];
    std::vector<LogLine> lines;
    if (!dev_log_path(device.c_str(), path, sizeof path)) return lines;
    std::istringstream in(ts::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string code;
        if (!(words >> code)) continue;
        LogLine l;
        // The code is hexadecimal, the words after it decimal; reading stops at the first that is
        // no number.
        l.code = strtoul(code.c_str(), nullptr, 16);
        long w;
        while (words >> w) l.w.push_back(w);
        lines.push_back(l);
    }
    return lines;
}

std::vector<int64_t> ffprobe_video_pts(const std::string &file) {
    std::string out;
    std::vector<int64_t> pts;
    if (ts::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "frame=pts_time", "-of", "csv=p=0", file},
                &out) != 0)
        return pts;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        pts.push_back(int64_t(std::llround(strtod(line.c_str(), nullptr) * 1e9)));
    }
    // Sorted so that index i is the i-th picture in presentation order.
    std::sort(pts.begin(), pts.end());
    return pts;
}

}  // namespace vt
