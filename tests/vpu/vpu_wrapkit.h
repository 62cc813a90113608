// A caller of the VPU wrapper for tests: memory as the decoder element
// allocates it, an opened decoder, frame buffers from VPU memory, and a
// decode loop in the element's calling order.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "vpu/vpu_wrapper.h"
#include "vpu_testkit.h"

namespace wk {

// VPU_DecLoad, the memory request filled as the element fills it, and an
// open decoder (unless open is false: then call open() after changes).
struct Decoder {
    explicit Decoder(int codec = VPU_CODEC_H264, bool interleave = true, bool open_now = true);
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    int open();

    int load_ret = -1, open_ret = -1;
    VpuMemRequest mem{};
    std::vector<uint64_t> block0;  // 8-byte aligned
    VpuDmaDesc block1{};
    VpuDecOpenParams params{};
    VpuDecHandle h = nullptr;
    VpuDecStreamInfo info{};
    std::vector<VpuDmaDesc> frame_mem;
    std::vector<VpuFrameBufferDesc> frames;
    bool interleave;

    bool ok() const { return load_ret == VPU_DEC_OK && open_ret == VPU_DEC_OK; }
    // VPU_DecGetInitialInfo, then count frames of the stream's size (the
    // minimum plus extra when count < 0) registered; the previous frames are
    // released.
    int start(int count = -1, int extra = 6);
    void free_frames();
    // MD5 of the visible picture of an output frame, as planar 4:2:0.
    std::string md5(const VpuDecOutputFrame &out) const;
};

// What a decode run saw.
struct Run {
    std::vector<std::string> md5;  // shown frames, in order
    std::vector<int> pic_types;
    std::vector<unsigned> bits;    // every step's result bits
    std::vector<VpuDecConsumedInfo> consumed;
    int inits = 0, size_changes = 0, failures = 0, last_error = 0;
    bool eos = false;
    unsigned all() const {
        unsigned a = 0;
        for (unsigned b : bits) a |= b;
        return a;
    }
};

// The element's chain loop over one decoder: one call per input, passes
// until the input is taken and nothing more can happen; shown frames go back
// at the start of a pass except the one shown last.
struct Player {
    explicit Player(Decoder &d) : dec(d) {}
    Decoder &dec;
    Run run;
    std::vector<VpuFrameBufferDesc *> queue;  // frames out, oldest first
    bool damaged_shown = true;                // SHOW_DAMAGED frames count as shown

    // One input (data, length) with the codec data; false on a failed step.
    bool chain(const uint8_t *data, int length, const std::vector<uint8_t> &codec_data);
    // The drain input (data pointer 1, length 0) until the end of the stream.
    bool drain();
    // Every sample of st from first to last (all when last < 0), then drain.
    bool play(const vk::Stream &st, int first = 0, int last = -1, bool end = true);
    // Flush as at a seek: every frame given back, then VPU_DecFlushAll.
    int flush();
    void give_back(bool all);
};

// The avcC's parameter sets as four-byte length-prefixed NAL units.
std::vector<uint8_t> inline_sets(const std::vector<uint8_t> &avcc);

}  // namespace wk
