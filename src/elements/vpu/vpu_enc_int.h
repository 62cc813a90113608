// VPU wrapper, encoder side: what the interface and the frame step share.
#pragma once

#include <stdint.h>

#include "vpu/vpu_io.h"
#include "vpu/vpu_wrapper_enc.h"

// Waits of VpuEncWaitBusy.
#define VPU_ENC_WAIT_TRIES 5
#define VPU_ENC_WAIT_MS 500

// Packs the plane addresses of a frame record for a tiled frame map, from
// the record's luma and Cb addresses and the bottom-field luma and chroma
// addresses (tiled field map).
void VpuEncPackTiled(vpu_frame_rec *rec, int mapType, uint32_t yBottom, uint32_t cBottom);

// The native address of a 32-bit address word.
inline unsigned char *VpuEncPtr(uint32_t addr) { return (unsigned char *)(uintptr_t)addr; }
