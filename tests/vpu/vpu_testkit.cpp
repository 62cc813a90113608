/*
 * Drives the decoder through its C interface as a player would and compares its pictures with
 * those of the ffmpeg program. Demuxed samples go into the ring of a Session, a start call decodes
 * from it, and the output record tells which frame buffer was decoded and which is to be shown.
 * The calls have a fixed order: parameter sets and a first sample, initial_info, register_frames,
 * then start and output by turns. The state and held lists of the Session follow each buffer
 * through this, and run_stream checks the decoder's answers against them.
 */
#include "vpu_testkit.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/device.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

namespace vk {

// Keeps the packets in the order av_read_frame gives them, which is decoding order, so pts need
// not rise. Samples are appended while codec_data is replaced, so out should come in empty. A
// false return can still leave out partly filled, for example when the file has a video stream but
// no packets.
bool load_stream(const std::string &path, Stream *out) {
    AVFormatContext *fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = false;
    int vs = avformat_find_stream_info(fc, nullptr) >= 0
                 ? av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                 : -1;
    if (vs >= 0) {
        const AVCodecParameters *par = fc->streams[vs]->codecpar;
        out->codec_data.assign(par->extradata, par->extradata + par->extradata_size);
        out->width = par->width;
        out->height = par->height;
        AVPacket *p = av_packet_alloc();
        while (av_read_frame(fc, p) >= 0) {
            if (p->stream_index == vs) {
                out->samples.emplace_back(p->data, p->data + p->size);
                out->pts.push_back(p->pts);
            }
            av_packet_unref(p);
        }
        av_packet_free(&p);
        ok = !out->samples.empty();
    }
    avformat_close_input(&fc);
    return ok;
}

// Turns avcC data and length-prefixed samples into start-code form. The prefix is taken to be 4
// bytes, the size of the start code that overwrites it, so every sample keeps its size and
// offsets.
Stream to_annexb(const Stream &st) {
    static const uint8_t sc[4] = {0, 0, 0, 1};
    Stream out = st;
    out.codec_data.clear();
    const std::vector<uint8_t> &c = st.codec_data;
    size_t pos = 6;
    for (int list = 0; list < 2 && pos < c.size(); ++list) {
        // The low five bits of byte 5 count the first list of sets, which starts at byte 6. The
        // second list has a count byte of its own, read where the first list ended. Each set has a
        // 2-byte big-endian length: 0x01 0x2c means 300 bytes.
        int n = list == 0 ? (c[5] & 0x1f) : c[pos++];
        for (int i = 0; i < n && pos + 2 <= c.size(); ++i) {
            size_t len = (size_t)c[pos] << 8 | c[pos + 1];
            out.codec_data.insert(out.codec_data.end(), sc, sc + 4);
            out.codec_data.insert(out.codec_data.end(), c.begin() + pos + 2, c.begin() + pos + 2 + len);
            pos += 2 + len;
        }
    }
    for (auto &smp : out.samples)
        for (size_t at = 0; at + 4 <= smp.size();) {
            size_t len = (size_t)smp[at] << 24 | smp[at + 1] << 16 | smp[at + 2] << 8 | smp[at + 3];
            memcpy(&smp[at], sc, 4);
            at += 4 + len;
        }
    return out;
}

// Gives one hash per picture in output order, leaving out the first pictures when first is above
// 0. Error output is dropped, so a failed ffmpeg shows only as an empty or short list.
std::vector<std::string> ffmpeg_frame_md5(const std::string &path, int first) {
    // The output keeps the size of its first picture: a later start, with the
    // filters left as they are, gives the pictures from there their own size.
    std::string from = first > 0 ? " -vf 'select=gte(n\\," + std::to_string(first) + ")'" : "";
    std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1" +
                      std::string(first > 0 ? " -reinit_filter 0" : "") + " -i '" + path +
                      "' -map 0:v:0" + from + " -fps_mode passthrough -f framemd5 - 2>/dev/null";
    std::vector<std::string> md5;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return md5;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#') continue;
        // In a framemd5 line the hash is the last comma-separated field; lines starting with # are
        // headers.
        const char *c = strrchr(line, ',');
        if (!c) continue;
        std::string h(c + 1);
        while (!h.empty() && (h.back() == '\n' || h.back() == ' ')) h.pop_back();
        while (!h.empty() && h.front() == ' ') h.erase(h.begin());
        md5.push_back(h);
    }
    pclose(f);
    return md5;
}

