// The software VPU: bitstream ring, access-unit splitting, libavcodec
// decoding and the frame-buffer bookkeeping that the hardware reports.
#include "decoder.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "h264.h"
#include "platform/device.h"

namespace vpu {
namespace {

constexpr int kMaxFrames = 30;
constexpr int32_t kStatusNothing = 0x10;  // nothing decoded, nothing to display
constexpr int kFormatH264 = 2;

enum class Buf : uint8_t { Free, Pending, Shown };

struct FrameBuf {
    uint32_t y = 0, cb = 0, cr = 0;
    int sy = 0, sc = 0;
    Buf state = Buf::Free;
    int64_t tag = -1;  // packet tag while pending
};

// One access unit found at the read pointer.
struct Unit {
    uint32_t size = 0;     // bytes up to the next unit's first byte
    uint32_t payload = 0;  // bytes given to the decoder (a truncated tail cut)
    int pic_type = 0;      // 0 I, 1 P, 2 B
    bool idr = false, ref = false;
    int pps_id = -1;
    int fields = 0;  // 0 frame, 1 one field, 2 a complementary field pair
    bool first_bottom = false;
    int delta_poc_bottom = 0;
    // The picture (field) the last slices belong to.
    SliceHeader cur;
    int cur_nal_type = 0, cur_ref = 0;
};

enum class Scan { Unit, Need, Corrupt, None };

struct Nal {
    uint32_t at = 0;    // first byte (length prefix or start code), from the read pointer
    uint32_t hdr = 0;   // NAL header byte
    uint32_t len = 0;   // header and payload
    uint32_t next = 0;  // first byte of the following NAL
};

// Open: an Annex-B NAL whose start code and header are buffered but whose
// end is not known yet (len and next run to the buffered end).
enum class NalRes { Ok, Open, Need, Bad, End };

uint8_t *arena_ptr(uint32_t phys) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(phys)); }

void quiet_libav() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

struct Decoder {
    // Ring (offsets from its start).
    uint8_t *ring = nullptr;
    uint32_t ring_phys = 0, ring_size = 0;
    uint32_t rd = 0, wr = 0, count = 0;
    bool eos = false;      // the zero-length update was made
    bool drained = false;  // libavcodec was told the end
    bool ended = false;    // the last picture and the end report are out
    bool interleave = false;

    // Stream.
    int len_size = 0;  // avcC NAL length size; 0 for Annex-B
    bool have_seq = false;
    ParamSets ps;
    Sps seq;
    int min_frames = 0;
    AVCodecContext *av = nullptr;
    std::vector<uint8_t> extradata;
    // Key frames of skip mode 1 are decoded alone here and shown at once;
    // the last one waits (key_unit) to give the main decoder its reference.
    AVCodecContext *alone = nullptr;
    std::vector<uint8_t> key_unit;
    bool key_held = false;
    // A larger picture follows: the pictures before it are drained first.
    bool change_drain = false;
    int change_w = 0, change_h = 0;  // the size the last drain was for
    AVPacket *pkt = nullptr;
    AVFrame *pic = nullptr;
    int64_t next_tag = 0;
    bool key_found = false;

    // Frames.
    std::array<FrameBuf, kMaxFrames> fb;
    int nfb = 0;
    int reg_w = 0, reg_h = 0;

    vpu_output_info_rec report{};
    bool report_ready = false;

    uint8_t at(uint32_t off) const {
        uint32_t p = rd + off;
        if (p >= ring_size) p -= ring_size;
        return ring[p];
    }
    // Copies n bytes from offset off (relative to the read pointer).
    void copy_out(uint32_t off, uint8_t *dst, uint32_t n) const {
        uint32_t p = rd + off;
        if (p >= ring_size) p -= ring_size;
        uint32_t first = std::min(n, ring_size - p);
        memcpy(dst, ring + p, first);
        if (n > first) memcpy(dst + first, ring, n - first);
    }
    uint32_t phys_at(uint32_t off) const { return ring_phys + (uint32_t)(((uint64_t)rd + off) % ring_size); }
    void consume(uint32_t n) {
        rd = (uint32_t)(((uint64_t)rd + n) % ring_size);
        count -= n;
    }
    void skip_to_write() {
        rd = wr;
        count = 0;
    }
};

