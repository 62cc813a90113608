// Sound-driver service over ALSA's PCM interface.
//
// Handles are ids into a table of open ALSA streams. The parameter blocks
// hold the service's summary only; each call with a handle replays the block
// onto a fresh ALSA parameter space on the stack, so a block needs no heap
// object and a handle no per-block state.
#include "platform/snddrv.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdlib.h>

#include <array>
#include <climits>
#include <mutex>
#include <shared_mutex>

namespace {

// Offers playback streams through small integer handles and plain parameter blocks, with ALSA
// doing the work. A caller opens a stream, fills a hardware block with snddrv_pcm_get_hw_params,
// narrows it with the setters and installs it; software parameters go the same way, and then
// writes, waits and delay queries follow. The setters only try a value out on a stack copy of
// ALSA's parameters, and the two install calls are what change the stream. The stream table is the
// shared state: calls hold its lock shared, while open and close take it exclusively to change a
// slot. Errors mostly pass through map_err.
constexpr size_t kMaxStreams = 64;

std::shared_mutex g_table_lock;
std::array<snd_pcm_t *, kMaxStreams> g_table{};

// A stream looked up by handle, held against close for the call's length.
struct Stream {
    // Declared before pcm, so the lock is already held when the constructor reads the table. Calls
    // on streams can overlap, but close waits until no Stream object is alive, including one
    // inside snddrv_pcm_wait.
    std::shared_lock<std::shared_mutex> lock{g_table_lock};
    snd_pcm_t *pcm = nullptr;
    explicit Stream(snddrv_pcm_t h) {
        // Handle 1 is slot 0, so 0 is never a valid handle. An out-of-range handle or an empty
        // slot leaves pcm null, which callers answer with -EBADF.
        if (h >= 1 && h <= kMaxStreams) pcm = g_table[h - 1];
    }
};

struct FormatCode {
    uint32_t code;
    snd_pcm_format_t format;
};
// Pairs the service's mask bits with ALSA's format numbers. Only summarize uses it, to build
// format_mask; a format without an entry here is not reported even if the device offers it. The
// format field of a block holds ALSA's number, not one of these codes.
constexpr FormatCode kFormats[] = {
    {SNDDRV_FMT_S8, SND_PCM_FORMAT_S8},         {SNDDRV_FMT_U8, SND_PCM_FORMAT_U8},
    {SNDDRV_FMT_S16_LE, SND_PCM_FORMAT_S16_LE}, {SNDDRV_FMT_S16_BE, SND_PCM_FORMAT_S16_BE},
    {SNDDRV_FMT_U16_LE, SND_PCM_FORMAT_U16_LE}, {SNDDRV_FMT_U16_BE, SND_PCM_FORMAT_U16_BE},
    {SNDDRV_FMT_S24_LE, SND_PCM_FORMAT_S24_LE}, {SNDDRV_FMT_S24_BE, SND_PCM_FORMAT_S24_BE},
    {SNDDRV_FMT_U24_LE, SND_PCM_FORMAT_U24_LE}, {SNDDRV_FMT_U24_BE, SND_PCM_FORMAT_U24_BE},
    {SNDDRV_FMT_S32_LE, SND_PCM_FORMAT_S32_LE}, {SNDDRV_FMT_S32_BE, SND_PCM_FORMAT_S32_BE},
    {SNDDRV_FMT_U32_LE, SND_PCM_FORMAT_U32_LE}, {SNDDRV_FMT_U32_BE, SND_PCM_FORMAT_U32_BE},
    {SNDDRV_FMT_S24_3LE, SND_PCM_FORMAT_S24_3LE},
};

// Takes results as well as errors: zero and positive values, such as the frame count of a write,
// come out unchanged through the default branch. Callers keep counts within INT32_MAX, since only
// the lower end is checked here.
int32_t map_err(long err) {
    switch (err) {
    case -EBUSY: return SNDDRV_ERR_BUSY;
    case -EAGAIN: return SNDDRV_ERR_AGAIN;
    case -EPIPE: return SNDDRV_ERR_UNDERRUN;
    default: return err < INT32_MIN ? -EINVAL : static_cast<int32_t>(err);
    }
}

// A suspended stream: one resume try, else the caller recovers as from an
// underrun.
int32_t suspended(snd_pcm_t *pcm) {
    return snd_pcm_resume(pcm) == 0 ? 0 : SNDDRV_ERR_UNDERRUN;
}

// ALSA's frame counts are unsigned long, 64 bits wide on LP64 systems. Larger values saturate,
// because truncation could turn a huge limit into a small one.
uint32_t clamp32(unsigned long v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Restriction kinds in the order word (reserved[0]): 3 bits each, in the
// order they were first set.
constexpr int kKinds = 5;
uint32_t &order_word(snddrv_pcm_hw_params_t *p) { return p->reserved[0]; }

// The entry is kind + 1, so that 0 can mark the end of the list, and the number of bits already
// set gives its position. Setting kind 2 and then kind 0 stores 3, then 1 << 3, making the word
// 11. A kind set again keeps its first place. The count has to be taken before the new bit is
// added to set.
void note_set(snddrv_pcm_hw_params_t *p, uint32_t bit) {
    if (p->set & bit) return;
    int kind = __builtin_ctz(bit);
    int n = __builtin_popcount(p->set);
    order_word(p) |= static_cast<uint32_t>(kind + 1) << (3 * n);
    p->set |= bit;
}

// The near calls write the value they chose back through the pointer. They get the copy v, so the
// block, const here, keeps the value that was asked for.
int apply(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, const snddrv_pcm_hw_params_t *p, int kind) {
    unsigned v;
    switch (1u << kind) {
    case SNDDRV_HW_SET_FORMAT:
        return snd_pcm_hw_params_set_format(pcm, hw, static_cast<snd_pcm_format_t>(p->format));
    case SNDDRV_HW_SET_CHANNELS: return snd_pcm_hw_params_set_channels(pcm, hw, p->channels);
    case SNDDRV_HW_SET_RATE: v = p->rate; return snd_pcm_hw_params_set_rate_near(pcm, hw, &v, nullptr);
    case SNDDRV_HW_SET_BUFFER_TIME:
        v = p->buffer_time;
        return snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &v, nullptr);
    case SNDDRV_HW_SET_PERIOD_TIME:
        v = p->period_time;
        return snd_pcm_hw_params_set_period_time_near(pcm, hw, &v, nullptr);
    }
    return -EINVAL;
}

// Rebuilds the block's configuration space: everything the stream allows
// with interleaved read-write access, narrowed by the restrictions in the
// order they were set.
int replay(snd_pcm_t *pcm, const snddrv_pcm_hw_params_t *p, snd_pcm_hw_params_t *hw) {
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err < 0) return err;
    err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) return err;
    uint32_t order = p->reserved[0];
    for (int i = 0; i < kKinds; i++) {
        // Undoes the packing of note_set: the word 11 yields 3 - 1 = kind 2, then 1 - 1 = kind 0,
        // then -1, which ends the loop.
        int kind = static_cast<int>((order >> (3 * i)) & 7) - 1;
        if (kind < 0) break;
        err = apply(pcm, hw, p, kind);
        if (err < 0) return err;
    }
    return 0;
}