Session::Session(bool interleave_) : interleave(interleave_) {
    if (vpu_Init() != 0) return;
    ring.size = (int32_t)kRing;
    if (IOGetPhyMem(&ring) != 0 || IOGetVirtMem(&ring) == 0) return;
    vpu_dec_open_rec op{};
    op.format = 2;
    op.ring_phys = ring.phys;
    op.ring_size = (int32_t)kRing;
    op.reorder = 1;
    op.chroma_interleave = interleave;
    op.word80 = 1;
    ok = vpu_DecOpen(&handle, &op) == 0;
}

// The decoder is closed before the memory it works on is released. The tests on handle and phys
// let a session that stopped halfway through its construction be taken down too.
Session::~Session() {
    if (handle) vpu_DecClose(handle);
    if (frame_mem.phys) {
        IOFreeVirtMem(&frame_mem);
        IOFreePhyMem(&frame_mem);
    }
    if (ring.phys) {
        IOFreeVirtMem(&ring);
        IOFreePhyMem(&ring);
    }
    vpu_UnInit();
}

uint32_t Session::free_bytes() {
    uint32_t rd = 0, wr = 0, fr = 0;
    vpu_DecGetBitstreamBuffer(handle, &rd, &wr, &fr);
    return fr;
}

// Refuses the whole of data when it does not fit, leaving the ring as it was. An n of 0 still
// makes an update, by 0 bytes, which is the end mark.
bool Session::write(const uint8_t *data, size_t n) {
    uint32_t rd = 0, wr = 0, fr = 0;
    vpu_DecGetBitstreamBuffer(handle, &rd, &wr, &fr);
    if (n > fr) return false;
    uint32_t end = ring.phys + kRing;
    size_t first = n;
    // Splits a write that would cross the physical end. With wr 100 bytes before the end and n =
    // 300, 100 bytes go there and 200 to the start of the ring, where the first update has wrapped
    // wr; hence the second query.
    if (wr + n > end) first = end - wr;
    auto at = [&](uint32_t phys) { return (void *)(uintptr_t)(ring.virt + (phys - ring.phys)); };
    vpu_phy_memcpy(at(wr), data, (int)first);
    if (vpu_DecUpdateBitstreamBuffer(handle, (int)first) != 0) return false;
    if (first < n) {
        vpu_DecGetBitstreamBuffer(handle, &rd, &wr, &fr);
        vpu_phy_memcpy(at(wr), data + first, (int)(n - first));
        if (vpu_DecUpdateBitstreamBuffer(handle, (int)(n - first)) != 0) return false;
    }
    return true;
}

// The escape flag is set for this one call and cleared whatever the result. Zeroing info first
// keeps values of an earlier header from lingering.
int Session::initial_info() {
    vpu_DecSetEscSeqInit(handle, 1);
    info = vpu_init_info_rec{};
    int r = vpu_DecGetInitialInfo(handle, &info);
    vpu_DecSetEscSeqInit(handle, 0);
    return r;
}

