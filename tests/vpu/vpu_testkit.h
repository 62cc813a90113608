// A small driver of the VPU device for tests and benchmarks: reads the H.264
// track of an mp4 file, feeds its codec data and samples through the
// bitstream ring as the wrapper does, and keeps the frame buffers.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "vpu/vpu_io.h"

namespace vk {

struct Stream {
    std::vector<uint8_t> codec_data;            // the avcC record
    std::vector<std::vector<uint8_t>> samples;  // in decode order
    std::vector<int64_t> pts;                   // per sample, stream time base
    int width = 0, height = 0;
};
// Reads the first video track; false when there is none.
bool load_stream(const std::string &path, Stream *out);

// The words of each request with this code in the VPU device's log, in order.
std::vector<std::vector<long>> device_requests(unsigned long code);

// The same stream in Annex-B form (start codes; the parameter sets as its
// codec data), for a stream with four-byte NAL lengths.
Stream to_annexb(const Stream &st);

// "ffmpeg -threads 1" decode of a file: MD5 of each picture in display order
// (from picture first on; each at its own size when the size changes there).
std::vector<std::string> ffmpeg_frame_md5(const std::string &path, int first = 0);

// A 4:2:0 picture in memory and its visible rectangle.
struct Picture {
    const uint8_t *y, *cb, *cr;
    int stride_y, stride_c;  // chroma rows are 2 x stride_c apart when interleaved
    bool interleave;
    int left, top, width, height;
};
// MD5 of the visible picture as planar 4:2:0 (ffmpeg's framemd5 of yuv420p).
std::string picture_md5(const Picture &p);

// One open device with one decoder instance over a ring in VPU memory.
struct Session {
    static constexpr uint32_t kRing = 0x300000;

    explicit Session(bool interleave = true);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok = false;
    bool interleave;
    vpu_handle handle = 0;
    vpu_mem_rec ring{};
    vpu_init_info_rec info{};
    vpu_mem_rec frame_mem{};
    std::vector<vpu_frame_rec> frames;
    size_t frame_size = 0;

    // Copies into the ring at the write pointer (in two pieces when it
    // wraps) and updates; false when the ring has no room.
    bool write(const uint8_t *data, size_t n);
    bool write(const std::vector<uint8_t> &v) { return write(v.data(), v.size()); }
    uint32_t free_bytes();
    uint32_t buffered() { return kRing - free_bytes(); }
    int end_stream() { return vpu_DecUpdateBitstreamBuffer(handle, 0); }
    int initial_info();
    // Allocates and registers count frames of the stream's size.
    int register_frames(int count);
    int start(int skip_mode = 0, int key_search = 0);
    vpu_output_info_rec output();
    // MD5 of frame i's visible picture as planar 4:2:0.
    std::string md5(int i);
    // Flushes the ring and clears every frame (as a seek does).
    int flush_all();

    // The frames' states as the caller sees them: 0 free, 1 decoding, 2 shown.
    std::vector<int> state;
    std::vector<int> held;  // shown frames not yet cleared, oldest first
};

// Feeds a stream sample by sample and decodes to the end: every start, its
// answer and its output report.
struct Step {
    int ret;
    vpu_output_info_rec out;
    int sample;  // samples written before this start
};
struct RunOptions {
    int extra_frames = 6;  // registered beyond the minimum
    int hold = 6;          // shown frames kept before they are cleared (the display side)
    uint32_t low_water = 65536;
    int first = 0, last = -1;  // samples fed
    bool end = true;           // write the end of the stream after the last
    bool key_wait = false;     // skip mode 1 until a frame is decoded
    int skip_mode = 0;
};
struct Run {
    bool ok = false;  // set-up succeeded; the stream ended with -19 (or ran dry without end)
    std::vector<Step> steps;
    std::vector<std::string> md5;         // shown pictures, in order (with want_md5)
    std::vector<std::string> violations;  // index rules the device broke
};
// Runs a stream through s: initial information and registration (on the
// first run), then frames to the end, checking decoded and display indexes against the buffers'
// states as the caller sees them.
Run run_stream(Session &s, const Stream &st, const RunOptions &opt, bool want_md5 = false);

}  // namespace vk
