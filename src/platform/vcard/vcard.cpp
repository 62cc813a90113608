// Virtual sound card: an ALSA external PCM (ioplug) that plays like a card.
//
// Frames are consumed in real time from the moment the stream starts (a
// monotonic clock gives the hardware position, a timer wakes waiters once a
// period), and every consumed frame is appended to the capture file. Frames
// dropped before they were consumed never reach it. Configuration:
//
//   pcm_type.vcard { lib "/abs/path/libasound_module_pcm_vcard.so" }
//   pcm.NAME {
//     type vcard
//     capture "/path/capture.raw"   # raw interleaved frames, appended
//     formats "S16_LE S32_LE"       # ALSA format names offered
//     rate_min 8000 rate_max 48000
//     channels_min 1 channels_max 2
//     exclusive true                # a second open while one is open: busy
//     stall_ms 500                  # stop consuming after 500 ms of sound
//     underrun_ms 500               # one underrun after 500 ms of sound
//   }
//
// Each configuration of the stream appends a line to "<capture>.info":
// "offset=<byte offset in the capture> format=<ALSA name> rate=<Hz>
// channels=<n>", and each underrun one "underrun played=<frames consumed
// since open> queued=<frames written and not consumed>". The exclusive lock
// is the file "<capture>.lock".
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// State of one open stream. ALSA reaches it through private_data, and the embedded io is the
// plugin handle itself, so the struct must stay at one address until vc_close deletes it. The
// stream callbacks take lock before they touch the position fields.
struct VCard {
    snd_pcm_ioplug_t io{};
    std::mutex lock;

    // Options.
    std::string capture;
    std::vector<unsigned> formats;
    unsigned rate_min = 8000, rate_max = 192000;
    unsigned channels_min = 1, channels_max = 8;
    bool exclusive = false;
    // -1 turns the feature off. Zero is a real setting that triggers at the first advance, before
    // any frame is consumed.
    long stall_ms = -1, underrun_ms = -1;

    // These stay -1 until opened, which lets release clean up a card whose setup stopped halfway.
    int cap_fd = -1, lock_fd = -1, timer_fd = -1;
    unsigned frame_bytes = 0;
    snd_pcm_uframes_t boundary = 0, avail_min = 1;

    // Position: frames consumed since prepare, and since open.
    bool running = false, xrun = false, stalled = false, underrun_done = false;
    // t0_ns and start_hw are an anchor pair: the clock reading and the hw value at the last start.
    // The current position is derived from both, so they must be set together.
    uint64_t t0_ns = 0, start_hw = 0, hw = 0, played = 0;
};

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The product needs 128 bits: at 48000 Hz, 64 bits would overflow after about 4.4 days of
// nanoseconds. The result rounds down, so a frame counts only once it has fully elapsed; 500 ms at
// 48000 Hz gives 24000.
uint64_t frames_in(uint64_t ns, unsigned rate) {
    return uint64_t((unsigned __int128)ns * rate / 1000000000u);
}