namespace {

// ---------------------------------------------------------------------------
// NAL units in the ring.

bool start_code_at(const Decoder &d, uint32_t off) {
    return off + 3 <= d.count && d.at(off) == 0 && d.at(off + 1) == 0 && d.at(off + 2) == 1;
}

// The NAL unit whose first byte is at off.
NalRes next_nal(const Decoder &d, uint32_t off, Nal *out) {
    if (off >= d.count) return NalRes::End;
    out->at = off;
    if (d.len_size > 0) {
        uint32_t ls = (uint32_t)d.len_size;
        if (off + ls > d.count) return NalRes::Need;
        uint64_t len = 0;
        for (uint32_t i = 0; i < ls; ++i) len = (len << 8) | d.at(off + i);
        // The whole unit up to this NAL's end must fit in the ring.
        if ((uint64_t)off + ls + len > d.ring_size) return NalRes::Bad;
        if (off + ls + len > d.count) return NalRes::Need;
        out->hdr = off + ls;
        out->len = (uint32_t)len;
        out->next = off + ls + (uint32_t)len;
        return NalRes::Ok;
    }
    uint32_t sc = off;
    while (sc < d.count && !start_code_at(d, sc)) ++sc;
    if (sc >= d.count) return d.eos ? NalRes::End : NalRes::Need;
    uint32_t hdr = sc + 3, p = hdr;
    while (p < d.count && !start_code_at(d, p)) ++p;
    NalRes res = NalRes::Ok;
    if (p >= d.count) {
        if (!d.eos && hdr >= d.count) return NalRes::Need;
        if (!d.eos) res = NalRes::Open;
        p = d.count;
    } else if (p > hdr + 1 && d.at(p - 1) == 0) {
        --p;  // the zero byte of a four-byte start code
    }
    out->hdr = hdr;
    out->len = p - hdr;
    out->next = p;
    return res;
}

// The RBSP of a NAL payload (after its header byte), at most cap bytes.
size_t nal_rbsp(const Decoder &d, const Nal &n, uint8_t *out, size_t cap) {
    uint8_t raw[1024];
    uint32_t len = n.len > 1 ? std::min<uint32_t>(n.len - 1, sizeof raw) : 0;
    d.copy_out(n.hdr + 1, raw, len);
    return nal_to_rbsp(raw, len, out, cap);
}

void take_param_set(Decoder &d, const Nal &n, int type) {
    uint8_t rbsp[1024];
    size_t len = nal_rbsp(d, n, rbsp, sizeof rbsp);
    if (type == NAL_SPS) {
        Sps s;
        if (parse_sps(rbsp, len, &s)) d.ps.sps[s.sps_id] = s;
    } else {
        Pps p;
        if (parse_pps(rbsp, len, &p)) d.ps.pps[p.pps_id] = p;
    }
}

// Whether a slice begins a new picture after the unit's current one; marks
// the second field of a complementary pair.
bool starts_picture(Unit &u, const SliceHeader &sh, int type, int ref) {
    const SliceHeader &c = u.cur;
    if (u.fields == 1 && sh.first_mb == 0 && sh.field_pic && sh.bottom_field != c.bottom_field &&
        sh.frame_num == c.frame_num && type != NAL_IDR && (ref != 0) == (u.cur_ref != 0)) {
        u.fields = 2;
        return false;
    }
    if (sh.first_mb == 0) return true;
    return sh.frame_num != c.frame_num || sh.pps_id != c.pps_id || sh.field_pic != c.field_pic ||
           sh.bottom_field != c.bottom_field || (ref != 0) != (u.cur_ref != 0) ||
           (type == NAL_IDR) != (u.cur_nal_type == NAL_IDR) ||
           (type == NAL_IDR && sh.idr_pic_id != c.idr_pic_id) || sh.poc_lsb != c.poc_lsb ||
           sh.delta_poc_bottom != c.delta_poc_bottom;
}

void add_slice(Unit &u, const SliceHeader &sh, bool parsed, int type, int ref, bool first) {
    int t = parsed ? sh.slice_type : 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
    int vpu_type = t == 1 ? 2 : (t == 0 || t == 3) ? 1 : 0;
    if (!parsed) vpu_type = 1;
    u.pic_type = std::max(u.pic_type, vpu_type);
    if (ref) u.ref = true;
    if (first) {
        u.idr = type == NAL_IDR;
        u.pps_id = parsed ? sh.pps_id : -1;
        u.fields = parsed && sh.field_pic ? 1 : 0;
        u.first_bottom = parsed && sh.bottom_field;
        u.delta_poc_bottom = parsed ? sh.delta_poc_bottom : 0;
    }
    if (parsed && (first || sh.first_mb == 0)) {
        u.cur = sh;
        u.cur_nal_type = type;
        u.cur_ref = ref;
    }
}

// Finds the access unit at the read pointer: complete when the next unit's
// first NAL is buffered or the end of the stream has been written.
Scan scan_unit(Decoder &d, Unit *u) {
    *u = Unit{};
    bool have_vcl = false;
    uint32_t off = 0;
    // A unit that fills the ring can never complete.
    auto need = [&d] { return d.count >= d.ring_size ? Scan::Corrupt : Scan::Need; };
    for (;;) {
        Nal n;
        NalRes r = next_nal(d, off, &n);
        if (r == NalRes::Bad) return Scan::Corrupt;
        // An open NAL can only end the unit before it.
        bool open = r == NalRes::Open;
        if (open) r = NalRes::Ok;
        if (r == NalRes::Need && !d.eos) return need();
        if (r != NalRes::Ok) {  // end of the buffered data
            if (!d.eos) return need();
            if (!have_vcl) return Scan::None;
            u->size = d.count;
            u->payload = off;
            return Scan::Unit;
        }
        if (n.len > 0) {
            uint8_t h = d.at(n.hdr);
            int type = h & 0x1f, ref = (h >> 5) & 3;
            if (type == NAL_SLICE || type == NAL_IDR || type == NAL_DPA) {
                uint8_t rbsp[64];
                size_t len = nal_rbsp(d, n, rbsp, sizeof rbsp);
                SliceHeader sh;
                bool parsed = parse_slice_header(rbsp, len, type == NAL_IDR, d.ps, &sh);
                if (have_vcl && parsed && starts_picture(*u, sh, type, ref)) {
                    u->size = u->payload = n.at;
                    return Scan::Unit;
                }
                if (open) return need();
                add_slice(*u, sh, parsed, type, ref, !have_vcl);
                have_vcl = true;
            } else if (type == NAL_SEI || type == NAL_SPS || type == NAL_PPS || type == NAL_AUD ||
                       (type >= 14 && type <= 18)) {
                if (have_vcl) {
                    u->size = u->payload = n.at;
                    return Scan::Unit;
                }
                if (open) return need();
                if (type == NAL_SPS || type == NAL_PPS) take_param_set(d, n, type);
            }
        }
        off = n.next;
    }
}

// ---------------------------------------------------------------------------
// Sequence header.

uint32_t rd16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }

