// VPU wrapper, decoder input side: the codec headers written into the ring
// in front of VC-1, VP8 and DivX 3 input. Numbers are little-endian.
#include <string.h>

#include "vpu_dec_context.h"

namespace {

// Builds the small headers that VC-1, VP8 and DivX 3 input needs in front of its payload. The
// sequence builders already include what the first frame needs, so a caller writes either a
// sequence header or a frame header before an input, not both. Each public builder writes into a
// caller-supplied buffer and returns the byte count, which the caller uses to place the payload.
// VP8 and DivX 3 share one layout and differ only in signature and four-character code.
constexpr int kVc1NalCodecDataMax = 252;
constexpr int kIvfFileHeader = 32;

unsigned char *put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
    return p + 4;
}
unsigned char *put16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    return p + 2;
}
unsigned char *put_bytes(unsigned char *p, const char *four) {
    memcpy(p, four, 4);
    return p + 4;
}

bool starts_with_start_code(const unsigned char *data, int length) {
    return data && length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
}

// IVF file header with the given signature and four-character code, then
// the first frame's header.
int ivf_seq_header(unsigned char *out, const char *signature, const char *fourcc, int width, int height,
                   int length) {
    // The fields add up to 32 bytes, so p ends where the 12-byte frame header begins and the
    // result is 44.
    unsigned char *p = put_bytes(out, signature);
    p = put16(p, 0);
    p = put16(p, kIvfFileHeader);
    p = put_bytes(p, fourcc);
    p = put16(p, (uint32_t)width);
    p = put16(p, (uint32_t)height);
    p = put32(p, 1);
    p = put32(p, 1);
    p = put32(p, 0);
    p = put32(p, 0);
    return kIvfFileHeader + VP8CreateFrameHeader(p, length);
}

}  // namespace

int VC1CreateRCVSeqHeader(unsigned char *out, const unsigned char *codecData, int width, int height,
                          int length) {
    static const unsigned char kStart[8] = {0xFF, 0xFF, 0xFF, 0x85, 0x04, 0x00, 0x00, 0x00};
    memcpy(out, kStart, sizeof kStart);
    memcpy(out + 8, codecData, 4);
    unsigned char *p = put32(out + 12, (uint32_t)height);
    p = put32(p, (uint32_t)width);
    // The payload length shares its word with a flag in the top bit: length 1000 is stored as
    // 0x800003E8.
    put32(p, (uint32_t)length | 0x80000000u);
    return 24;
}

int VC1CreateNALSeqHeader(unsigned char *out, const unsigned char *codecData, int codecDataLength,
                          const unsigned char *data, int length) {
    int n = codecDataLength - 1;
    // 252 codec data bytes plus a 4-byte start code give exactly VPU_MAX_HEADER. The first codec
    // data byte is skipped, so 30 bytes of codec data yield 29.
    if (n > kVc1NalCodecDataMax) n = kVc1NalCodecDataMax;
    if (n < 0) n = 0;
    memcpy(out, codecData + 1, (size_t)n);
    return n + VC1CreateNalFrameHeader(out + n, data, length);
}

int VC1CreateRCVFrameHeader(unsigned char *out, int length) {
    put32(out, (uint32_t)length);
    return 4;
}

int VC1CreateNalFrameHeader(unsigned char *out, const unsigned char *data, int length) {
    // Input that already begins with 00 00 01 gets no second start code, so 0 is a normal result.
    if (starts_with_start_code(data, length)) return 0;
    static const unsigned char kFrameStart[4] = {0x00, 0x00, 0x01, 0x0D};
    memcpy(out, kFrameStart, 4);
    return 4;
}

int VP8CreateSeqHeader(unsigned char *out, int width, int height, int length) {
    return ivf_seq_header(out, "DKIF", "VP80", width, height, length);
}

int VP8CreateFrameHeader(unsigned char *out, int length) {
    unsigned char *p = put32(out, (uint32_t)length);
    // The eight bytes after the length are the IVF timestamp, left at zero.
    p = put32(p, 0);
    put32(p, 0);
    return 12;
}

int DIV3CreateSeqHeader(unsigned char *out, int width, int height, int length) {
    return ivf_seq_header(out, "CNMV", "DIV3", width, height, length);
}

int DIV3CreateFrameHeader(unsigned char *out, int length) { return VP8CreateFrameHeader(out, length); }