// first_ns is an absolute CLOCK_MONOTONIC time as returned by now_ns; one already past fires at
// once. An interval of 0 makes the timer fire a single time.
void arm(VCard *c, uint64_t first_ns, uint64_t interval_ns) {
    itimerspec its{};
    its.it_value.tv_sec = time_t(first_ns / 1000000000u);
    its.it_value.tv_nsec = long(first_ns % 1000000000u);
    its.it_interval.tv_sec = time_t(interval_ns / 1000000000u);
    its.it_interval.tv_nsec = long(interval_ns % 1000000000u);
    timerfd_settime(c->timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

void disarm(VCard *c) {
    itimerspec its{};
    timerfd_settime(c->timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// Retries interrupted and partial writes. Any other failure drops the remaining bytes silently, so
// a capture problem does not reach the player.
void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

// Appends a line to "<capture>.info".
void note(VCard *c, const char *line, size_t n) {
    if (c->cap_fd < 0) return;
    std::string info = c->capture + ".info";
    int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line, n);
    close(fd);
}

// Appends n frames from position hw of the ring to the capture file.
void capture(VCard *c, uint64_t n) {
    if (c->cap_fd < 0 || n == 0 || c->frame_bytes == 0) return;
    const snd_pcm_channel_area_t *a = snd_pcm_ioplug_mmap_areas(&c->io);
    if (!a) return;
    const char *base = static_cast<const char *>(a[0].addr) + a[0].first / 8;
    snd_pcm_uframes_t size = c->io.buffer_size;
    uint64_t pos = c->hw;
    // A run that crosses the ring's end is written in two pieces. With a 4096-frame buffer, hw
    // 4000 and n 200, the first pass writes 96 frames from offset 4000 and the second 104 from
    // offset 0.
    while (n > 0) {
        uint64_t off = pos % size;
        uint64_t run = size - off < n ? size - off : n;
        write_all(c->cap_fd, base + off * c->frame_bytes, run * c->frame_bytes);
        pos += run;
        n -= run;
    }
}

// Moves the hardware position on to the present.
void advance(VCard *c) {
    if (!c->running || c->xrun || c->stalled) return;
    unsigned rate = c->io.rate;
    uint64_t target = c->start_hw + frames_in(now_ns() - c->t0_ns, rate);
    uint64_t appl = c->io.appl_ptr;
    uint64_t n = target > c->hw ? target - c->hw : 0;
    bool dry = target > appl;
    if (dry) n = appl > c->hw ? appl - c->hw : 0;
    if (c->stall_ms >= 0) {
        uint64_t at = frames_in(uint64_t(c->stall_ms) * 1000000u, rate);
        if (c->played + n >= at) {
            n = at > c->played ? at - c->played : 0;
            c->stalled = true;
            dry = false;
        }
    }
    if (!c->stalled && c->underrun_ms >= 0 && !c->underrun_done) {
        uint64_t at = frames_in(uint64_t(c->underrun_ms) * 1000000u, rate);
        if (c->played + n >= at) {
            n = at > c->played ? at - c->played : 0;
            c->underrun_done = true;
            dry = true;
        }
    }
    capture(c, n);
    c->hw += n;
    c->played += n;
    if (c->stalled) {
        disarm(c);
    } else if (dry) {
        // Out of data: an underrun. Wake any waiter at once.
        char line[96];
        int len = snprintf(line, sizeof line, "underrun played=%llu queued=%llu\n",
                           (unsigned long long)c->played,
                           (unsigned long long)(appl > c->hw ? appl - c->hw : 0));
        note(c, line, size_t(len));
        c->xrun = true;
        c->running = false;
        arm(c, now_ns(), 0);
    }
}

VCard *card(snd_pcm_ioplug_t *io) { return static_cast<VCard *>(io->private_data); }

int vc_start(snd_pcm_ioplug_t *io) {
    VCard *c = card(io);
    std::lock_guard<std::mutex> g(c->lock);
    c->running = true;
    c->t0_ns = now_ns();
    // Starting without a prepare in between continues from the current position; after vc_prepare
    // it is 0.
    c->start_hw = c->hw;
    if (!c->stalled && io->rate) {
        // Rounded up so that a full period has elapsed at each tick. 1024 frames at 48000 Hz give
        // 21333334 ns, which frames_in turns back into 1024; 21333333 would give 1023. The first
        // tick gets another 0.5 ms of slack.
        uint64_t period_ns = (uint64_t(io->period_size) * 1000000000u + io->rate - 1) / io->rate;
        arm(c, c->t0_ns + period_ns + 500000u, period_ns);
    }
    return 0;
}

int vc_stop(snd_pcm_ioplug_t *io) {
    VCard *c = card(io);
    std::lock_guard<std::mutex> g(c->lock);
    // Consumes what has played up to now. This has to precede clearing running, since advance
    // ignores a stopped stream and those frames would miss the capture.
    advance(c);
    c->running = false;
    disarm(c);
    return 0;
}

snd_pcm_sframes_t vc_pointer(snd_pcm_ioplug_t *io) {
    VCard *c = card(io);
    std::lock_guard<std::mutex> g(c->lock);
    advance(c);
    if (c->xrun) return -EPIPE;
    // The boundary is known only after vc_sw_params; until then the buffer size serves as the
    // modulus.
    snd_pcm_uframes_t wrap = c->boundary ? c->boundary : io->buffer_size;
    return snd_pcm_sframes_t(c->hw % wrap);
}

int vc_prepare(snd_pcm_ioplug_t *io) {
    VCard *c = card(io);
    std::lock_guard<std::mutex> g(c->lock);
    c->running = false;
    c->xrun = false;
    // Only the position restarts. played, stalled and underrun_done carry on, so the stall and
    // underrun limits count sound over the whole open, and a stalled card stays stalled.
    c->hw = 0;
    disarm(c);
    return 0;
}

int vc_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params) {
    VCard *c = card(io);
    snd_pcm_format_t fmt;
    unsigned channels = 0, rate = 0;
    int dir = 0;
    snd_pcm_hw_params_get_format(params, &fmt);
    snd_pcm_hw_params_get_channels(params, &channels);
    snd_pcm_hw_params_get_rate(params, &rate, &dir);
    std::lock_guard<std::mutex> g(c->lock);
    c->frame_bytes = unsigned(snd_pcm_format_physical_width(fmt) / 8) * channels;
    if (c->cap_fd >= 0) {
        off_t end = lseek(c->cap_fd, 0, SEEK_END);
        char line[160];
        int n = snprintf(line, sizeof line, "offset=%lld format=%s rate=%u channels=%u\n",
                         (long long)end, snd_pcm_format_name(fmt), rate, channels);
        note(c, line, size_t(n));
    }
    return 0;
}

int vc_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    VCard *c = card(io);
    std::lock_guard<std::mutex> g(c->lock);
    snd_pcm_sw_params_get_boundary(params, &c->boundary);
    snd_pcm_sw_params_get_avail_min(params, &c->avail_min);
    // With a minimum of 0 the poll test would report room even when the buffer is full.
    if (c->avail_min == 0) c->avail_min = 1;
    return 0;
}

int vc_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned nfds,
                    unsigned short *revents) {
    VCard *c = card(io);
    uint64_t ticks;
    // Reading resets the expiry count, and the non-blocking descriptor then fails with EAGAIN,
    // which ends the loop. Left unread, the timer would stay readable and pollers would spin.
    while (read(c->timer_fd, &ticks, sizeof ticks) > 0) {
    }
    std::lock_guard<std::mutex> g(c->lock);
    advance(c);
    // An underrun is reported as writable so that the waiter returns and meets the error through
    // vc_pointer.
    if (c->xrun) {
        *revents = POLLOUT;
        return 0;
    }
    // Frames written but not yet consumed. With a 4096-frame buffer, appl_ptr 10000 and hw 7000,
    // 3000 are queued and 1096 are free.
    uint64_t queued = io->appl_ptr > c->hw ? io->appl_ptr - c->hw : 0;
    uint64_t avail = io->buffer_size > queued ? io->buffer_size - queued : 0;
    *revents = avail >= c->avail_min ? POLLOUT : 0;
    return 0;
}

