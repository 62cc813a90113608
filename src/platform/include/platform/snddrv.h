// Sound-driver service: PCM streams by device name, hardware and software
// parameter blocks, wait, interleaved write, delay, prepare, drop, and the
// queries of caps probing. A thin layer over ALSA's PCM interface.
//
// The device name "default" opens the ALSA PCM named by the setting
// SNDDRV_PCM, or ALSA's "default" when that is unset; other names are ALSA
// PCM names. Streams are opened non-blocking. Results are 32-bit: negative
// is a failure (one of SNDDRV_ERR_* or a host -errno), anything else
// success.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SNDDRV_ERR_BUSY (-0x290000)       // device held by another user
#define SNDDRV_ERR_TIMEOUT (-0x320000)    // wait ran out
#define SNDDRV_ERR_AGAIN (-0x390000 + 1)  // no room now: wait and write again
#define SNDDRV_ERR_UNDERRUN (-0x410000)   // underrun: prepare, then write again

// Stream codes of snddrv_pcm_open.
#define SNDDRV_PCM_STREAM_PLAYBACK 1

// PCM handle: an id from 1 in the service's table; 0 is none.
typedef uint32_t snddrv_pcm_t;

// Format codes of the format mask (snddrv_pcm_hw_params_get_format_mask,
// snddrv_pcm_hw_params_test_format_mask). The mask is the OR of the codes of
// the formats a stream can play; code 0 is never in it. These are the
// service's own codes, not ALSA's format numbers.
enum {
    SNDDRV_FMT_S8 = 1 << 0,
    SNDDRV_FMT_U8 = 1 << 1,
    SNDDRV_FMT_S16_LE = 1 << 2,
    SNDDRV_FMT_S16_BE = 1 << 3,
    SNDDRV_FMT_U16_LE = 1 << 4,
    SNDDRV_FMT_U16_BE = 1 << 5,
    SNDDRV_FMT_S24_LE = 1 << 6,  // 24 bits in 4 bytes
    SNDDRV_FMT_S24_BE = 1 << 7,
    SNDDRV_FMT_U24_LE = 1 << 8,
    SNDDRV_FMT_U24_BE = 1 << 9,
    SNDDRV_FMT_S32_LE = 1 << 10,
    SNDDRV_FMT_S32_BE = 1 << 11,
    SNDDRV_FMT_U32_LE = 1 << 12,
    SNDDRV_FMT_U32_BE = 1 << 13,
    SNDDRV_FMT_S24_3LE = 1 << 14,  // 24 bits packed in 3 bytes
};

// Hardware parameter block (108 bytes, zeroed by the caller before its first
// use). It holds the service's summary of a configuration: the restrictions
// set so far and the configuration space they leave, or, once installed, what
// the stream was granted. Calls that take a handle replay the restrictions
// onto a fresh ALSA parameter space; the getters that take no handle read the
// summary. Nobody frees it.
enum {
    SNDDRV_HW_EMPTY = 0,      // zeroed, not filled yet
    SNDDRV_HW_SPACE = 1,      // filled by snddrv_pcm_get_hw_params
    SNDDRV_HW_INSTALLED = 2,  // installed by snddrv_pcm_set_hw_params
};
// Bits of snddrv_pcm_hw_params_t.set: restrictions to replay.
enum {
    SNDDRV_HW_SET_FORMAT = 1 << 0,
    SNDDRV_HW_SET_CHANNELS = 1 << 1,
    SNDDRV_HW_SET_RATE = 1 << 2,
    SNDDRV_HW_SET_BUFFER_TIME = 1 << 3,
    SNDDRV_HW_SET_PERIOD_TIME = 1 << 4,
};
typedef struct snddrv_pcm_hw_params {
    uint32_t state;  // SNDDRV_HW_*
    uint32_t set;    // SNDDRV_HW_SET_* bits
    // Requested values of the restrictions (replayed as requested).
    int32_t format;  // ALSA format number
    uint32_t channels;
    uint32_t rate;         // Hz
    uint32_t buffer_time;  // microseconds
    uint32_t period_time;  // microseconds
    // The space the restrictions leave (min == max once a value is fixed).
    uint32_t format_mask;  // SNDDRV_FMT_* codes
    uint32_t rate_min, rate_max;
    uint32_t channels_min, channels_max;
    uint32_t buffer_time_min, buffer_time_max;
    uint32_t period_time_min, period_time_max;
    uint32_t buffer_size_min, buffer_size_max;  // frames
    uint32_t period_size_min, period_size_max;  // frames
    uint32_t reserved[7];
} snddrv_pcm_hw_params_t;

// Software parameter block: three 32-bit words, zeroed by the caller.
typedef struct snddrv_pcm_sw_params {
    uint32_t state;            // 0 empty, 1 filled by snddrv_pcm_get_sw_params
    uint32_t start_threshold;  // frames
    uint32_t avail_min;        // frames
} snddrv_pcm_sw_params_t;

