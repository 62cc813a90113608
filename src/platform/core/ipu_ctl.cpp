// The IPU control device "/dev/soc_ipu": the video-window and end-of-display
// requests. Its state is one line in root/state/soc_ipu, rewritten whole, so
// another process (a test) can read it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "core/core.h"
#include "drivers.h"
#include "platform/tkse.h"

namespace {

// Keeps one video rectangle and an on flag in a text file that processes share. Both ioctl
// requests change it through update(), which takes a file lock, reads the old line, applies a
// lambda and writes the whole line back. ipu_ctl_state() takes no lock: write_state() renames a
// finished file into place, so a reader sees either the old line or the new one.
constexpr unsigned long kSetVideoArea = 0x490007;
constexpr unsigned long kClearVideoArea = 0x490008;

struct Rect {  // the caller's rectangle: x, y, width, height
    int32_t x, y, w, h;
};
static_assert(sizeof(Rect) == 16, "rectangle of four words");

struct State {
    int on;
    Rect area;
};

std::string state_path() { return core::root_path("state/soc_ipu"); }

int read_state(State *s) {
    *s = {};
    if (core::root_init() < 0) return TKSE_E_SYS;
    FILE *f = fopen(state_path().c_str(), "re");
    // No file means nothing was set yet: success, with the flag off and a zero rectangle.
    if (!f) return errno == ENOENT ? 0 : TKSE_E_SYS;
    int n = fscanf(f, "on=%d x=%d y=%d width=%d height=%d", &s->on, &s->area.x, &s->area.y, &s->area.w,
                   &s->area.h);
    fclose(f);
    // A line that yields fewer than five numbers is an error, and update() then leaves the file as
    // it was.
    return n == 5 ? 0 : TKSE_E_SYS;
}

int write_state(const State &s) {
    std::string tmp = state_path() + ".new";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) return -EIO;
    fprintf(f, "on=%d x=%d y=%d width=%d height=%d\n", s.on, s.area.x, s.area.y, s.area.w, s.area.h);
    // Buffered output reaches the file at fclose, so a full disk shows here and the rename is
    // skipped, keeping the old state.
    bool ok = fclose(f) == 0;
    return ok && rename(tmp.c_str(), state_path().c_str()) == 0 ? 0 : -EIO;
}

// Read-modify-write of the state under a lock shared by every process.
template <class F>
int update(F change) {
    // The lock has its own file because each write replaces the state file, and a lock on that
    // would stay with the replaced one.
    int fd = open((state_path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -EIO;
    while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
    }
    State s;
    int r = read_state(&s) < 0 ? -EIO : 0;
    if (r == 0) {
        change(s);
        r = write_state(s);
    }
    close(fd);
    return r;
}

int ctl_open(int, int, void **priv) {
    *priv = nullptr;
    return core::root_init() < 0 ? -EIO : 0;
}

int ctl_close(void *) { return 0; }

int ctl_ioctl(void *, unsigned long req, uintptr_t arg) {
    switch (req) {
    case kSetVideoArea: {
        if (!arg) {
            dev_log("soc_ipu", req, 1, 0L);
            return -EFAULT;
        }
        Rect a;
        memcpy(&a, (const void *)arg, sizeof a);
        dev_log("soc_ipu", req, 4, (long)a.x, (long)a.y, (long)a.w, (long)a.h);
        return update([&](State &s) {
            s.on = 1;
            s.area = a;
        });
    }
    case kClearVideoArea:
        dev_log("soc_ipu", req, 1, (long)arg);
        // The rectangle stays as last set; only the flag drops.
        return update([](State &s) { s.on = 0; });
    default:
        dev_log("soc_ipu", req, 1, (long)arg);
        return -EINVAL;
    }
}

}  // namespace

extern "C" {

const dev_driver ipu_ctl_driver = {"soc_ipu", ctl_open, ctl_close, ctl_ioctl, nullptr};

int ipu_ctl_state(int32_t area[4], int *display_on) {
    State s;
    int r = read_state(&s);
    if (r < 0) return r;
    if (area) {
        area[0] = s.area.x;
        area[1] = s.area.y;
        area[2] = s.area.w;
        area[3] = s.area.h;
    }
    if (display_on) *display_on = s.on;
    return 0;
}

}  // extern "C"