void release(VCard *c) {
    if (c->timer_fd >= 0) close(c->timer_fd);
    if (c->cap_fd >= 0) close(c->cap_fd);
    if (c->lock_fd >= 0) close(c->lock_fd);  // drops the exclusive lock
    delete c;
}

int vc_close(snd_pcm_ioplug_t *io) {
    VCard *c = card(io);
    {
        // The inner scope unlocks the mutex before release deletes the object that contains it.
        std::lock_guard<std::mutex> g(c->lock);
        advance(c);
    }
    release(c);
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = vc_start;
    cb.stop = vc_stop;
    cb.pointer = vc_pointer;
    cb.close = vc_close;
    cb.hw_params = vc_hw_params;
    cb.sw_params = vc_sw_params;
    cb.prepare = vc_prepare;
    cb.poll_revents = vc_poll_revents;
    return cb;
}();

int parse_formats(VCard *c, const char *list) {
    std::string s(list);
    for (char &ch : s)
        if (ch == ',') ch = ' ';
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        // Skips the empty pieces that repeated separators leave, such as the comma and space in
        // "S16_LE, S32_LE".
        if (j > i) {
            snd_pcm_format_t f = snd_pcm_format_value(s.substr(i, j - i).c_str());
            if (f == SND_PCM_FORMAT_UNKNOWN) {
                SNDERR("vcard: unknown format %s", s.substr(i, j - i).c_str());
                return -EINVAL;
            }
            c->formats.push_back(unsigned(f));
        }
        i = j + 1;
    }
    return c->formats.empty() ? -EINVAL : 0;
}