// Copies the limits of hw into the block without narrowing hw. The format mask is rebuilt from
// zero, while a limit whose query fails keeps the value it had. The direction ALSA reports for a
// fractional limit is dropped.
void summarize(snd_pcm_hw_params_t *hw, snddrv_pcm_hw_params_t *p) {
    snd_pcm_format_mask_t *m;
    snd_pcm_format_mask_alloca(&m);
    snd_pcm_hw_params_get_format_mask(hw, m);
    p->format_mask = 0;
    for (const auto &f : kFormats)
        if (snd_pcm_format_mask_test(m, f.format)) p->format_mask |= f.code;
    unsigned v = 0;
    int dir = 0;
    snd_pcm_uframes_t fr = 0;
    if (snd_pcm_hw_params_get_rate_min(hw, &v, &dir) == 0) p->rate_min = v;
    if (snd_pcm_hw_params_get_rate_max(hw, &v, &dir) == 0) p->rate_max = v;
    if (snd_pcm_hw_params_get_channels_min(hw, &v) == 0) p->channels_min = v;
    if (snd_pcm_hw_params_get_channels_max(hw, &v) == 0) p->channels_max = v;
    if (snd_pcm_hw_params_get_buffer_time_min(hw, &v, &dir) == 0) p->buffer_time_min = v;
    if (snd_pcm_hw_params_get_buffer_time_max(hw, &v, &dir) == 0) p->buffer_time_max = v;
    if (snd_pcm_hw_params_get_period_time_min(hw, &v, &dir) == 0) p->period_time_min = v;
    if (snd_pcm_hw_params_get_period_time_max(hw, &v, &dir) == 0) p->period_time_max = v;
    if (snd_pcm_hw_params_get_buffer_size_min(hw, &fr) == 0) p->buffer_size_min = clamp32(fr);
    if (snd_pcm_hw_params_get_buffer_size_max(hw, &fr) == 0) p->buffer_size_max = clamp32(fr);
    if (snd_pcm_hw_params_get_period_size_min(hw, &fr, &dir) == 0) p->period_size_min = clamp32(fr);
    if (snd_pcm_hw_params_get_period_size_max(hw, &fr, &dir) == 0) p->period_size_max = clamp32(fr);
}