// An avcC record at the read pointer: its length, 0 when incomplete or not
// one. Takes its parameter sets.
uint32_t parse_avcc(Decoder &d, std::vector<uint8_t> *bytes) {
    uint32_t n = std::min<uint32_t>(d.count, 65536);
    std::vector<uint8_t> b(n);
    d.copy_out(0, b.data(), n);
    if (n < 7 || b[0] != 1) return 0;
    uint32_t pos = 5;
    int lists[2] = {b[5] & 0x1f, 0};
    int len_size = (b[4] & 3) + 1;
    if (len_size == 3) return 0;
    ++pos;
    ParamSets ps = d.ps;
    int found[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        if (k == 1) {
            if (pos >= n) return 0;
            lists[1] = b[pos++];
        }
        for (int i = 0; i < lists[k]; ++i) {
            if (pos + 2 > n) return 0;
            uint32_t len = rd16(&b[pos]);
            pos += 2;
            if (len == 0 || pos + len > n) return 0;
            uint8_t rbsp[1024];
            size_t rl = nal_to_rbsp(&b[pos + 1], len - 1, rbsp, sizeof rbsp);
            int type = b[pos] & 0x1f;
            if (k == 0 && type == NAL_SPS) {
                Sps s;
                if (parse_sps(rbsp, rl, &s)) ps.sps[s.sps_id] = s, ++found[0];
            } else if (k == 1 && type == NAL_PPS) {
                Pps p;
                if (parse_pps(rbsp, rl, &p)) ps.pps[p.pps_id] = p, ++found[1];
            }
            pos += len;
        }
    }
    // High profiles may carry a chroma-format extension: three marked bytes
    // (a NAL length prefix or header can never look like them).
    int profile = b[1];
    if ((profile == 100 || profile == 110 || profile == 122 || profile == 144) && pos + 4 <= n &&
        (b[pos] & 0xfc) == 0xfc && (b[pos + 1] & 0xf8) == 0xf8 && (b[pos + 2] & 0xf8) == 0xf8) {
        uint32_t ext = b[pos + 3];
        pos += 4;
        for (uint32_t i = 0; i < ext; ++i) {
            if (pos + 2 > n) return 0;
            uint32_t len = rd16(&b[pos]);
            pos += 2 + len;
            if (pos > n) return 0;
        }
    }
    if (!found[0] || !found[1]) return 0;
    d.ps = ps;
    d.len_size = len_size;
    bytes->assign(b.begin(), b.begin() + pos);
    return pos;
}

// Whether the data starts with an SPS and a PPS in four-byte length-prefixed
// NAL units (other non-VCL units may come first). A length of 256 to 511
// begins 00 00 01, which must not be taken for a start code.
bool length_prefixed_sets(const Decoder &d) {
    bool sps = false, pps = false;
    for (uint32_t off = 0; !(sps && pps);) {
        if (off + 5 > d.count) return false;
        uint32_t len = (uint32_t)d.at(off) << 24 | (uint32_t)d.at(off + 1) << 16 | (uint32_t)d.at(off + 2) << 8 |
                       d.at(off + 3);
        if (len == 0 || len > d.count - off - 4) return false;
        uint8_t h = d.at(off + 4);
        int type = h & 0x1f;
        if ((h & 0x80) || type == 0 || (type >= NAL_SLICE && type <= NAL_IDR)) return false;
        sps = sps || type == NAL_SPS;
        pps = pps || (type == NAL_PPS && sps);
        off += 4 + len;
    }
    return true;
}

