// Test helpers for the virtual sound card: an ALSA configuration that defines
// the card with the given options, and the analysis of its capture.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vc {

struct Options {
    std::string formats;  // ALSA names, e.g. "S16_LE"; empty: the card's default
    unsigned rate_min = 0, rate_max = 0;          // 0: the card's default
    unsigned channels_min = 0, channels_max = 0;  // 0: the card's default
    bool exclusive = false;                       // a second open reports busy
    long stall_ms = -1;                           // stop consuming after this much sound
    long underrun_ms = -1;                        // one underrun after this much sound
};

// A card named "vcard" in an ALSA configuration under dir.
struct Card {
    std::string config;   // the ALSA configuration file
    std::string capture;  // raw frames the card consumed
    // ALSA_CONFIG_PATH and SNDDRV_PCM for a child process.
    std::vector<std::string> env() const;
    // The same for this process.
    void use() const;
};
Card make_card(const std::string &dir, const Options &o = {});

struct Underrun {
    uint64_t played;  // frames consumed before it, since the open
    uint64_t queued;  // frames written and not consumed, lost unless replayed
};

struct Capture {
    std::string format;  // ALSA name of the last configuration, "" when none
    unsigned rate = 0, channels = 0;
    bool uniform = true;  // every configuration had the same format
    std::vector<Underrun> underruns;
    std::vector<int16_t> s16;  // samples when the format is S16_LE
    size_t frames() const { return channels ? s16.size() / channels : 0; }
};
Capture read_capture(const Card &card);

// Seconds of sound (10 ms windows whose RMS passes a threshold) in channel 0.
double sound_seconds(const Capture &c);
// First and last second that has sound; -1 when none.
void sound_span(const Capture &c, double *first, double *last);
// Dominant frequency of channel 0 over [from, to) seconds, by zero crossings.
double dominant_hz(const Capture &c, double from, double to);

}  // namespace vc