// Needs the size from initial_info. Buffers are 4:2:0 and lie back to back in one allocation: 640
// x 480 takes 307200 bytes of luma and twice 76800 of chroma, 460800 for each frame.
int Session::register_frames(int count) {
    int w = info.width, h = info.height;
    size_t y = (size_t)w * h, uv = y / 4;
    frame_size = y + 2 * uv;
    frame_mem.size = (int32_t)(frame_size * count);
    if (IOGetPhyMem(&frame_mem) != 0 || IOGetVirtMem(&frame_mem) == 0) return -1;
    frames.assign(count, vpu_frame_rec{});
    for (int i = 0; i < count; ++i) {
        uint32_t p = frame_mem.phys + (uint32_t)(i * frame_size);
        frames[i] = vpu_frame_rec{w, w / 2, i, p, (uint32_t)(p + y), (uint32_t)(p + y + uv), 0};
    }
    vpu_extra_buf_rec extra{ring.phys + kRing, 0x17E800, 0, 0, {}};
    state.assign(count, 0);
    held.clear();
    return vpu_DecRegisterFrameBuffer(handle, frames.data(), count, w, &extra);
}

// Clears the display flag of every buffer, not just the held ones, so that state can go back to 0
// throughout. The frames stay registered, which lets run_stream go on without a new header.
int Session::flush_all() {
    int r = vpu_DecBitBufferFlush(handle);
    for (size_t i = 0; i < frames.size(); ++i) vpu_DecClrDispFlag(handle, (int)i);
    state.assign(frames.size(), 0);
    held.clear();
    return r;
}

int Session::start(int skip_mode, int key_search) {
    vpu_dec_param_rec p{};
    p.key_search = key_search;
    p.skip_mode = skip_mode;
    p.skip_count = skip_mode ? 1 : 0;
    return vpu_DecStartOneFrame(handle, &p);
}

vpu_output_info_rec Session::output() {
    vpu_output_info_rec o{};
    vpu_DecGetOutputInfo(handle, &o);
    return o;
}

// Hashes the cropped picture as tightly packed rows, luma, then Cb, then Cr, so stride and padding
// do not count. This is the layout ffmpeg hashes for planar 4:2:0.
std::string picture_md5(const Picture &p) {
    int left = p.left, top = p.top, w = p.width, h = p.height;
    AVMD5 *m = av_md5_alloc();
    av_md5_init(m);
    for (int r = 0; r < h; ++r) av_md5_update(m, p.y + (size_t)(top + r) * p.stride_y + left, w);
    std::vector<uint8_t> row(w / 2);
    for (int plane = 0; plane < 2; ++plane) {
        for (int r = 0; r < h / 2; ++r) {
            size_t cy = (size_t)(top / 2 + r);
            if (p.interleave) {
                // Interleaved rows are 2 * stride_c bytes long, and chroma column left / 2 begins
                // at byte left: for left = 8, column 4 at byte 8. The plane number picks Cb or Cr
                // within each pair.
                const uint8_t *src = p.cb + cy * 2 * p.stride_c + left;
                for (int x = 0; x < w / 2; ++x) row[x] = src[2 * x + plane];
            } else {
                memcpy(row.data(), (plane ? p.cr : p.cb) + cy * p.stride_c + left / 2, w / 2);
            }
            av_md5_update(m, row.data(), w / 2);
        }
    }
    uint8_t d[16];
    av_md5_final(m, d);
    av_free(m);
    char hex[33];
    for (int k = 0; k < 16; ++k) snprintf(hex + 2 * k, 3, "%02x", d[k]);
    return hex;
}

// The crop values are edges, not sizes: left 8 and right 1904 give a width of 1896.
std::string Session::md5(int i) {
    const vpu_frame_rec &f = frames[i];
    auto at = [](uint32_t phys) { return (const uint8_t *)(uintptr_t)phys; };
    return picture_md5(Picture{at(f.y_phys), at(f.cb_phys), at(f.cr_phys), f.stride_y, f.stride_c, interleave,
                               info.crop_left, info.crop_top, info.crop_right - info.crop_left,
                               info.crop_bottom - info.crop_top});
}