// Leading parameter sets in NAL form (Annex-B, or length-prefixed with four
// bytes when the stream arrives without its avcC): the bytes they take.
uint32_t parse_inline_sets(Decoder &d, std::vector<uint8_t> *extradata) {
    uint32_t off = 0, end = 0;
    bool sps = false, pps = false;
    std::vector<std::pair<uint32_t, uint32_t>> sets;  // NAL header offset, length
    for (;;) {
        Nal n;
        if (next_nal(d, off, &n) != NalRes::Ok) break;
        if (n.len > 0) {
            int type = d.at(n.hdr) & 0x1f;
            if (type == NAL_SPS || type == NAL_PPS) {
                take_param_set(d, n, type);
                (type == NAL_SPS ? sps : pps) = true;
                sets.push_back({n.hdr, n.len});
                end = n.next;
            } else if (type >= NAL_SLICE && type <= NAL_IDR) {
                break;  // the first picture: the sets come before it
            }
        }
        off = n.next;
    }
    if (!sps || !pps) return 0;
    extradata->clear();
    if (d.len_size == 0) {  // Annex-B extradata for an Annex-B stream
        for (auto &s : sets) {
            static const uint8_t sc[4] = {0, 0, 0, 1};
            extradata->insert(extradata->end(), sc, sc + 4);
            size_t at = extradata->size();
            extradata->resize(at + s.second);
            d.copy_out(s.first, extradata->data() + at, s.second);
        }
        return end;
    }
    // Length-prefixed frames need an avcC.
    std::vector<std::vector<uint8_t>> lists[2];
    for (auto &s : sets) {
        std::vector<uint8_t> nal(s.second);
        d.copy_out(s.first, nal.data(), s.second);
        lists[(nal[0] & 0x1f) == NAL_PPS].push_back(std::move(nal));
    }
    const auto &first = lists[0][0];
    if (first.size() < 4) return 0;
    *extradata = {1, first[1], first[2], first[3], (uint8_t)(0xfc | (d.len_size - 1)),
                  (uint8_t)(0xe0 | std::min<size_t>(lists[0].size(), 31))};
    for (int k = 0; k < 2; ++k) {
        if (k == 1) extradata->push_back((uint8_t)std::min<size_t>(lists[1].size(), 255));
        size_t cap = k == 0 ? 31 : 255;
        for (size_t i = 0; i < lists[k].size() && i < cap; ++i) {
            const auto &nal = lists[k][i];
            extradata->push_back((uint8_t)(nal.size() >> 8));
            extradata->push_back((uint8_t)nal.size());
            extradata->insert(extradata->end(), nal.begin(), nal.end());
        }
    }
    return end;
}

// A libavcodec H.264 decoder, single-threaded as the VPU is one engine:
// frame threads would hold pictures back beyond the stream's own reorder
// depth.
AVCodecContext *new_codec(const std::vector<uint8_t> &extradata) {
    quiet_libav();
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return nullptr;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    c->extradata = (uint8_t *)av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!c->extradata) {
        avcodec_free_context(&c);
        return nullptr;
    }
    memcpy(c->extradata, extradata.data(), extradata.size());
    c->extradata_size = (int)extradata.size();
    c->thread_count = 1;
    // The reorder depth comes from the SPS and never grows mid-stream.
    c->strict_std_compliance = FF_COMPLIANCE_STRICT;
    // Every decoded picture comes out, damaged or not, uncropped.
    c->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    c->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    c->apply_cropping = 0;
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}

bool open_codec(Decoder &d, const std::vector<uint8_t> &extradata) {
    d.av = new_codec(extradata);
    d.extradata = extradata;
    return d.av != nullptr;
}

bool supported(const Sps &s) {
    return s.valid && s.chroma_format_idc == 1 && s.bit_depth_luma == 8 && s.bit_depth_chroma == 8 &&
           s.width() > 0 && s.height() > 0 && s.width() <= 8192 && s.height() <= 8192;
}

// ---------------------------------------------------------------------------
// Pictures into frame buffers.

// Rows go out with streaming stores where the destination is aligned: the
// frame buffer is read next by the IPU, not by this CPU.
void copy_row(uint8_t *dst, const uint8_t *src, int n) {
    int x = 0;
#ifdef __SSE2__
    if (((uintptr_t)dst & 15) == 0) {
        for (; x + 64 <= n; x += 64) {
            __m128i a = _mm_loadu_si128((const __m128i *)(src + x));
            __m128i b = _mm_loadu_si128((const __m128i *)(src + x + 16));
            __m128i c = _mm_loadu_si128((const __m128i *)(src + x + 32));
            __m128i e = _mm_loadu_si128((const __m128i *)(src + x + 48));
            _mm_stream_si128((__m128i *)(dst + x), a);
            _mm_stream_si128((__m128i *)(dst + x + 16), b);
            _mm_stream_si128((__m128i *)(dst + x + 32), c);
            _mm_stream_si128((__m128i *)(dst + x + 48), e);
        }
    }
#endif
    memcpy(dst + x, src + x, (size_t)(n - x));
}

