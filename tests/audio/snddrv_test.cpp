// The sound-driver service over the virtual sound card.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/snddrv.h"
#include "testsupport.h"
#include "vcard.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fixture only sets up the card. Each test opens, configures and closes its own handles,
// because the handle rules are part of what is tested.
struct Snd : ::testing::Test {
    ts::TempDir dir;
    vc::Card card;
    void use(const vc::Options &o) {
        card = vc::make_card(dir.path, o);
        card.use();
    }
};

// Configures an open stream as the audio sink does: S16_LE, the rate and
// channels given, 200 ms buffer, 10 ms period, start at a full ring.
struct Config {
    // The rate and sizes as granted, which may differ from those asked for; tests must calculate
    // with these.
    uint32_t rate, buffer_size = 0, period_size = 0;
};
// A fatal assertion here ends only this helper, so callers have to check HasFatalFailure() before
// they use the stream. Restrictions are made in the block one by one, and the stream takes them
// over only with set_hw_params.
void configure(snddrv_pcm_t h, uint32_t rate, uint32_t channels, Config *out) {
    snddrv_pcm_hw_params_t hw{};
    ASSERT_EQ(snddrv_pcm_get_hw_params(h, &hw), 0);
    int32_t fmt = snddrv_pcm_build_linear_format(16, 16, 0, 0);
    ASSERT_EQ(snddrv_pcm_hw_params_set_format(h, &hw, fmt), 0);
    ASSERT_EQ(snddrv_pcm_hw_params_set_channels(h, &hw, channels), 0);
    // In and out values: each holds the wish before its call and the nearest possible value after
    // it. The rate comes before the two times, since the frames that a time amounts to depend on
    // it.
    uint32_t r = rate, bt = 200000, pt = 10000;
    ASSERT_EQ(snddrv_pcm_hw_params_set_rate_near(h, &hw, &r, nullptr), 0);
    ASSERT_EQ(snddrv_pcm_hw_params_set_buffer_time_near(h, &hw, &bt, nullptr), 0);
    ASSERT_EQ(snddrv_pcm_hw_params_set_period_time_near(h, &hw, &pt, nullptr), 0);
    ASSERT_EQ(snddrv_pcm_set_hw_params(h, &hw), 0);
    out->rate = r;
    ASSERT_EQ(snddrv_pcm_hw_params_get_buffer_size(&hw, &out->buffer_size), 0);
    ASSERT_EQ(snddrv_pcm_hw_params_get_period_size(&hw, &out->period_size, nullptr), 0);
    snddrv_pcm_sw_params_t sw{};
    ASSERT_EQ(snddrv_pcm_get_sw_params(h, &sw), 0);
    uint32_t ps = out->period_size;
    // Rounded down to whole periods, so that a writer filling the ring period by period reaches
    // the threshold. A buffer of 1000 with periods of 300 would start at 900.
    ASSERT_EQ(snddrv_pcm_sw_params_set_start_threshold(h, &sw, out->buffer_size / ps * ps), 0);
    // A wait succeeds only once a full period is free, which keeps the writer from waking for a
    // few frames at a time.
    ASSERT_EQ(snddrv_pcm_sw_params_set_avail_min(h, &sw, ps), 0);
    ASSERT_EQ(snddrv_pcm_set_sw_params(h, &sw), 0);
}

