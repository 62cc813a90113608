// H.264 headers as the VPU stand-in reads them: parameter sets and the
// slice-header fields that delimit pictures and describe them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vpu {

// NAL unit types.
enum : int {
    NAL_SLICE = 1,
    NAL_DPA = 2,
    NAL_IDR = 5,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9,
};

// Reads an RBSP (emulation-prevention bytes already removed); reading past
// the end gives zeros and sets err.
struct BitReader {
    const uint8_t *p;
    size_t n;
    size_t bit = 0;
    bool err = false;
    BitReader(const uint8_t *data, size_t size) : p(data), n(size) {}
    uint32_t u(int k);
    uint32_t ue();
    int32_t se();
};

// Removes emulation-prevention bytes from at most cap bytes of a NAL
// payload; returns the RBSP length.
size_t nal_to_rbsp(const uint8_t *nal, size_t n, uint8_t *out, size_t cap);

struct Sps {
    bool valid = false;
    int profile_idc = 0, level_idc = 0, sps_id = 0;
    int chroma_format_idc = 1, separate_colour_plane = 0, bit_depth_luma = 8, bit_depth_chroma = 8;
    int log2_max_frame_num = 4, poc_type = 0, log2_max_poc_lsb = 4;
    int mb_width = 0, mb_height = 0;  // mb_height counts frame macroblock rows
    int frame_mbs_only = 1, mbaff = 0;
    int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;  // pixels
    int aspect_idc = 0, sar_w = 0, sar_h = 0;
    bool timing = false;
    uint32_t num_units_in_tick = 0, time_scale = 0;
    bool restriction = false;
    int num_reorder_frames = 0;

    int width() const { return mb_width * 16; }
    int height() const { return mb_height * 16; }
    // Pictures the decoder may hold back for reordering, as a strictly
    // compliant decoder derives it (from the VUI, else from the level).
    int reorder_depth() const;
    // Aspect word: idc 1..16 in the low byte, Extended_SAR as w << 16 | h.
    int32_t aspect_code() const;
};

struct Pps {
    bool valid = false;
    int pps_id = 0, sps_id = 0;
    int bottom_field_pic_order_present = 0;
};

struct SliceHeader {
    int first_mb = 0, slice_type = 0, pps_id = 0, frame_num = 0;
    int field_pic = 0, bottom_field = 0, idr_pic_id = 0, poc_lsb = 0, delta_poc_bottom = 0;
};

// The parameter sets seen so far, by id.
struct ParamSets {
    Sps sps[32];
    Pps pps[256];
    // The SPS a PPS id leads to, or null.
    const Sps *sps_of(int pps_id) const;
};

// Parsers over an RBSP that starts after the one-byte NAL header.
bool parse_sps(const uint8_t *rbsp, size_t n, Sps *out);
bool parse_pps(const uint8_t *rbsp, size_t n, Pps *out);
bool parse_slice_header(const uint8_t *rbsp, size_t n, bool idr, const ParamSets &ps,
                        SliceHeader *out);

}  // namespace vpu