void interleave_row(uint8_t *dst, const uint8_t *u, const uint8_t *v, int n) {
    int x = 0;
#ifdef __SSE2__
    bool aligned = ((uintptr_t)dst & 15) == 0;
    for (; x + 16 <= n; x += 16) {
        __m128i a = _mm_loadu_si128((const __m128i *)(u + x));
        __m128i b = _mm_loadu_si128((const __m128i *)(v + x));
        __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
        if (aligned) {
            _mm_stream_si128((__m128i *)(dst + 2 * x), lo);
            _mm_stream_si128((__m128i *)(dst + 2 * x + 16), hi);
        } else {
            _mm_storeu_si128((__m128i *)(dst + 2 * x), lo);
            _mm_storeu_si128((__m128i *)(dst + 2 * x + 16), hi);
        }
    }
#endif
    for (; x < n; ++x) {
        dst[2 * x] = u[x];
        dst[2 * x + 1] = v[x];
    }
}

// Streaming stores are visible to other threads and processes after this.
void fence() {
#ifdef __SSE2__
    _mm_sfence();
#endif
}

// The picture into its frame buffer, clipped to the registered size.
void write_picture(const Decoder &d, const AVFrame *f, const FrameBuf &b) {
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return;
    int w = std::min(f->width, d.reg_w) & ~1, h = std::min(f->height, d.reg_h) & ~1;
    if (w <= 0 || h <= 0) return;
    uint8_t *y = arena_ptr(b.y);
    for (int r = 0; r < h; ++r) copy_row(y + (size_t)r * b.sy, f->data[0] + (ptrdiff_t)r * f->linesize[0], w);
    int cw = w / 2, ch = h / 2;
    if (d.interleave) {
        uint8_t *c = arena_ptr(b.cb);
        size_t pitch = 2 * (size_t)b.sc;
        for (int r = 0; r < ch; ++r)
            interleave_row(c + r * pitch, f->data[1] + (ptrdiff_t)r * f->linesize[1],
                           f->data[2] + (ptrdiff_t)r * f->linesize[2], cw);
        fence();
        return;
    }
    uint8_t *cb = arena_ptr(b.cb), *cr = arena_ptr(b.cr);
    for (int r = 0; r < ch; ++r) {
        copy_row(cb + (size_t)r * b.sc, f->data[1] + (ptrdiff_t)r * f->linesize[1], cw);
        copy_row(cr + (size_t)r * b.sc, f->data[2] + (ptrdiff_t)r * f->linesize[2], cw);
    }
    fence();
}

int find_tag(const Decoder &d, int64_t tag) {
    for (int i = 0; i < d.nfb; ++i)
        if (d.fb[i].state == Buf::Pending && d.fb[i].tag == tag) return i;
    return -1;
}

int pending_count(const Decoder &d) {
    int n = 0;
    for (int i = 0; i < d.nfb; ++i) n += d.fb[i].state == Buf::Pending;
    return n;
}

void release_pending(Decoder &d) {
    for (int i = 0; i < d.nfb; ++i)
        if (d.fb[i].state == Buf::Pending) d.fb[i].state = Buf::Free, d.fb[i].tag = -1;
}

// Takes at most one picture out of libavcodec into its buffer: its index,
// -3 when none is ready, -1 when the decoder is drained.
int take_picture(Decoder &d) {
    for (int guard = 0; guard < 64; ++guard) {
        int r = avcodec_receive_frame(d.av, d.pic);
        if (r == AVERROR(EAGAIN)) return -3;
        if (r == AVERROR_EOF) return -1;
        if (r < 0) continue;  // a picture that failed; look for the next
        int64_t tag = d.pic->pts != AV_NOPTS_VALUE ? d.pic->pts : d.pic->best_effort_timestamp;
        int i = find_tag(d, tag);
        if (i >= 0) write_picture(d, d.pic, d.fb[i]);
        av_frame_unref(d.pic);
        if (i >= 0) {
            d.fb[i].state = Buf::Shown;
            d.fb[i].tag = -1;
            return i;
        }
        // A released tag: the picture is discarded.
    }
    return -3;
}

// The oldest picture still decoding, reported as shown although libavcodec
// never gave it back (a picture it failed): its index, or -1 when none.
int show_lost(Decoder &d) {
    int oldest = -1;
    for (int i = 0; i < d.nfb; ++i)
        if (d.fb[i].state == Buf::Pending && (oldest < 0 || d.fb[i].tag < d.fb[oldest].tag)) oldest = i;
    if (oldest >= 0) {
        d.fb[oldest].state = Buf::Shown;
        d.fb[oldest].tag = -1;
    }
    return oldest;
}