int parse(VCard *c, snd_config_t *conf) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        std::string key(id);
        if (key == "comment" || key == "type" || key == "hint") continue;
        long v = 0;
        const char *str = nullptr;
        int err = 0;
        if (key == "capture") {
            err = snd_config_get_string(n, &str);
            if (err == 0) c->capture = str;
        } else if (key == "formats") {
            err = snd_config_get_string(n, &str);
            if (err == 0) err = parse_formats(c, str);
        } else if (key == "exclusive") {
            err = snd_config_get_bool(n);
            // The call returns 0 or 1 as the value and a negative number as an error, so err is
            // reset once the value is stored; otherwise true would linger as 1.
            if (err >= 0) c->exclusive = err != 0, err = 0;
        } else if (key == "rate_min" || key == "rate_max" || key == "channels_min" ||
                   key == "channels_max" || key == "stall_ms" || key == "underrun_ms") {
            err = snd_config_get_integer(n, &v);
            // Rejecting negatives keeps -1 reserved for "not set" and keeps the unsigned casts
            // below meaningful.
            if (err == 0 && v < 0) err = -EINVAL;
            if (err == 0) {
                if (key == "rate_min") c->rate_min = unsigned(v);
                if (key == "rate_max") c->rate_max = unsigned(v);
                if (key == "channels_min") c->channels_min = unsigned(v);
                if (key == "channels_max") c->channels_max = unsigned(v);
                if (key == "stall_ms") c->stall_ms = v;
                if (key == "underrun_ms") c->underrun_ms = v;
            }
        } else {
            SNDERR("vcard: unknown field %s", id);
            return -EINVAL;
        }
        if (err < 0) {
            SNDERR("vcard: bad value of %s", id);
            return -EINVAL;
        }
    }
    if (c->formats.empty())
        for (auto f : {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE,
                       SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_3LE})
            c->formats.push_back(unsigned(f));
    if (c->rate_min == 0 || c->rate_min > c->rate_max || c->channels_min == 0 ||
        c->channels_min > c->channels_max) {
        SNDERR("vcard: bad rate or channel bounds");
        return -EINVAL;
    }
    // The lock file's path is built from the capture path, so there is nothing to lock without
    // one.
    if (c->exclusive && c->capture.empty()) {
        SNDERR("vcard: exclusive needs a capture file");
        return -EINVAL;
    }
    return 0;
}

int constrain(VCard *c) {
    snd_pcm_ioplug_t *io = &c->io;
    // capture reads one area with whole frames side by side, so offering another access type would
    // require changing it too.
    unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT,
                                             unsigned(c->formats.size()), c->formats.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, c->channels_min,
                                               c->channels_max)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, c->rate_min,
                                               c->rate_max)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16,
                                               1u << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64,
                                               2u << 20)) < 0)
        return err;
    return 0;
}

}  // namespace

// Ownership of c changes midway: until snd_pcm_ioplug_create succeeds, each error path calls
// release; afterwards the card must go through snd_pcm_ioplug_delete, and releasing it here as
// well would free it twice.
extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(vcard) {
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("vcard: playback only");
        return -EINVAL;
    }
    VCard *c = new VCard;
    int err = parse(c, conf);
    if (err < 0) {
        release(c);
        return err;
    }
    if (c->exclusive) {
        std::string path = c->capture + ".lock";
        c->lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // flock belongs to the open file description, so a second open conflicts even within the
        // same process. LOCK_NB turns the wait into an immediate -EBUSY. The lock is taken before
        // the capture is opened, so a refused open leaves that file untouched.
        if (c->lock_fd < 0 || flock(c->lock_fd, LOCK_EX | LOCK_NB) < 0) {
            err = c->lock_fd < 0 ? -errno : -EBUSY;
            release(c);
            return err;
        }
    }
    if (!c->capture.empty()) {
        c->cap_fd = open(c->capture.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (c->cap_fd < 0) {
            // Saved first, because the calls that follow may overwrite errno.
            err = -errno;
            SNDERR("vcard: cannot open capture %s", c->capture.c_str());
            release(c);
            return err;
        }
    }
    // The clock must match now_ns, as arm passes absolute times, and non-blocking mode is what
    // lets the drain loop in vc_poll_revents end.
    c->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (c->timer_fd < 0) {
        err = -errno;
        release(c);
        return err;
    }
    c->io.version = SND_PCM_IOPLUG_VERSION;
    c->io.name = "Virtual sound card";
    c->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    // The ring is plain memory that ALSA fills directly, so no transfer callback is set and
    // capture can read the frames in place.
    c->io.mmap_rw = 1;
    c->io.poll_fd = c->timer_fd;
    // A timer descriptor signals POLLIN when it expires; vc_poll_revents translates that into the
    // POLLOUT a playback client expects.
    c->io.poll_events = POLLIN;
    c->io.callback = &kCallbacks;
    c->io.private_data = c;
    err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
    if (err < 0) {
        release(c);
        return err;
    }
    err = constrain(c);
    if (err < 0) {
        snd_pcm_ioplug_delete(&c->io);  // calls vc_close, which releases c
        return err;
    }
    *pcmp = c->io.pcm;
    return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(vcard)
}
