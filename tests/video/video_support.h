// Helpers of the video tests: what the frame buffers show, the frame number
// that the generated media burn into their pictures, ffmpeg's own decode of
// a frame for comparison, and the device request logs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vt {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// An RGB picture, three bytes a pixel.
struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
    bool empty() const { return rgb.empty(); }
};

// Frame buffer fb alone (0..3), or the screen (-1), under the current root.
Image grab(int fb = 1);

// The frame number of the strip that make-media draws over the top left of
// a numbered picture (16 blocks of 40x40, bit k in block k, white for 1),
// read from a picture of pic_w x pic_h drawn unrotated into window. -1 when
// a block is neither black nor white (no numbered picture there), and for
// frame 0, which cannot be told apart from a black screen.
int frame_number(const Image &img, Rect window, int pic_w, int pic_h);
// The same read from frame buffer 1's memory until two reads agree (the IPU
// may be drawing); -1 when none agree within a few tries.
int shown_frame(Rect window, int pic_w, int pic_h);

// ffmpeg's decode of frame n (decode order of display, from 0) of file,
// scaled to w x h (with the named libswscale scaler, or ffmpeg's default).
// Empty when ffmpeg fails.
Image ffmpeg_frame(const std::string &file, int n, int w, int h, const std::string &scaler = "");

// Differences between the window of img and ref (same size as the window).
struct Diff {
    double mean = 1e9;  // mean absolute difference per channel
    double over = 1;    // fraction of pixels with a channel off by more than tol
};
Diff compare(const Image &img, Rect window, const Image &ref, int tol);

// The bytes of frame buffer fb's active local-alpha buffer (xres x yres);
// empty when it has none.
std::vector<uint8_t> active_alpha(int fb, int *xres = nullptr, int *yres = nullptr);

// Average colour of the w x h block at x, y.
void mean_rgb(const Image &img, int x, int y, int w, int h, double out[3]);

// Lines of a device's request log: the code and the words.
struct LogLine {
    unsigned long code = 0;
    std::vector<long> w;
};
std::vector<LogLine> device_log(const std::string &device);

// Presentation times of file's video frames in nanoseconds, sorted, by ffprobe.
std::vector<int64_t> ffprobe_video_pts(const std::string &file);

}  // namespace vt