// The words the wrapper keeps for a decoded or skipped unit.
void describe_unit(const Decoder &d, const Unit &u, vpu_output_info_rec *o) {
    const Sps *s = u.pps_id >= 0 ? d.ps.sps_of(u.pps_id) : nullptr;
    if (!s) s = &d.seq;
    o->pic_type = u.pic_type;
    o->pic_type_ext = u.idr ? 1 : 0;
    bool interlaced = !s->frame_mbs_only && (u.fields > 0 || s->mbaff);
    o->interlaced = interlaced;
    o->pic_struct = u.fields == 1 ? (u.first_bottom ? 2 : 1) : 3;
    o->top_first = u.fields > 0 ? !u.first_bottom : u.delta_poc_bottom >= 0;
    o->progressive = !interlaced;
    o->dec_height = s->height();
    o->dec_width = s->width();
    o->crop_left = s->crop_left;
    o->crop_top = s->crop_top;
    o->crop_right = s->width() - s->crop_right;
    o->crop_bottom = s->height() - s->crop_bottom;
    o->aspect = s->aspect_code();
    o->start_phys = d.phys_at(0);
    o->end_phys = d.phys_at(u.size);
    o->consumed = (int32_t)u.size;
}

bool unit_skipped(Decoder &d, const Unit &u, const vpu_dec_param_rec &p) {
    bool intra = u.pic_type == 0;
    if (p.key_search) {
        if (!d.key_found && !intra) return true;
        d.key_found = true;
    } else {
        d.key_found = false;
    }
    if (p.skip_mode == 1) return !intra;
    if (p.skip_mode == 2) return u.pic_type == 2 && !u.ref;
    return false;
}

// Sends n bytes to the main decoder under a new tag; the tag, or -1 when
// libavcodec refuses them. A picture taken out on the way goes to *disp.
int64_t send_bytes(Decoder &d, const uint8_t *data, uint32_t n, bool from_ring, int *disp) {
    if (av_new_packet(d.pkt, (int)n) < 0) return -1;
    if (from_ring) d.copy_out(0, d.pkt->data, n);
    else memcpy(d.pkt->data, data, n);
    int64_t tag = d.next_tag++;
    d.pkt->pts = d.pkt->dts = tag;
    int r = avcodec_send_packet(d.av, d.pkt);
    if (r == AVERROR(EAGAIN)) {  // a picture waits to be taken first
        if (*disp == -3) *disp = take_picture(d);
        r = avcodec_send_packet(d.av, d.pkt);
    }
    av_packet_unref(d.pkt);
    return r < 0 ? -1 : tag;
}

// The key frame held back from skip mode 1 goes to the main decoder first,
// as the reference of what follows; its picture was shown already.
void feed_held_key(Decoder &d, int *disp) {
    if (!d.key_held) return;
    d.key_held = false;
    send_bytes(d, d.key_unit.data(), (uint32_t)d.key_unit.size(), false, disp);
}

// Sends a unit tagged for buffer i; false when libavcodec refuses it.
bool send_unit(Decoder &d, const Unit &u, int i, int *disp) {
    feed_held_key(d, disp);
    int64_t tag = send_bytes(d, nullptr, u.payload, true, disp);
    if (tag < 0) return false;
    d.fb[i].state = Buf::Pending;
    d.fb[i].tag = tag;
    return true;
}

// Skip mode 1 with nothing pending: the key frame at the read pointer is
// decoded on its own into buffer i and can be shown at once, since no other
// picture comes before it. The unit is kept for the main decoder.
bool decode_key_alone(Decoder &d, const Unit &u, int i) {
    if (!d.alone) d.alone = new_codec(d.extradata);
    if (!d.alone || av_new_packet(d.pkt, (int)u.payload) < 0) return false;
    d.copy_out(0, d.pkt->data, u.payload);
    d.key_unit.assign(d.pkt->data, d.pkt->data + u.payload);
    int r = avcodec_send_packet(d.alone, d.pkt);
    av_packet_unref(d.pkt);
    avcodec_send_packet(d.alone, nullptr);
    bool got = false;
    while (r >= 0 && avcodec_receive_frame(d.alone, d.pic) >= 0) {
        if (!got) write_picture(d, d.pic, d.fb[i]);
        got = true;
        av_frame_unref(d.pic);
    }
    avcodec_flush_buffers(d.alone);
    if (!got) return false;
    d.key_held = true;
    d.fb[i].state = Buf::Shown;
    d.fb[i].tag = -1;
    return true;
}

// A unit whose pictures are larger than the registered buffers, seen for
// the first time.
bool new_larger_size(const Decoder &d, const Unit &u) {
    const Sps *s = u.pps_id >= 0 ? d.ps.sps_of(u.pps_id) : nullptr;
    return s && (s->width() > d.reg_w || s->height() > d.reg_h) &&
           (s->width() != d.change_w || s->height() != d.change_h);
}

