// H.264 parameter-set and slice-header parsing for the VPU stand-in.
#include "h264.h"

#include <algorithm>

namespace vpu {

// Reads k bits, most significant first, and is the one place where bit moves, so ue() and se()
// inherit its bounds check. Past the end, bit still advances and each missing bit counts as 0;
// callers can therefore read a run of fields and test err once afterwards. k may be 0, giving 0,
// up to 32.
uint32_t BitReader::u(int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; ++i) {
        uint32_t b = 0;
        if (bit < n * 8) b = (p[bit >> 3] >> (7 - (bit & 7))) & 1;
        else err = true;
        ++bit;
        v = (v << 1) | b;
    }
    return v;
}

// Exp-Golomb code: counts the zeros before the first 1, then reads that many more bits as an
// offset. For 00101, zeros is 2 and the remaining bits 01 give 3 + 1 = 4. The err test ends the
// loop at the end of data, where u(1) would return 0 forever; the limit of 31 keeps the shift
// within 32 bits.
uint32_t BitReader::ue() {
    int zeros = 0;
    while (u(1) == 0) {
        if (err || ++zeros > 31) {
            err = true;
            return 0;
        }
    }
    if (zeros == 0) return 0;
    return ((1u << zeros) - 1) + u(zeros);
}

// Maps the unsigned code to alternating signs: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2.
int32_t BitReader::se() {
    uint32_t k = ue();
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
}

size_t nal_to_rbsp(const uint8_t *nal, size_t n, uint8_t *out, size_t cap) {
    size_t o = 0;
    int zeros = 0;
    for (size_t i = 0; i < n && o < cap; ++i) {
        uint8_t b = nal[i];
        // Only a 3 after two zeros is dropped, and the count restarts there, so 00 00 03 00 00 03
        // 01 becomes 00 00 00 00 01.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out[o++] = b;
    }
    return o;
}

// Resolved on each call rather than when the PPS is parsed, so a PPS may be stored before its SPS.
// The sps index needs no check here because parse_pps accepts ids only up to 31. The pointer
// refers into this ParamSets and sees later changes to that entry.
const Sps *ParamSets::sps_of(int pps_id) const {
    if (pps_id < 0 || pps_id > 255 || !pps[pps_id].valid) return nullptr;
    const Sps &s = sps[pps[pps_id].sps_id];
    return s.valid ? &s : nullptr;
}

