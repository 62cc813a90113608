/*
 * Sets up the virtual sound card through an ALSA configuration and turns what the card records
 * into figures a test can assert. make_card writes the configuration and Card::use points this
 * process at it, which has to happen before a stream is opened. Afterwards read_capture parses the
 * text log beside the raw capture and loads the samples, and the sound measures work on the
 * Capture it returns, reading channel 0 only.
 */
#include "vcard.h"

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testsupport.h"

namespace vc {

Card make_card(const std::string &dir, const Options &o) {
    Card c;
    c.config = dir + "/asound.conf";
    c.capture = dir + "/capture.raw";
    std::ostringstream s;
    s << "pcm_type.vcard { lib \"" << PBK_VCARD_LIB << "\" }\n";
    s << "pcm.vcard {\n  type vcard\n  capture \"" << c.capture << "\"\n";
    if (!o.formats.empty()) s << "  formats \"" << o.formats << "\"\n";
    if (o.rate_min) s << "  rate_min " << o.rate_min << "\n";
    if (o.rate_max) s << "  rate_max " << o.rate_max << "\n";
    if (o.channels_min) s << "  channels_min " << o.channels_min << "\n";
    if (o.channels_max) s << "  channels_max " << o.channels_max << "\n";
    if (o.exclusive) s << "  exclusive true\n";
    // Zero is a real value for the two times, so they are tested by sign: 0 is written out and -1
    // leaves the line away.
    if (o.stall_ms >= 0) s << "  stall_ms " << o.stall_ms << "\n";
    if (o.underrun_ms >= 0) s << "  underrun_ms " << o.underrun_ms << "\n";
    s << "}\n";
    ts::write_file(c.config, s.str());
    return c;
}

std::vector<std::string> Card::env() const {
    return {"ALSA_CONFIG_PATH=" + config, "SNDDRV_PCM=vcard"};
}

void Card::use() const {
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    setenv("SNDDRV_PCM", "vcard", 1);
}

Capture read_capture(const Card &card) {
    Capture c;
    std::istringstream info(ts::read_file(card.capture + ".info"));
    std::string line;
    while (std::getline(info, line)) {
        char fmt[32] = {};
        long long off = 0;
        unsigned rate = 0, ch = 0;
        unsigned long long played = 0, queued = 0;
        if (sscanf(line.c_str(), "underrun played=%llu queued=%llu", &played, &queued) == 2) {
            c.underruns.push_back({played, queued});
            continue;
        }
        if (sscanf(line.c_str(), "offset=%lld format=%31s rate=%u channels=%u", &off, fmt, &rate,
                   &ch) != 4)
            continue;
        // The first configuration has nothing to be compared with. Later ones overwrite the
        // fields, so the last one decides how the whole capture is read.
        if (!c.format.empty() && (c.format != fmt || c.rate != rate || c.channels != ch))
            c.uniform = false;
        c.format = fmt;
        c.rate = rate;
        c.channels = ch;
    }
    // Any other format leaves s16 empty, so frames() is 0 and the measures find no sound.
    if (c.format == "S16_LE") {
        std::string raw = ts::read_file(card.capture);
        c.s16.resize(raw.size() / 2);
        if (!c.s16.empty()) memcpy(c.s16.data(), raw.data(), c.s16.size() * 2);
    }
    return c;
}

static std::vector<bool> loud_windows(const Capture &c) {
    std::vector<bool> w;
    if (!c.rate || !c.channels) return w;
    // Ten milliseconds of frames, for example 441 at 44100 Hz. A shorter rest at the end is not
    // measured.
    size_t win = c.rate / 100, frames = c.frames();
    for (size_t i = 0; i + win <= frames; i += win) {
        double sum = 0;
        for (size_t k = i; k < i + win; k++) {
            double v = c.s16[k * c.channels];
            sum += v * v;
        }
        w.push_back(std::sqrt(sum / double(win)) > 300.0);
    }
    return w;
}

double sound_seconds(const Capture &c) {
    size_t n = 0;
    for (bool b : loud_windows(c)) n += b;
    return double(n) * 0.01;
}

// Gives the start of the first loud window and the end of the last: windows 3 to 5 give 0.03 and
// 0.06.
void sound_span(const Capture &c, double *first, double *last) {
    auto w = loud_windows(c);
    *first = *last = -1;
    for (size_t i = 0; i < w.size(); i++) {
        if (!w[i]) continue;
        if (*first < 0) *first = double(i) * 0.01;
        *last = double(i + 1) * 0.01;
    }
}

double dominant_hz(const Capture &c, double from, double to) {
    if (!c.rate || !c.channels) return 0;
    size_t a = size_t(from * c.rate), b = std::min(size_t(to * c.rate), c.frames());
    if (b <= a + 1) return 0;
    size_t crossings = 0;
    for (size_t i = a + 1; i < b; i++) {
        int p = c.s16[(i - 1) * c.channels], q = c.s16[i * c.channels];
        if ((p < 0) != (q < 0)) crossings++;
    }
    // A cycle crosses zero twice: 440 crossings in 0.5 s make 220 cycles, so 440 Hz.
    return double(crossings) / 2.0 / (double(b - a) / c.rate);
}

}  // namespace vc
