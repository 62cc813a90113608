/*
 * Drives the VPU wrapper through a whole decode, from load to unload. Decoder gets the wrapper its
 * memory, opens it and, once the stream information is known, allocates and registers frames.
 * Player hands each sample to chain, which repeats decode passes and acts on the result bits: it
 * calls Decoder::start after initialisation or a size change, records hashes of shown frames in
 * run, and keeps the frames in queue until give_back returns them.
 */
#include "vpu_wrapkit.h"

#include <algorithm>

namespace wk {

namespace {

unsigned char *virt(uint32_t a) { return reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(a)); }

}  // namespace

Decoder::Decoder(int codec, bool interleave_, bool open_now) : interleave(interleave_) {
    load_ret = VPU_DecLoad();
    if (load_ret != VPU_DEC_OK || VPU_DecQueryMem(&mem) != VPU_DEC_OK) return;
    // Rounds the request up to whole 8-byte words: 100 bytes take 13 words, or 104 bytes.
    block0.assign((mem.blocks[0].size + 7) / 8, 0);
    mem.blocks[0].virtAddr = reinterpret_cast<unsigned char *>(block0.data());
    block1.size = mem.blocks[1].size;
    if (VPU_DecGetMem(&block1) != VPU_DEC_OK) return;
    mem.blocks[1].virtAddr = virt(block1.virtAddr);
    mem.blocks[1].physAddr = virt(block1.physAddr);
    params.codec = codec;
    params.reorder = 1;
    params.chromaInterleave = interleave;
    if (open_now) open();
}

int Decoder::open() { return open_ret = VPU_DecOpen(&h, &params, &mem); }

Decoder::~Decoder() {
    // The handle is closed before the frames and block1 it was given are freed, and unloading
    // comes last. Each check skips a step whose set-up did not happen.
    if (h && open_ret == VPU_DEC_OK) VPU_DecClose(h);
    free_frames();
    if (block1.physAddr) VPU_DecFreeMem(&block1);
    if (load_ret == VPU_DEC_OK) VPU_DecUnLoad();
}

void Decoder::free_frames() {
    for (VpuDmaDesc &m : frame_mem) VPU_DecFreeMem(&m);
    frame_mem.clear();
    frames.clear();
}

int Decoder::start(int count, int extra) {
    int r = VPU_DecGetInitialInfo(h, &info);
    if (r != VPU_DEC_OK) return r;
    if (count < 0) count = info.minFrameCount + extra;
    free_frames();
    // Both sides are rounded up to multiples of 16: 640x360 becomes 640x368, so y is 235520, a
    // frame takes 353280 bytes, and a separate Cr plane starts 58880 bytes after Cb.
    int w = (info.picWidth + 15) & ~15, hgt = (info.picHeight + 15) & ~15;
    int y = w * hgt;
    for (int i = 0; i < count; ++i) {
        VpuDmaDesc m{};
        m.size = y + y / 2;
        if (VPU_DecGetMem(&m) != VPU_DEC_OK) return VPU_DEC_ERR_FAILURE;
        // Recorded at once, so that free_frames can release it even if a later allocation fails.
        frame_mem.push_back(m);
        VpuFrameBufferDesc f{};
        f.strideY = w;
        f.strideC = w / 2;
        f.physY = m.physAddr;
        f.physCb = m.physAddr + (uint32_t)y;
        f.physCr = interleave ? f.physCb : f.physCb + (uint32_t)(y / 4);
        f.virtY = virt(f.physY);
        f.virtCb = virt(f.physCb);
        f.virtCr = virt(f.physCr);
        frames.push_back(f);
    }
    // Registration waits until the loop is done because push_back may move the array that data()
    // points to.
    return VPU_DecRegisterFrameBuffer(h, frames.data(), count);
}

std::string Decoder::md5(const VpuDecOutputFrame &out) const {
    const VpuFrameBufferDesc &f = *out.frame;
    const VpuFrameExtra &e = *out.extra;
    return vk::picture_md5(vk::Picture{f.virtY, f.virtCb, f.virtCr, f.strideY, f.strideC, interleave, e.cropLeft,
                                       e.cropTop, e.cropRight - e.cropLeft, e.cropBottom - e.cropTop});
}

void Player::give_back(bool all) {
    size_t keep = all ? 0 : 1;
    while (queue.size() > keep) {
        VPU_DecOutFrameDisplayed(dec.h, queue.front());
        queue.erase(queue.begin());
    }
}

