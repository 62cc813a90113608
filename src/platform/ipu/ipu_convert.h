// The IPU's conversion engine: crop, colour conversion, rotation and
// scaling of one task, in software (internal to the IPU stand-in).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "platform/ipudev.h"

// Bytes a frame of the given format and size occupies, 0 when the format is
// unknown or the size does not suit it (odd sizes of subsampled formats).
size_t ipu_frame_bytes(uint32_t fourcc, uint32_t width, uint32_t height);
// Nonzero when the format can be written by the IPU (and shown by a frame
// buffer); bits per pixel of an output format, 0 for others.
int ipu_output_bpp(uint32_t fourcc);

// Checks a task against its frames (not its addresses): 0 when it can run,
// 13..16 when one crop overhangs its frame and a cut by 8 moves toward a
// valid task, a negative errno value when no cut can fix it.
int ipu_task_verify(const ipu_task *t);

// Runs a task whose verify answer was 0 on the given input and output
// frames (in: ipu_frame_bytes of the input; out: output width x height x
// bytes per pixel). Returns 0 or a negative errno value (nothing written).
int ipu_task_convert(const ipu_task *t, const uint8_t *in, uint8_t *out);