namespace {

void skip_scaling_list(BitReader &br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !br.err; ++j) {
        // Once next becomes 0 the list carries no more deltas, so the remaining rounds must read
        // nothing. With the starting value 8, a first delta of -8 ends the list after one code.
        if (next != 0) next = (last + br.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

void skip_hrd(BitReader &br) {
    uint32_t cpb_cnt = br.ue() + 1;
    // Bounds the loop below; setting err also makes parse_vui stop before the reorder fields,
    // since the bit position no longer means anything.
    if (cpb_cnt > 32) {
        br.err = true;
        return;
    }
    br.u(4);
    br.u(4);
    for (uint32_t i = 0; i < cpb_cnt && !br.err; ++i) {
        br.ue();
        br.ue();
        br.u(1);
    }
    br.u(20);
}

void parse_vui(BitReader &br, Sps &s) {
    if (br.u(1)) {  // aspect_ratio_info_present_flag
        s.aspect_idc = (int)br.u(8);
        if (s.aspect_idc == 255) {
            s.sar_w = (int)br.u(16);
            s.sar_h = (int)br.u(16);
        }
    }
    if (br.u(1)) br.u(1);  // overscan
    if (br.u(1)) {         // video signal type
        br.u(4);
        if (br.u(1)) br.u(24);
    }
    if (br.u(1)) {  // chroma location
        br.ue();
        br.ue();
    }
    if (br.u(1)) {  // timing
        s.num_units_in_tick = br.u(32);
        s.time_scale = br.u(32);
        br.u(1);
        // Set only when both values are nonzero, so a user of timing can divide by either.
        s.timing = s.num_units_in_tick != 0 && s.time_scale != 0;
    }
    int nal_hrd = (int)br.u(1);
    if (nal_hrd) skip_hrd(br);
    int vcl_hrd = (int)br.u(1);
    if (vcl_hrd) skip_hrd(br);
    // Present if either HRD block was, which is why both flags are kept; reading it
    // unconditionally would shift the fields after it.
    if (nal_hrd || vcl_hrd) br.u(1);  // low_delay_hrd_flag
    br.u(1);                          // pic_struct_present_flag
    if (br.err) return;
    if (br.u(1)) {  // bitstream_restriction_flag
        br.u(1);
        br.ue();
        br.ue();
        br.ue();
        br.ue();
        uint32_t reorder = br.ue();
        br.ue();  // max_dec_frame_buffering
        // Zeros read past the end would otherwise pass for a reorder depth of 0 and override the
        // level-based depth.
        if (!br.err) {
            s.restriction = true;
            s.num_reorder_frames = (int)std::min<uint32_t>(reorder, 16);
        }
    }
}

}  // namespace

// Without the VUI value, divides the level's macroblock limit by the frame size, capped at 15. A
// 120x68 frame at level 40 gives 32768 / 8160 = 4. A level missing from the table, or an empty
// frame size, leaves 15.
int Sps::reorder_depth() const {
    if (restriction) return num_reorder_frames;
    // Level limits on the decoded picture buffer (macroblocks).
    static const int kMaxDpbMbs[][2] = {
        {10, 396},     {11, 900},     {12, 2376},    {13, 2376},    {20, 2376},   {21, 4752},
        {22, 8100},    {30, 8100},    {31, 18000},   {32, 20480},   {40, 32768},  {41, 32768},
        {42, 34816},   {50, 110400},  {51, 184320},  {52, 184320},
    };
    int depth = 15;
    int mbs = mb_width * mb_height;
    for (const auto &l : kMaxDpbMbs)
        if (l[0] == level_idc && mbs > 0) depth = std::min(l[1] / mbs, depth);
    return depth;
}

int32_t Sps::aspect_code() const {
    if (aspect_idc >= 1 && aspect_idc <= 16) return aspect_idc;
    // A 4:3 sample ratio gives 0x00040003. Widths from 32768 up set the sign bit, so a negative
    // result is still a valid code.
    if (aspect_idc == 255 && sar_w > 0 && sar_h > 0) return (int32_t)(((uint32_t)sar_w << 16) | (uint32_t)sar_h);
    return 0;
}

// Fills a local Sps and copies it to out only on success, so a rejected SPS leaves the caller's
// entry untouched. Fields that are not kept must still be read, because each one's position
// depends on those before it.
bool parse_sps(const uint8_t *rbsp, size_t n, Sps *out) {
    BitReader br(rbsp, n);
    Sps s;
    s.profile_idc = (int)br.u(8);
    br.u(8);  // constraint flags
    s.level_idc = (int)br.u(8);
    uint32_t id = br.ue();
    if (id > 31) return false;
    s.sps_id = (int)id;
    switch (s.profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
    case 128: case 138: case 139: case 134: case 135:
        s.chroma_format_idc = (int)br.ue();
        if (s.chroma_format_idc > 3) return false;
        if (s.chroma_format_idc == 3) s.separate_colour_plane = (int)br.u(1);
        s.bit_depth_luma = (int)br.ue() + 8;
        s.bit_depth_chroma = (int)br.ue() + 8;
        br.u(1);        // qpprime_y_zero_transform_bypass_flag
        if (br.u(1)) {  // seq_scaling_matrix_present_flag
            // The first six lists have 16 entries and the others 64; 4:4:4 has four more of the
            // large ones.
            int lists = s.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i)
                if (br.u(1)) skip_scaling_list(br, i < 6 ? 16 : 64);
        }
        break;
    default:
        break;
    }
    uint32_t lf = br.ue();
    if (lf > 12) return false;
    s.log2_max_frame_num = (int)lf + 4;
    uint32_t poc = br.ue();
    if (poc > 2) return false;
    s.poc_type = (int)poc;
    if (poc == 0) {
        uint32_t lp = br.ue();
        if (lp > 12) return false;
        s.log2_max_poc_lsb = (int)lp + 4;
    } else if (poc == 1) {
        br.u(1);
        br.se();
        br.se();
        uint32_t cycle = br.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && !br.err; ++i) br.se();
    }
    br.ue();  // max_num_ref_frames
    br.u(1);  // gaps_in_frame_num_value_allowed_flag
    uint32_t w = br.ue() + 1, h = br.ue() + 1;
    // Caps the coded dimensions at 1024 units before they are converted to int and multiplied.
    if (w > 1024 || h > 1024) return false;
    s.frame_mbs_only = (int)br.u(1);
    if (!s.frame_mbs_only) s.mbaff = (int)br.u(1);
    br.u(1);  // direct_8x8_inference_flag
    s.mb_width = (int)w;
    // When frame_mbs_only is 0 the coded height counts field rows, so 34 becomes 68 frame rows.
    s.mb_height = (int)h * (2 - s.frame_mbs_only);
    if (br.u(1)) {  // frame_cropping_flag
        uint32_t l = br.ue(), r = br.ue(), t = br.ue(), b = br.ue();
        // Crop offsets come in chroma-sized units, doubled vertically for field-capable streams.
        // For progressive 4:2:0, cy is 2, so a bottom offset of 4 removes 8 lines: 1088 becomes
        // 1080.
        int cx = 1, cy = 2 - s.frame_mbs_only;
        if (s.chroma_format_idc == 1) cx = 2, cy *= 2;
        else if (s.chroma_format_idc == 2) cx = 2;
        uint64_t W = (uint64_t)s.width(), H = (uint64_t)s.height();
        // A crop that would leave no picture is ignored and the SPS is still accepted, with all
        // crop fields at 0.
        if ((uint64_t)(l + r) * cx < W && (uint64_t)(t + b) * cy < H) {
            s.crop_left = (int)(l * cx);
            s.crop_right = (int)(r * cx);
            s.crop_top = (int)(t * cy);
            s.crop_bottom = (int)(b * cy);
        }
    }
    // Must come before the VUI: errors up to here reject the SPS, whereas later ones do not.
    if (br.err) return false;
    if (br.u(1)) parse_vui(br, s);  // a truncated VUI keeps what it gave
    s.valid = true;
    *out = s;
    return true;
}

