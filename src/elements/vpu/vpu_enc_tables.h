// Tables of the encoder half: the Motion-JPEG tables that the open record
// carries and the MPEG-4 level choice.
#pragma once

#include <stdint.h>

#include "platform/vpudev_enc.h"

// Huffman tables of ITU-T T.81 Annex K (K.3 to K.6): the code counts for
// lengths 1 to 16, then the values in code order.
extern const uint8_t lumaDcBits[16];
extern const uint8_t lumaDcValue[12];
extern const uint8_t chromaDcBits[16];
extern const uint8_t chromaDcValue[12];
extern const uint8_t lumaAcBits[16];
extern const uint8_t lumaAcValue[162];
extern const uint8_t chromaAcBits[16];
extern const uint8_t chromaAcValue[162];

// Quantisation tables, in the order the driver takes them.
extern const uint8_t lumaQ2[64];
extern const uint8_t chromaBQ2[64];
extern const uint8_t chromaRQ2[64];

// One row per Motion-JPEG source format (0 to 4): four components of id,
// horizontal and vertical factor, quantisation, DC and AC table.
#define VPU_ENC_MJPG_FORMATS 5
extern const uint8_t cInfoTable[VPU_ENC_MJPG_FORMATS][VPU_ENC_CINFO_SIZE];

// Fills the Motion-JPEG section of the open record for a source format
// below VPU_ENC_MJPG_FORMATS.
void VpuMJPGSetMX6Tables(vpu_enc_mjpg_sec *sec, int format);

// MPEG-4 Simple Profile level code (profile-and-level indication) for a
// picture size and frame rate.
int VpuEncMpeg4Level(int width, int height, int frameRate);