// True only for a block that came through snddrv_pcm_get_hw_params or a later successful step.
// Accepts null, so callers need no check of their own before it.
bool filled(const snddrv_pcm_hw_params_t *p) {
    return p && (p->state == SNDDRV_HW_SPACE || p->state == SNDDRV_HW_INSTALLED);
}

// One restriction: replay the block, apply the new value; on success the
// block records it and the narrower space, on failure it stays as it was.
template <typename Apply>
int32_t restrict_block(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p, uint32_t bit, Apply fn) {
    Stream s(h);
    if (!s.pcm) return -EBADF;
    if (!filled(p)) return -EINVAL;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = replay(s.pcm, p, hw);
    if (err < 0) return map_err(err);
    // Work goes on in a copy that replaces *p only at the end, so a refused value leaves no trace.
    // Changing an installed block sets it back to SNDDRV_HW_SPACE; the stream keeps its installed
    // configuration until the next snddrv_pcm_set_hw_params.
    snddrv_pcm_hw_params_t next = *p;
    err = fn(s.pcm, hw, &next);
    if (err < 0) return map_err(err);
    note_set(&next, bit);
    next.state = SNDDRV_HW_SPACE;
    summarize(hw, &next);
    *p = next;
    return 0;
}

// Shared body of the three near setters; field selects the block member that records the request.
// On success *val becomes the value ALSA chose, on failure it is left alone. dir is output only:
// ALSA is given 0, whatever the caller stored there.
template <typename Set>
int32_t set_near(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p, uint32_t bit, uint32_t *val,
                 int32_t *dir, uint32_t snddrv_pcm_hw_params_t::*field, Set alsa_set) {
    if (!val) return -EINVAL;
    return restrict_block(h, p, bit, [&](snd_pcm_t *pcm, snd_pcm_hw_params_t *hw,
                                         snddrv_pcm_hw_params_t *next) {
        unsigned v = *val;
        int d = 0;
        int err = alsa_set(pcm, hw, &v, &d);
        if (err < 0) return err;
        // Stores the request before *val is overwritten, because replay has to put the same
        // question to ALSA again. If 44100 is asked for and 48000 chosen, the block records 44100
        // and the caller sees 48000.
        next->*field = *val;
        *val = v;
        if (dir) *dir = d;
        return 0;
    });
}

// Only the name "default" can be redirected, by a non-empty SNDDRV_PCM in the environment; other
// names go to ALSA as given.
const char *alsa_name(const char *name) {
    if (strcmp(name, "default") == 0) {
        const char *s = getenv("SNDDRV_PCM");
        if (s && *s) return s;
    }
    return name;
}

}  // namespace

