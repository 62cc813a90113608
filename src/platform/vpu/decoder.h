// The software VPU behind "/dev/soc_vpu": one decoder instance reading its
// bitstream ring as the hardware does and decoding H.264 with libavcodec
// into the registered frame buffers.
#pragma once

#include <stdint.h>

#include "platform/vpudev.h"

namespace vpu {

struct Decoder;

// Results are 0 or a negative errno, except where said.
int dec_open(const vpu_dec_open_rec &rec, Decoder **out);
void dec_close(Decoder *d);
void dec_get_bits(const Decoder *d, uint32_t *read_phys, uint32_t *write_phys, uint32_t *free_bytes);
int dec_update(Decoder *d, int bytes);
// 0 and the record filled; VPU_INIT_UNSUPPORTED for a sequence that cannot
// be decoded; other nonzero values while no sequence header is buffered.
int dec_initial_info(Decoder *d, vpu_init_info_rec *info);
int dec_register(Decoder *d, const vpu_frame_rec *frames, int count);
// 0, VPU_START_END_OF_STREAM or VPU_START_NEED_DATA; other negative
// values when nothing can be started at all (no registration). With
// skip_all the unit is taken and reported skipped whatever param asks.
int dec_start(Decoder *d, const vpu_dec_param_rec &param, bool skip_all = false);
void dec_output(Decoder *d, vpu_output_info_rec *out);
int dec_flush(Decoder *d);
int dec_clear(Decoder *d, int index);

}  // namespace vpu