void open_stereo_48k(snddrv_pcm_t *h, Config *cfg) {
    ASSERT_EQ(snddrv_pcm_open(h, "default", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);
    configure(*h, 48000, 2, cfg);
}

// Interleaved, with the same sample on each channel. The peak of 12000 stays well inside the
// 16-bit range, so the tone does not clip.
std::vector<int16_t> tone(double hz, uint32_t rate, uint32_t channels, double seconds) {
    size_t n = size_t(seconds * rate);
    std::vector<int16_t> v(n * channels);
    for (size_t i = 0; i < n; i++)
        for (uint32_t c = 0; c < channels; c++)
            v[i * channels + c] = int16_t(12000 * std::sin(2 * M_PI * hz * double(i) / rate));
    return v;
}

// Writes all frames as the sink does (wait, then write what remains), with
// the results of every step in *codes; stops at the first result that is
// not progress, AGAIN or TIMEOUT, or after limit of no progress.
size_t play(snddrv_pcm_t h, const std::vector<int16_t> &pcm, uint32_t channels,
            std::vector<int32_t> *codes, double limit_s = 5) {
    size_t frames = pcm.size() / channels, done = 0;
    auto idle_since = Clock::now();
    while (done < frames) {
        int32_t w = snddrv_pcm_wait(h, 40);
        int32_t r = w;
        // A time-out still leads to a write, so the recorded code is the write's own answer, such
        // as AGAIN for a full ring. Any other failure of the wait is kept as it is and no write is
        // tried.
        if (w == 0 || w == SNDDRV_ERR_TIMEOUT)
            r = snddrv_pcm_writei(h, pcm.data() + done * channels, uint32_t(frames - done));
        if (r > 0) {
            done += size_t(r);
            // The idle time starts again with each accepted write, so the limit bounds a
            // standstill and not the length of the whole tone.
            idle_since = Clock::now();
            continue;
        }
        // Runs of the same result are stored once: ten AGAIN answers in a row leave a single
        // entry, and a run without trouble leaves the list empty.
        if (codes && (codes->empty() || codes->back() != r)) codes->push_back(r);
        // An underrun ends the loop at once. Recovery is left to the caller, which learns from the
        // returned count how many frames were accepted.
        if (r != 0 && r != SNDDRV_ERR_AGAIN && r != SNDDRV_ERR_TIMEOUT) break;
        if (std::chrono::duration<double>(Clock::now() - idle_since).count() > limit_s) break;
    }
    return done;
}

TEST_F(Snd, OpenFailuresLeaveTheHandleAlone) {
    use({.exclusive = true});
    // 77 here and 55 below are arbitrary marks that show whether a failed open writes to the
    // handle.
    snddrv_pcm_t h = 77;
    EXPECT_LT(snddrv_pcm_open(&h, "no_such_pcm", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);
    EXPECT_EQ(h, 77u);

    snddrv_pcm_t a = 0, b = 55;
    ASSERT_EQ(snddrv_pcm_open(&a, "default", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);  // SNDDRV_PCM
    EXPECT_GE(a, 1u);
    EXPECT_EQ(snddrv_pcm_open(&b, "default", SNDDRV_PCM_STREAM_PLAYBACK, 0), SNDDRV_ERR_BUSY);
    EXPECT_EQ(b, 55u);
    EXPECT_EQ(snddrv_pcm_close(a), 0);
    // Works only because the first user has closed the exclusive card; the name differs, but the
    // card is the same one.
    ASSERT_EQ(snddrv_pcm_open(&b, "vcard", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);
    EXPECT_EQ(snddrv_pcm_close(b), 0);
    EXPECT_LT(snddrv_pcm_close(b), 0);  // closed handles are gone
    EXPECT_LT(snddrv_pcm_wait(b, 0), 0);
}

TEST_F(Snd, ParameterBlockSummarisesTheSpace) {
    use({.formats = "S16_LE S32_LE", .rate_min = 8000, .rate_max = 48000, .channels_min = 1,
         .channels_max = 2});
    snddrv_pcm_t h = 0;
    ASSERT_EQ(snddrv_pcm_open(&h, "default", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);
    snddrv_pcm_hw_params_t hw{};
    uint32_t v = 0, mask = 0;
    // A zeroed block is not an unlimited one: queries must fail until the stream has filled it.
    EXPECT_LT(snddrv_pcm_hw_params_get_rate_min(&hw, &v, nullptr), 0);  // not filled yet
    ASSERT_EQ(snddrv_pcm_get_hw_params(h, &hw), 0);
    EXPECT_EQ(snddrv_pcm_hw_params_get_rate_min(&hw, &v, nullptr), 0);
    EXPECT_EQ(v, 8000u);
    EXPECT_EQ(snddrv_pcm_hw_params_get_rate_max(&hw, &v, nullptr), 0);
    EXPECT_EQ(v, 48000u);
    EXPECT_EQ(snddrv_pcm_hw_params_get_channels_min(&hw, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(snddrv_pcm_hw_params_get_channels_max(&hw, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(snddrv_pcm_hw_params_get_format_mask(&hw, &mask), 0);
    EXPECT_EQ(mask, uint32_t(SNDDRV_FMT_S16_LE | SNDDRV_FMT_S32_LE));
    EXPECT_TRUE(snddrv_pcm_hw_params_test_format_mask(&mask, 4));
    EXPECT_TRUE(snddrv_pcm_hw_params_test_format_mask(&mask, 1024));
    EXPECT_FALSE(snddrv_pcm_hw_params_test_format_mask(&mask, 1));
    EXPECT_FALSE(snddrv_pcm_hw_params_test_format_mask(&mask, 0));
    EXPECT_LT(snddrv_pcm_hw_params_get_buffer_size(&hw, &v), 0);  // not fixed yet

    // A refused restriction leaves the block as it was; a rate outside the
    // space gives the nearest one.
    snddrv_pcm_hw_params_t before = hw;
    EXPECT_LT(snddrv_pcm_hw_params_set_format(h, &hw, snddrv_pcm_build_linear_format(8, 8, 0, 0)), 0);
    // The whole block is compared byte for byte, so a partly applied restriction would show in
    // whichever field it touched.
    EXPECT_EQ(memcmp(&before, &hw, sizeof hw), 0);
    EXPECT_LT(snddrv_pcm_hw_params_set_channels(h, &hw, 6), 0);
    uint32_t rate = 96000;
    ASSERT_EQ(snddrv_pcm_hw_params_set_rate_near(h, &hw, &rate, nullptr), 0);
    EXPECT_EQ(rate, 48000u);
    // The block is narrowed along with the caller's variable: a wish of 96000 gives 48000, and the
    // minimum moves up from 8000 to match.
    EXPECT_EQ(hw.rate_min, 48000u);
    EXPECT_EQ(snddrv_pcm_close(h), 0);
}

TEST_F(Snd, GrantsTheSinkDefaultsAndPlaysInRealTime) {
    use({});
    snddrv_pcm_t h = 0;
    ASSERT_EQ(snddrv_pcm_open(&h, "default", SNDDRV_PCM_STREAM_PLAYBACK, 0), 0);
    Config cfg{};
    configure(h, 44100, 2, &cfg);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(cfg.rate, 44100u);
    EXPECT_EQ(cfg.period_size, 441u);
    EXPECT_EQ(cfg.buffer_size, 8820u);

    auto pcm = tone(440, 44100, 2, 0.8);
    auto t0 = Clock::now();
    std::vector<int32_t> codes;
    EXPECT_EQ(play(h, pcm, 2, &codes), pcm.size() / 2);
    int32_t delay = -1;
    EXPECT_EQ(snddrv_pcm_get_delay(h, &delay), 0);
    EXPECT_GT(delay, 0);
    EXPECT_LE(uint32_t(delay), cfg.buffer_size);
    // The whole tone minus what is still queued has been played by now.
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GT(took, 0.8 - 0.2 - 0.05);
    // The card plays the rest out and runs dry (each delay query moves it
    // on): an underrun now.
    EXPECT_TRUE(ts::wait_until(
        [&] {
            snddrv_pcm_get_delay(h, &delay);
            return vc::read_capture(card).frames() == pcm.size() / 2;
        },
        5000));
    EXPECT_EQ(snddrv_pcm_get_delay(h, &delay), 0);
    EXPECT_EQ(snddrv_pcm_writei(h, pcm.data(), 1), SNDDRV_ERR_UNDERRUN);
    EXPECT_EQ(snddrv_pcm_drop(h), 0);
    EXPECT_EQ(snddrv_pcm_hw_free(h), 0);
    EXPECT_EQ(snddrv_pcm_close(h), 0);

    vc::Capture cap = vc::read_capture(card);
    EXPECT_EQ(cap.format, "S16_LE");
    EXPECT_EQ(cap.rate, 44100u);
    EXPECT_EQ(cap.channels, 2u);
    EXPECT_EQ(cap.frames(), pcm.size() / 2);
    EXPECT_NEAR(vc::dominant_hz(cap, 0, 0.8), 440, 5);
}

TEST_F(Snd, StalledCardTimesOutAndRefuses) {
    use({.stall_ms = 100});
    snddrv_pcm_t h = 0;
    Config cfg{};
    open_stereo_48k(&h, &cfg);
    ASSERT_FALSE(HasFatalFailure());
    auto pcm = tone(440, 48000, 2, 1.0);
    std::vector<int32_t> codes;
    // The limit of 0.3 seconds ends the loop soon after the stall. At the default of 5 the test
    // would only idle longer.
    size_t done = play(h, pcm, 2, &codes, 0.3);
    EXPECT_LT(done, pcm.size() / 2);
    // Less than a period free and nothing consumed: the wait runs out, a
    // write has no room, and the delay stays.
    int32_t delay = 0, later = 0;
    EXPECT_EQ(snddrv_pcm_get_delay(h, &delay), 0);
    // If a full period were free, the wait below would succeed. With a ring of 9600 frames and
    // periods of 480, the delay must be above 9120.
    EXPECT_GT(uint32_t(delay), cfg.buffer_size - cfg.period_size);
    EXPECT_EQ(snddrv_pcm_wait(h, 20), SNDDRV_ERR_TIMEOUT);
    EXPECT_EQ(snddrv_pcm_writei(h, pcm.data(), cfg.period_size), SNDDRV_ERR_AGAIN);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(snddrv_pcm_get_delay(h, &later), 0);
    EXPECT_EQ(later, delay);
    EXPECT_EQ(snddrv_pcm_close(h), 0);
    // The ring held much more than this, but only what the card consumed before the stall is
    // captured.
    EXPECT_EQ(vc::read_capture(card).frames(), 4800u);  // 100 ms at 48 kHz
}

TEST_F(Snd, UnderrunIsReportedAndRecoveredByPrepare) {
    use({.underrun_ms = 300});
    snddrv_pcm_t h = 0;
    Config cfg{};
    open_stereo_48k(&h, &cfg);
    ASSERT_FALSE(HasFatalFailure());
    auto pcm = tone(440, 48000, 2, 1.0);
    std::vector<int32_t> codes;
    size_t done = play(h, pcm, 2, &codes);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], SNDDRV_ERR_UNDERRUN);
    ASSERT_EQ(snddrv_pcm_prepare(h), 0);
    std::vector<int16_t> rest(pcm.begin() + long(done * 2), pcm.end());
    codes.clear();
    EXPECT_EQ(play(h, rest, 2, &codes), rest.size() / 2);
    EXPECT_TRUE(codes.empty());
    // The card plays the rest out: all but what it held at the underrun.
    EXPECT_TRUE(ts::wait_until(
        [&] {
            int32_t delay = 0;
            snddrv_pcm_get_delay(h, &delay);
            const vc::Capture c = vc::read_capture(card);
            return !c.underruns.empty() && c.frames() + c.underruns[0].queued == pcm.size() / 2;
        },
        5000));
    EXPECT_EQ(snddrv_pcm_drop(h), 0);
    EXPECT_EQ(snddrv_pcm_close(h), 0);
    // Sound on both sides of the underrun; what was queued then is lost.
    vc::Capture cap = vc::read_capture(card);
    EXPECT_GT(cap.frames(), 48000u * 6 / 10);
    EXPECT_NEAR(vc::dominant_hz(cap, 0.0, 0.3), 440, 5);
    EXPECT_NEAR(vc::dominant_hz(cap, 0.35, 0.6), 440, 5);
}

}  // namespace