// The same input is offered on each pass until the wrapper takes it or asks for more. A failed
// step is counted in run and ends the call, after a reset if it was a timeout.
bool Player::chain(const uint8_t *data, int length, const std::vector<uint8_t> &codec_data) {
    VpuDecInput in{};
    in.data = const_cast<unsigned char *>(data);
    in.length = length;
    in.codecData = codec_data.empty() ? nullptr : const_cast<unsigned char *>(codec_data.data());
    in.codecDataLength = (int)codec_data.size();
    bool draining = data && length == 0;
    for (int pass = 0; pass < 100000; ++pass) {
        give_back(false);
        unsigned bits = 0;
        int r = VPU_DecDecodeBuf(dec.h, &in, &bits);
        run.bits.push_back(bits);
        if (r != VPU_DEC_OK) {
            ++run.failures;
            run.last_error = r;
            if (r == VPU_DEC_ERR_TIMEOUT) VPU_DecReset(dec.h);
            return false;
        }
        if (bits & VPU_DEC_BUF_CONSUMED_INFO) {
            VpuDecConsumedInfo ci{};
            VPU_DecGetConsumedFrameInfo(dec.h, &ci);
            run.consumed.push_back(ci);
        }
        if (bits & (VPU_DEC_BUF_SHOW | VPU_DEC_BUF_SHOW_DAMAGED)) {
            VpuDecOutputFrame out{};
            if (VPU_DecGetOutputFrame(dec.h, &out) != VPU_DEC_OK) return false;
            if (std::find(queue.begin(), queue.end(), out.frame) != queue.end()) return false;  // still out
            queue.push_back(out.frame);
            if ((bits & VPU_DEC_BUF_SHOW) || damaged_shown) {
                run.md5.push_back(dec.md5(out));
                run.pic_types.push_back(out.picType);
            }
        } else if (bits & (VPU_DEC_BUF_INIT_DONE | VPU_DEC_BUF_RESOLUTION_CHANGED)) {
            if (bits & VPU_DEC_BUF_RESOLUTION_CHANGED) {
                ++run.size_changes;
                queue.clear();  // the old frames are gone with the old instance
            } else {
                ++run.inits;
            }
            if (dec.start() != VPU_DEC_OK) return false;
        }
        if (bits & VPU_DEC_BUF_EOS) {
            run.eos = true;
            return true;
        }
        // A drain ignores the input bits and goes on until the end-of-stream bit or a failure;
        // running out of passes returns false.
        if (draining) continue;
        if (bits & VPU_DEC_BUF_NEED_INPUT) return true;
        if (!(bits & VPU_DEC_BUF_INPUT_TAKEN) && length != 0) continue;
        return true;
    }
    return false;
}

bool Player::drain() {
    // Pointer 1 is just a non-null value that makes chain treat length 0 as a drain; chain does
    // not read through it.
    return chain(reinterpret_cast<const uint8_t *>(1), 0, {}) && run.eos;
}

bool Player::play(const vk::Stream &st, int first, int last, bool end) {
    if (last < 0) last = (int)st.samples.size() - 1;
    for (int i = first; i <= last; ++i)
        if (!chain(st.samples[i].data(), (int)st.samples[i].size(), st.codec_data)) return false;
    return !end || drain();
}

int Player::flush() {
    // The frames go back before the flush, so queue holds none from before the seek.
    give_back(true);
    return VPU_DecFlushAll(dec.h);
}

std::vector<uint8_t> inline_sets(const std::vector<uint8_t> &c) {
    std::vector<uint8_t> out;
    size_t pos = 6;
    for (int list = 0; list < 2 && pos < c.size(); ++list) {
        int n = list == 0 ? (c[5] & 0x1f) : c[pos++];
        for (int i = 0; i < n && pos + 2 <= c.size(); ++i) {
            size_t len = (size_t)c[pos] << 8 | c[pos + 1];
            // len comes from two bytes, so the upper half of the big-endian prefix is zero: 0x0123
            // gives 00 00 01 23.
            uint8_t prefix[4] = {0, 0, (uint8_t)(len >> 8), (uint8_t)len};
            out.insert(out.end(), prefix, prefix + 4);
            out.insert(out.end(), c.begin() + pos + 2, c.begin() + pos + 2 + len);
            pos += 2 + len;
        }
    }
    return out;
}

}  // namespace wk