extern "C" {

int32_t snddrv_pcm_open(snddrv_pcm_t *handle, const char *name, int32_t stream, int32_t mode) {
    if (!handle || !name || stream != SNDDRV_PCM_STREAM_PLAYBACK || mode != 0) return -EINVAL;
    snd_pcm_t *pcm = nullptr;
    // Opened before the table lock is taken, so a slow device does not hold up calls on other
    // streams. Non-blocking mode makes a write to a full buffer return SNDDRV_ERR_AGAIN, and
    // snddrv_pcm_wait is the way to wait for room.
    int err = snd_pcm_open(&pcm, alsa_name(name), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return map_err(err);
    std::unique_lock<std::shared_mutex> lock(g_table_lock);
    // The lowest free slot is used, so a handle number can return after a close. With 64 streams
    // open the new one is closed again and *handle stays untouched.
    for (size_t i = 0; i < kMaxStreams; i++) {
        if (!g_table[i]) {
            g_table[i] = pcm;
            *handle = static_cast<snddrv_pcm_t>(i + 1);
            return 0;
        }
    }
    lock.unlock();
    snd_pcm_close(pcm);
    return -EMFILE;
}

int32_t snddrv_pcm_close(snddrv_pcm_t h) {
    snd_pcm_t *pcm = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(g_table_lock);
        if (h < 1 || h > kMaxStreams || !g_table[h - 1]) return -EBADF;
        pcm = g_table[h - 1];
        // Once the slot is cleared under the exclusive lock, no call can hold or find this stream.
        // The ALSA close can therefore run after the lock is released, without blocking other
        // streams.
        g_table[h - 1] = nullptr;
    }
    return map_err(snd_pcm_close(pcm));
}

// Returns ALSA's own format number, which is what snddrv_pcm_hw_params_set_format expects, not a
// SNDDRV_FMT code for the mask test.
int32_t snddrv_pcm_build_linear_format(int32_t depth, int32_t width, int32_t is_unsigned,
                                       int32_t big_endian) {
    return snd_pcm_build_linear_format(depth, width, is_unsigned, big_endian);
}

int32_t snddrv_pcm_get_hw_params(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p) {
    if (!p) return -EINVAL;
    Stream s(h);
    if (!s.pcm) return -EBADF;
    // A zeroed block has an empty order word, so replay yields the unrestricted space. Whatever *p
    // held before is discarded, which also makes this the way to start over.
    snddrv_pcm_hw_params_t next{};
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = replay(s.pcm, &next, hw);
    if (err < 0) return map_err(err);
    next.state = SNDDRV_HW_SPACE;
    summarize(hw, &next);
    *p = next;
    return 0;
}

int32_t snddrv_pcm_hw_params_set_format(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p, int32_t format) {
    return restrict_block(h, p, SNDDRV_HW_SET_FORMAT,
                          [&](snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, snddrv_pcm_hw_params_t *n) {
                              int err = snd_pcm_hw_params_set_format(
                                  pcm, hw, static_cast<snd_pcm_format_t>(format));
                              if (err == 0) n->format = format;
                              return err;
                          });
}

int32_t snddrv_pcm_hw_params_set_channels(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p,
                                          uint32_t channels) {
    return restrict_block(h, p, SNDDRV_HW_SET_CHANNELS,
                          [&](snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, snddrv_pcm_hw_params_t *n) {
                              // An exact request, unlike the near setters: a count the remaining
                              // space does not contain is an error and leaves the block unchanged.
                              int err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
                              if (err == 0) n->channels = channels;
                              return err;
                          });
}

int32_t snddrv_pcm_hw_params_set_rate_near(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p,
                                           uint32_t *val, int32_t *dir) {
    return set_near(h, p, SNDDRV_HW_SET_RATE, val, dir, &snddrv_pcm_hw_params_t::rate,
                    snd_pcm_hw_params_set_rate_near);
}

int32_t snddrv_pcm_hw_params_set_buffer_time_near(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p,
                                                  uint32_t *val, int32_t *dir) {
    return set_near(h, p, SNDDRV_HW_SET_BUFFER_TIME, val, dir,
                    &snddrv_pcm_hw_params_t::buffer_time, snd_pcm_hw_params_set_buffer_time_near);
}

int32_t snddrv_pcm_hw_params_set_period_time_near(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p,
                                                  uint32_t *val, int32_t *dir) {
    return set_near(h, p, SNDDRV_HW_SET_PERIOD_TIME, val, dir,
                    &snddrv_pcm_hw_params_t::period_time, snd_pcm_hw_params_set_period_time_near);
}

// Installs one configuration out of the block's space; ALSA also prepares the stream as part of
// this. It reduces hw to that configuration, so summarizing again makes the buffer and period
// sizes definite for their getters. A failure leaves the block as it was.
int32_t snddrv_pcm_set_hw_params(snddrv_pcm_t h, snddrv_pcm_hw_params_t *p) {
    Stream s(h);
    if (!s.pcm) return -EBADF;
    if (!filled(p)) return -EINVAL;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = replay(s.pcm, p, hw);
    if (err < 0) return map_err(err);
    err = snd_pcm_hw_params(s.pcm, hw);
    if (err < 0) return map_err(err);
    summarize(hw, p);
    p->state = SNDDRV_HW_INSTALLED;
    return 0;
}

// Releases the stream's configuration only. The caller's block is not touched and can be installed
// again.
int32_t snddrv_pcm_hw_free(snddrv_pcm_t h) {
    Stream s(h);
    if (!s.pcm) return -EBADF;
    return map_err(snd_pcm_hw_free(s.pcm));
}

static int32_t fixed_value(const snddrv_pcm_hw_params_t *p, uint32_t lo, uint32_t hi, uint32_t *out) {
    if (!filled(p) || !out) return -EINVAL;
    if (lo != hi) return -EINVAL;
    *out = lo;
    return 0;
}

int32_t snddrv_pcm_hw_params_get_buffer_size(const snddrv_pcm_hw_params_t *p, uint32_t *frames) {
    // Needed although fixed_value rejects null too: the limits are read from p while the arguments
    // are being built. The range getters below guard the same read with p ? ... : 0.
    if (!p) return -EINVAL;
    return fixed_value(p, p->buffer_size_min, p->buffer_size_max, frames);
}

int32_t snddrv_pcm_hw_params_get_period_size(const snddrv_pcm_hw_params_t *p, uint32_t *frames,
                                             int32_t *dir) {
    if (!p) return -EINVAL;
    if (dir) *dir = 0;
    return fixed_value(p, p->period_size_min, p->period_size_max, frames);
}

static int32_t read_word(const snddrv_pcm_hw_params_t *p, uint32_t v, uint32_t *out, int32_t *dir) {
    if (!filled(p) || !out) return -EINVAL;
    *out = v;
    if (dir) *dir = 0;
    return 0;
}

int32_t snddrv_pcm_hw_params_get_rate_min(const snddrv_pcm_hw_params_t *p, uint32_t *rate,
                                          int32_t *dir) {
    return read_word(p, p ? p->rate_min : 0, rate, dir);
}
int32_t snddrv_pcm_hw_params_get_rate_max(const snddrv_pcm_hw_params_t *p, uint32_t *rate,
                                          int32_t *dir) {
    return read_word(p, p ? p->rate_max : 0, rate, dir);
}
int32_t snddrv_pcm_hw_params_get_channels_min(const snddrv_pcm_hw_params_t *p, uint32_t *count) {
    return read_word(p, p ? p->channels_min : 0, count, nullptr);
}
int32_t snddrv_pcm_hw_params_get_channels_max(const snddrv_pcm_hw_params_t *p, uint32_t *count) {
    return read_word(p, p ? p->channels_max : 0, count, nullptr);
}
int32_t snddrv_pcm_hw_params_get_format_mask(const snddrv_pcm_hw_params_t *p, uint32_t *mask) {
    return read_word(p, p ? p->format_mask : 0, mask, nullptr);
}

// code is a SNDDRV_FMT mask bit. If several bits are given, each must be present: mask 5 accepts
// code 4 but not code 6. A code of 0 is refused first, as it would otherwise match any mask.
int32_t snddrv_pcm_hw_params_test_format_mask(const uint32_t *mask, int32_t code) {
    if (!mask || code <= 0) return 0;
    return (*mask & static_cast<uint32_t>(code)) == static_cast<uint32_t>(code);
}

// Software parameters: the block keeps the two values; each call with a
// handle applies them to the stream's current software parameters.
static int sw_apply(snd_pcm_t *pcm, snd_pcm_sw_params_t *sw, const snddrv_pcm_sw_params_t *p) {
    int err = snd_pcm_sw_params_current(pcm, sw);
    if (err < 0) return err;
    err = snd_pcm_sw_params_set_start_threshold(pcm, sw, p->start_threshold);
    if (err < 0) return err;
    return snd_pcm_sw_params_set_avail_min(pcm, sw, p->avail_min);
}

int32_t snddrv_pcm_get_sw_params(snddrv_pcm_t h, snddrv_pcm_sw_params_t *p) {
    if (!p) return -EINVAL;
    Stream s(h);
    if (!s.pcm) return -EBADF;
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    int err = snd_pcm_sw_params_current(s.pcm, sw);
    if (err < 0) return map_err(err);
    snd_pcm_uframes_t start = 0, avail = 0;
    snd_pcm_sw_params_get_start_threshold(sw, &start);
    snd_pcm_sw_params_get_avail_min(sw, &avail);
    // Marks the block as filled; sw_set and snddrv_pcm_set_sw_params refuse one without this mark.
    p->state = 1;
    p->start_threshold = clamp32(start);
    p->avail_min = clamp32(avail);
    return 0;
}

// Tries the new value together with the other stored one, and records it only if ALSA accepts
// both. The stream itself changes in snddrv_pcm_set_sw_params.
static int32_t sw_set(snddrv_pcm_t h, snddrv_pcm_sw_params_t *p, uint32_t snddrv_pcm_sw_params_t::*field,
                      uint32_t frames) {
    if (!p || p->state != 1) return -EINVAL;
    Stream s(h);
    if (!s.pcm) return -EBADF;
    snddrv_pcm_sw_params_t next = *p;
    next.*field = frames;
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    int err = sw_apply(s.pcm, sw, &next);
    if (err < 0) return map_err(err);
    *p = next;
    return 0;
}

int32_t snddrv_pcm_sw_params_set_start_threshold(snddrv_pcm_t h, snddrv_pcm_sw_params_t *p,
                                                 uint32_t frames) {
    return sw_set(h, p, &snddrv_pcm_sw_params_t::start_threshold, frames);
}

int32_t snddrv_pcm_sw_params_set_avail_min(snddrv_pcm_t h, snddrv_pcm_sw_params_t *p,
                                           uint32_t frames) {
    return sw_set(h, p, &snddrv_pcm_sw_params_t::avail_min, frames);
}

int32_t snddrv_pcm_set_sw_params(snddrv_pcm_t h, snddrv_pcm_sw_params_t *p) {
    if (!p || p->state != 1) return -EINVAL;
    Stream s(h);
    if (!s.pcm) return -EBADF;
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    int err = sw_apply(s.pcm, sw, p);
    if (err < 0) return map_err(err);
    return map_err(snd_pcm_sw_params(s.pcm, sw));
}

int32_t snddrv_pcm_wait(snddrv_pcm_t h, int32_t timeout_ms) {
    Stream s(h);
    if (!s.pcm) return -EBADF;
    int r = snd_pcm_wait(s.pcm, timeout_ms);
    if (r == 1) return 0;
    if (r == 0) return SNDDRV_ERR_TIMEOUT;
    // A successful resume also returns 0, so 0 does not promise room in the buffer; the following
    // write may still report SNDDRV_ERR_AGAIN.
    if (r == -ESTRPIPE) return suspended(s.pcm);
    return map_err(r);
}

int32_t snddrv_pcm_writei(snddrv_pcm_t h, const void *buf, uint32_t frames) {
    if (!buf && frames) return -EINVAL;
    Stream s(h);
    if (!s.pcm) return -EBADF;
    // Keeps the returned count within int32_t. A write may be short anyway, so the caller goes on
    // from the count it gets back. After a resumed suspend that count is 0 and the same frames
    // have to be offered again.
    if (frames > INT32_MAX) frames = INT32_MAX;
    snd_pcm_sframes_t r = snd_pcm_writei(s.pcm, buf, frames);
    if (r == -ESTRPIPE) return suspended(s.pcm);
    return map_err(r);
}

int32_t snddrv_pcm_get_delay(snddrv_pcm_t h, int32_t *frames) {
    if (!frames) return -EINVAL;
    Stream s(h);
    if (!s.pcm) return -EBADF;
    snd_pcm_sframes_t d = 0;
    int err = snd_pcm_delay(s.pcm, &d);
    if (err < 0) return map_err(err);
    *frames = d > INT32_MAX ? INT32_MAX : d < INT32_MIN ? INT32_MIN : static_cast<int32_t>(d);
    return 0;
}

// Needed after SNDDRV_ERR_UNDERRUN, and after snddrv_pcm_drop, before the stream takes frames
// again.
int32_t snddrv_pcm_prepare(snddrv_pcm_t h) {
    Stream s(h);
    if (!s.pcm) return -EBADF;
    return map_err(snd_pcm_prepare(s.pcm));
}

// Stops at once and discards frames not yet played, where a drain would play them out.
int32_t snddrv_pcm_drop(snddrv_pcm_t h) {
    Stream s(h);
    if (!s.pcm) return -EBADF;
    return map_err(snd_pcm_drop(s.pcm));
}

}  // extern "C"