// Feeds samples first to last and decodes until the stream ends, data runs out or a call fails.
// Broken buffer rules are collected in violations and do not clear ok, so callers check both. In
// state, 0 is a free buffer, 1 a decoded one not yet shown and 2 one shown and still held.
Run run_stream(Session &s, const Stream &st, const RunOptions &opt, bool want_md5) {
    Run run;
    int last = opt.last < 0 ? (int)st.samples.size() - 1 : opt.last;
    int next = opt.first;
    if (!s.ok) return run;
    // A session that already has frames skips the header, so a run can continue after flush_all.
    if (s.frames.empty()) {
        if (!s.write(st.codec_data) || !s.write(st.samples[next++]) || s.initial_info() != 0) return run;
        if (s.register_frames(s.info.min_frames + opt.extra_frames) != 0) return run;
    }
    int count = (int)s.frames.size();
    auto broke = [&](const std::string &what) { run.violations.push_back(what); };
    bool ended = false, force = false, decoded = false;
    // The bound keeps a decoder that makes no progress from hanging the test; running out of turns
    // returns without setting ok.
    for (int guard = 0; guard < 100000; ++guard) {
        // Normally fills only up to low_water. After a request for more data, force lets one
        // sample in above that mark, as the unit in the ring may be complete only once the next
        // begins.
        while (!ended && next <= last && (s.buffered() < opt.low_water || force) &&
               s.free_bytes() >= st.samples[next].size()) {
            s.write(st.samples[next++]);
            force = false;
        }
        if (opt.end && !ended && next > last) {
            s.end_stream();
            ended = true;
        }
        int skip = opt.key_wait && !decoded ? 1 : opt.skip_mode;
        Step step{s.start(skip), {}, next};
        if (step.ret == 0) step.out = s.output();
        run.steps.push_back(step);
        if (step.ret == VPU_START_END_OF_STREAM) {
            run.ok = true;
            return run;
        }
        if (step.ret == VPU_START_NEED_DATA) {
            if (next > last) {
                // Running dry is a proper finish only when no end mark was asked for; with one,
                // the decoder has to report the end of the stream.
                run.ok = !opt.end;  // everything was given
                return run;
            }
            force = true;
            continue;
        }
        if (step.ret != 0) return run;
        int e = step.out.dec_idx, d = step.out.disp_idx;
        if (e < -3 || e >= count || d < -3 || d >= count) broke("index out of range");
        // Bit 0x10 must be set exactly when a turn neither decoded nor showed a picture.
        bool nothing = e <= -3 && (d == -2 || d == -3);
        if (((step.out.status & 0x10) != 0) != nothing) broke("status bit 0x10 wrong");
        if (e >= 0) {
            if (s.state[e] != 0) broke("buffer " + std::to_string(e) + " given while in use");
            s.state[e] = 1;
            decoded = true;
        }
        if (d >= 0) {
            if (s.state[d] != 1) broke("buffer " + std::to_string(d) + " shown without being decoded");
            s.state[d] = 2;
            if (want_md5) run.md5.push_back(s.md5(d));
            s.held.push_back(d);
        }
        // Gives buffers back oldest first, keeping at most hold of them; a decode index of -1
        // returns them all. This comes after the hash, because a released buffer may be decoded
        // into again.
        while ((int)s.held.size() > opt.hold || (e == -1 && !s.held.empty())) {
            vpu_DecClrDispFlag(s.handle, s.held.front());
            s.state[s.held.front()] = 0;
            s.held.erase(s.held.begin());
        }
    }
    return run;
}

// Returns the numbers logged with each request of this code, one list per matching line. Codes are
// compared as text, so 42 matches only 0x2a in lower case. A log that cannot be found looks the
// same as no requests.
std::vector<std::vector<long>> device_requests(unsigned long code) {
    char path[4096], want[32];
    snprintf(want, sizeof want, "0x%lx", code);
    std::vector<std::vector<long>> out;
    if (!dev_log_path("soc_vpu", path, sizeof path)) return out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string c;
        words >> c;
        if (c != want) continue;
        out.emplace_back();
        for (long w; words >> w;) out.back().push_back(w);
    }
    return out;
}

}  // namespace vk