// Before a larger picture every picture of the old size comes out, one per
// start: the index shown, or -1 when the old pictures are all out.
int drain_for_size_change(Decoder &d, const Unit &u) {
    d.key_held = false;
    if (!d.change_drain) {
        avcodec_send_packet(d.av, nullptr);
        d.change_drain = true;
    }
    int shown = take_picture(d);
    if (shown < 0) shown = show_lost(d);
    if (shown >= 0) return shown;
    avcodec_flush_buffers(d.av);
    d.change_drain = false;
    const Sps *s = d.ps.sps_of(u.pps_id);
    d.change_w = s->width();
    d.change_h = s->height();
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------

int dec_open(const vpu_dec_open_rec &rec, Decoder **out) {
    if (rec.format != kFormatH264 || rec.map_type != 0) return -EINVAL;
    if (rec.ring_size <= 0 || !phys_contains(rec.ring_phys, (size_t)rec.ring_size)) return -EINVAL;
    Decoder *d = new Decoder;
    d->ring_phys = rec.ring_phys;
    d->ring_size = (uint32_t)rec.ring_size;
    d->ring = arena_ptr(rec.ring_phys);
    d->interleave = rec.chroma_interleave != 0;
    d->pkt = av_packet_alloc();
    d->pic = av_frame_alloc();
    if (!d->pkt || !d->pic) {
        dec_close(d);
        return -ENOMEM;
    }
    *out = d;
    return 0;
}

void dec_close(Decoder *d) {
    if (!d) return;
    avcodec_free_context(&d->av);
    avcodec_free_context(&d->alone);
    av_packet_free(&d->pkt);
    av_frame_free(&d->pic);
    delete d;
}

void dec_get_bits(const Decoder *d, uint32_t *read_phys, uint32_t *write_phys, uint32_t *free_bytes) {
    *read_phys = d->ring_phys + d->rd;
    *write_phys = d->ring_phys + d->wr;
    *free_bytes = d->ring_size - d->count;
}

int dec_update(Decoder *d, int bytes) {
    if (bytes < 0 || (uint32_t)bytes > d->ring_size - d->count) return -EINVAL;
    if (bytes == 0) {
        d->eos = true;
        return 0;
    }
    d->wr = (uint32_t)(((uint64_t)d->wr + (uint32_t)bytes) % d->ring_size);
    d->count += (uint32_t)bytes;
    if (!d->drained) d->eos = false;  // the stream goes on
    return 0;
}

int dec_initial_info(Decoder *d, vpu_init_info_rec *info) {
    if (!d->have_seq) {
        if (d->count == 0) return -EAGAIN;
        std::vector<uint8_t> extradata;
        uint32_t used = 0;
        uint8_t first = d->at(0);
        if (first == 1) {
            used = parse_avcc(*d, &extradata);
        } else {
            bool annexb = !length_prefixed_sets(*d) && (start_code_at(*d, 0) || (first == 0 && start_code_at(*d, 1)));
            d->len_size = annexb ? 0 : 4;
            used = parse_inline_sets(*d, &extradata);
        }
        if (used == 0) return -EAGAIN;
        // The active SPS: the one the first PPS names.
        const Sps *s = nullptr;
        for (int i = 0; i < 256 && !s; ++i) s = d->ps.sps_of(i);
        if (!s) return -EINVAL;
        if (!supported(*s)) return VPU_INIT_UNSUPPORTED;
        if (!open_codec(*d, extradata)) return -EINVAL;
        d->seq = *s;
        d->consume(used);
        d->have_seq = true;
        d->min_frames = d->seq.reorder_depth() + 1;
    }
    const Sps &s = d->seq;
    *info = vpu_init_info_rec{};
    info->width = s.width();
    info->height = s.height();
    uint64_t den = 2 * (uint64_t)s.num_units_in_tick;
    if (s.timing && s.time_scale <= INT32_MAX && den <= INT32_MAX) {  // else the defaults hold
        info->fr_num = (int32_t)s.time_scale;
        info->fr_den = (int32_t)den;
    }
    info->crop_left = s.crop_left;
    info->crop_top = s.crop_top;
    info->crop_right = s.width() - s.crop_right;
    info->crop_bottom = s.height() - s.crop_bottom;
    info->min_frames = d->min_frames;
    info->profile = s.profile_idc;
    info->level = s.level_idc;
    info->interlace = s.frame_mbs_only ? 0 : 1;
    info->aspect = s.aspect_code();
    return 0;
}

int dec_register(Decoder *d, const vpu_frame_rec *frames, int count) {
    if (!d->have_seq || count < d->min_frames || count > kMaxFrames) return -EINVAL;
    uint64_t w = (uint64_t)d->seq.width(), h = (uint64_t)d->seq.height();
    for (int i = 0; i < count; ++i) {
        const vpu_frame_rec &f = frames[i];
        if (f.stride_y <= 0 || f.stride_c <= 0) return -EINVAL;
        uint64_t sy = (uint64_t)f.stride_y, sc = (uint64_t)f.stride_c;
        uint64_t luma = (h - 1) * sy + w;
        uint64_t chroma_pitch = d->interleave ? 2 * sc : sc;
        uint64_t chroma_row = d->interleave ? w : w / 2;
        uint64_t chroma = (h / 2 - 1) * chroma_pitch + chroma_row;
        if (sy < w || chroma_pitch < chroma_row) return -EINVAL;
        if (!phys_contains(f.y_phys, luma) || !phys_contains(f.cb_phys, chroma) ||
            (!d->interleave && !phys_contains(f.cr_phys, chroma)))
            return -EINVAL;
    }
    if (d->nfb > 0) avcodec_flush_buffers(d->av);  // registered again: nothing pending survives
    d->nfb = count;
    for (int i = 0; i < count; ++i) {
        FrameBuf &b = d->fb[i];
        b = FrameBuf{};
        b.y = frames[i].y_phys;
        b.cb = frames[i].cb_phys;
        b.cr = frames[i].cr_phys;
        b.sy = frames[i].stride_y;
        b.sc = frames[i].stride_c;
    }
    d->reg_w = (int)w;
    d->reg_h = (int)h;
    return 0;
}

int dec_start(Decoder *d, const vpu_dec_param_rec &p, bool skip_all) {
    if (d->nfb == 0) return -EINVAL;
    if (d->ended) return VPU_START_END_OF_STREAM;
    vpu_output_info_rec &o = d->report;
    Unit u;
    Scan s = scan_unit(*d, &u);
    if (s == Scan::Corrupt) {
        d->skip_to_write();
        s = d->eos ? Scan::None : Scan::Need;
    }
    if (s == Scan::Need) return VPU_START_NEED_DATA;

    o = vpu_output_info_rec{};
    o.disp_idx = -3;
    o.dec_idx = -3;
    d->report_ready = true;
    if (s == Scan::None) {  // the end: drain libavcodec, one picture per start
        d->skip_to_write();
        d->key_held = false;
        if (!d->drained) {
            avcodec_send_packet(d->av, nullptr);
            d->drained = true;
        }
        o.disp_idx = take_picture(*d);
        if (o.disp_idx == -1) {
            int lost = show_lost(*d);
            if (lost >= 0) o.disp_idx = lost;
            else d->ended = true;
        }
        return 0;
    }

    // Between starts libavcodec holds at most min_frames - 1 pictures; a
    // tag beyond that belongs to a picture it failed. Every decoded index
    // is shown once, so that one is shown (with what its buffer held).
    if (pending_count(*d) >= d->min_frames) {
        o.disp_idx = show_lost(*d);
        return 0;
    }
    if (new_larger_size(*d, u)) {
        o.disp_idx = drain_for_size_change(*d, u);
        if (o.disp_idx >= 0) return 0;  // the unit stays in the ring
        o.disp_idx = -3;
    }
    describe_unit(*d, u, &o);
    if (skip_all || unit_skipped(*d, u, p)) {
        o.dec_idx = -2;
        d->consume(u.size);
        o.disp_idx = take_picture(*d);
        return 0;
    }
    int free_i = -1;
    for (int i = 0; i < d->nfb && free_i < 0; ++i)
        if (d->fb[i].state == Buf::Free) free_i = i;
    if (free_i < 0) {  // the unit waits in the ring
        o.dec_idx = -1;
        o.disp_idx = take_picture(*d);
        return 0;
    }
    if (p.skip_mode == 1 && pending_count(*d) == 0 && decode_key_alone(*d, u, free_i)) {
        o.dec_idx = o.disp_idx = free_i;
        d->consume(u.size);
        return 0;
    }
    int disp = -3;
    o.dec_idx = send_unit(*d, u, free_i, &disp) ? free_i : -3;
    d->consume(u.size);
    if (disp == -3) disp = take_picture(*d);
    o.disp_idx = disp == -1 ? -3 : disp;
    return 0;
}

void dec_output(Decoder *d, vpu_output_info_rec *out) {
    if (d->report_ready) {
        *out = d->report;
        d->report_ready = false;
        if (out->dec_idx <= -3 && (out->disp_idx == -2 || out->disp_idx == -3)) out->status |= kStatusNothing;
        return;
    }
    *out = vpu_output_info_rec{};
    out->disp_idx = -3;
    out->dec_idx = -3;
    out->status = kStatusNothing;
}

int dec_flush(Decoder *d) {
    d->rd = d->wr = 0;
    d->count = 0;
    d->eos = d->drained = d->ended = false;
    d->key_found = false;
    d->report_ready = false;
    d->key_held = d->change_drain = false;
    if (d->av) avcodec_flush_buffers(d->av);
    release_pending(*d);
    return 0;
}

int dec_clear(Decoder *d, int index) {
    if (index < 0 || index >= d->nfb) return -EINVAL;
    d->fb[index].state = Buf::Free;
    d->fb[index].tag = -1;
    return 0;
}

}  // namespace vpu