#ifdef __cplusplus
static_assert(sizeof(snddrv_pcm_hw_params_t) == 108, "hardware parameter block is 108 bytes");
static_assert(sizeof(snddrv_pcm_sw_params_t) == 12, "software parameter block is 3 words");
#endif

// Opens the named device. stream is SNDDRV_PCM_STREAM_PLAYBACK, mode 0.
// On success writes the handle into *pcm; on failure leaves *pcm untouched
// (SNDDRV_ERR_BUSY when another user holds the device).
int32_t snddrv_pcm_open(snddrv_pcm_t *pcm, const char *name, int32_t stream, int32_t mode);
int32_t snddrv_pcm_close(snddrv_pcm_t pcm);

// ALSA format number of a linear format: significant bits, physical bits,
// unsigned flag, big-endian flag. Negative when there is none.
int32_t snddrv_pcm_build_linear_format(int32_t depth, int32_t width, int32_t is_unsigned,
                                       int32_t big_endian);

// Hardware parameters.
int32_t snddrv_pcm_get_hw_params(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *params);
int32_t snddrv_pcm_hw_params_set_format(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *params,
                                        int32_t format);
int32_t snddrv_pcm_hw_params_set_channels(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *params,
                                          uint32_t channels);
// *val in: the requested value; out: the value chosen. dir, when given,
// receives the direction of the chosen value; its input is not used.
int32_t snddrv_pcm_hw_params_set_rate_near(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *params,
                                           uint32_t *val, int32_t *dir);
int32_t snddrv_pcm_hw_params_set_buffer_time_near(snddrv_pcm_t pcm,
                                                  snddrv_pcm_hw_params_t *params,
                                                  uint32_t *val, int32_t *dir);
int32_t snddrv_pcm_hw_params_set_period_time_near(snddrv_pcm_t pcm,
                                                  snddrv_pcm_hw_params_t *params,
                                                  uint32_t *val, int32_t *dir);
int32_t snddrv_pcm_set_hw_params(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *params);
int32_t snddrv_pcm_hw_free(snddrv_pcm_t pcm);
// Getters that read the block only. A size that is not fixed yet fails.
int32_t snddrv_pcm_hw_params_get_buffer_size(const snddrv_pcm_hw_params_t *params,
                                             uint32_t *frames);
int32_t snddrv_pcm_hw_params_get_period_size(const snddrv_pcm_hw_params_t *params,
                                             uint32_t *frames, int32_t *dir);
int32_t snddrv_pcm_hw_params_get_rate_min(const snddrv_pcm_hw_params_t *params, uint32_t *rate,
                                          int32_t *dir);
int32_t snddrv_pcm_hw_params_get_rate_max(const snddrv_pcm_hw_params_t *params, uint32_t *rate,
                                          int32_t *dir);
int32_t snddrv_pcm_hw_params_get_channels_min(const snddrv_pcm_hw_params_t *params,
                                              uint32_t *count);
int32_t snddrv_pcm_hw_params_get_channels_max(const snddrv_pcm_hw_params_t *params,
                                              uint32_t *count);
int32_t snddrv_pcm_hw_params_get_format_mask(const snddrv_pcm_hw_params_t *params,
                                             uint32_t *mask);
// Nonzero when code is in the mask.
int32_t snddrv_pcm_hw_params_test_format_mask(const uint32_t *mask, int32_t code);

// Software parameters.
int32_t snddrv_pcm_get_sw_params(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *params);
int32_t snddrv_pcm_sw_params_set_start_threshold(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *params,
                                                 uint32_t frames);
int32_t snddrv_pcm_sw_params_set_avail_min(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *params,
                                           uint32_t frames);
int32_t snddrv_pcm_set_sw_params(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *params);

// 0 when the stream can take frames, SNDDRV_ERR_TIMEOUT when timeout_ms
// passed first, SNDDRV_ERR_UNDERRUN, SNDDRV_ERR_AGAIN or another failure.
int32_t snddrv_pcm_wait(snddrv_pcm_t pcm, int32_t timeout_ms);
// Frames taken (0 up to frames), SNDDRV_ERR_AGAIN, SNDDRV_ERR_UNDERRUN or
// another failure.
int32_t snddrv_pcm_writei(snddrv_pcm_t pcm, const void *buf, uint32_t frames);
// Frames queued and not yet heard. Safe while another thread waits or writes.
int32_t snddrv_pcm_get_delay(snddrv_pcm_t pcm, int32_t *frames);
int32_t snddrv_pcm_prepare(snddrv_pcm_t pcm);
int32_t snddrv_pcm_drop(snddrv_pcm_t pcm);

#ifdef __cplusplus
}
#endif