// Reads just the leading fields needed for slice headers and does not require the SPS to be known
// yet.
bool parse_pps(const uint8_t *rbsp, size_t n, Pps *out) {
    BitReader br(rbsp, n);
    Pps p;
    uint32_t id = br.ue(), sid = br.ue();
    if (id > 255 || sid > 31) return false;
    p.pps_id = (int)id;
    p.sps_id = (int)sid;
    br.u(1);  // entropy_coding_mode_flag
    p.bottom_field_pic_order_present = (int)br.u(1);
    if (br.err) return false;
    p.valid = true;
    *out = p;
    return true;
}

// Needs the PPS and its SPS already stored in ps, since they decide which fields exist and how
// wide they are. Stops after the picture order count fields; out is written only on success.
bool parse_slice_header(const uint8_t *rbsp, size_t n, bool idr, const ParamSets &ps,
                        SliceHeader *out) {
    BitReader br(rbsp, n);
    SliceHeader h;
    h.first_mb = (int)br.ue();
    uint32_t type = br.ue();
    if (type > 9) return false;
    // Types 5 to 9 fold onto 0 to 4, so 7 is stored as 2.
    h.slice_type = (int)(type % 5);
    uint32_t pps_id = br.ue();
    if (pps_id > 255) return false;
    h.pps_id = (int)pps_id;
    const Sps *s = ps.sps_of(h.pps_id);
    if (!s) return false;
    if (s->separate_colour_plane) br.u(2);
    h.frame_num = (int)br.u(s->log2_max_frame_num);
    if (!s->frame_mbs_only) {
        h.field_pic = (int)br.u(1);
        if (h.field_pic) h.bottom_field = (int)br.u(1);
    }
    if (idr) h.idr_pic_id = (int)br.ue();
    if (s->poc_type == 0) {
        h.poc_lsb = (int)br.u(s->log2_max_poc_lsb);
        // Field pictures carry no bottom delta, so delta_poc_bottom stays 0 for them.
        if (ps.pps[h.pps_id].bottom_field_pic_order_present && !h.field_pic) h.delta_poc_bottom = br.se();
    }
    if (br.err) return false;
    *out = h;
    return true;
}

}  // namespace vpu
