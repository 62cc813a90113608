// Attach, platform process ids and typed messages.
//
// A process holds its id by an flock on root/pid/<id>.lock for as long as it
// lives; its message queue is a Unix datagram socket bound at
// root/msg/<id>.sock. Datagrams are read into an in-process list so that a
// receive can take the first message of a wanted type and leave the others.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "platform/device.h"
#include "platform/tkse.h"

namespace core {
namespace {

constexpr int kPidMax = 4096;
constexpr size_t kMsgCap = 8 + TKSE_MSG_MAX;
constexpr int kSendTimeoutMs = 2000;
// Bound of the in-process list: messages and bytes (headers included).
constexpr size_t kQueueMsgs = 1024;
constexpr size_t kQueueBytes = 512 * 1024;

struct Proc {
    std::mutex m;  // guards every field
    std::condition_variable cv;
    int pid = 0;
    bool ready = false;  // attached and what an earlier holder left is cleared
    pid_t host = 0;  // host process that attached (a forked child starts over)
    int lock_fd = -1;
    int sock_fd = -1;
    int wake_fd = -1;       // readable once the process has detached
    bool detached = false;  // tkse_detach: every wait ends, nothing attaches again
    bool reader = false;  // one thread at a time waits on the socket
    std::deque<std::vector<char>> queue;
    size_t queued_bytes = 0;
    std::vector<uint32_t> rx_masks;  // masks of the receives in progress
    uint32_t last_mask = 0;          // mask of the latest receive
    uint64_t dropped = 0;            // messages dropped by the bound
    std::vector<char> rx = std::vector<char>(kMsgCap + 1);
};

Proc &proc() {
    static Proc *p = new Proc;  // lives until exit, never destroyed under a running thread
    return *p;
}

std::string pid_file(int pid, const char *dir, const char *ext) {
    return root_path(dir) + "/" + std::to_string(pid) + ext;
}

int flock_nb(int fd, int op) {
    int r;
    while ((r = flock(fd, op | LOCK_NB)) < 0 && errno == EINTR) {
    }
    return r;
}

// Takes id pid: returns the lock descriptor, -1 when taken.
int try_take(int pid, int tries) {
    int fd = open(pid_file(pid, "pid", ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    for (int i = 0; i < tries; ++i) {
        if (flock_nb(fd, LOCK_EX) == 0) return fd;
        if (i + 1 < tries) sleep_ms(5);  // a liveness probe may hold it for a moment
    }
    close(fd);
    return -1;
}

bool sock_addr(int pid, sockaddr_un *a, socklen_t *len) {
    std::string p = pid_file(pid, "msg", ".sock");
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (p.size() >= sizeof a->sun_path) return false;
    memcpy(a->sun_path, p.c_str(), p.size());
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + p.size() + 1);
    return true;
}

// Forgets an attachment inherited through fork.
void fork_check(Proc &p) {
    if (p.pid && p.host != getpid()) {
        if (p.lock_fd >= 0) close(p.lock_fd);  // the parent keeps its lock
        if (p.sock_fd >= 0) close(p.sock_fd);
        if (p.wake_fd >= 0) close(p.wake_fd);
        p.pid = 0;
        p.ready = false;
        p.detached = false;
        p.lock_fd = p.sock_fd = p.wake_fd = -1;
        p.reader = false;
        p.queue.clear();
        p.queued_bytes = 0;
        p.rx_masks.clear();
        p.last_mask = 0;
        p.dropped = 0;
    }
}

int attach_locked(Proc &p, int want) {
    if (root_init() < 0) return TKSE_E_SYS;
    if (want == 0) {
        const char *env = getenv("TKSE_PID");
        if (env && *env) {
            char *end;
            long v = strtol(env, &end, 10);
            if (*end || v <= 0 || v > kPidMax) {
                fprintf(stderr, "tkse: bad TKSE_PID '%s'\n", env);
                return TKSE_E_PAR;
            }
            want = (int)v;
        } else {
            want = tkse_default_pid;
        }
    }
    if (want < 0 || want > kPidMax) return TKSE_E_PAR;
    int pid = want, fd = -1;
    if (want > 0) {
        fd = try_take(want, 3);
        if (fd < 0) return TKSE_E_OBJ;
    } else {
        for (pid = 3; pid <= kPidMax && fd < 0; ++pid) fd = try_take(pid, 1);
        --pid;
        if (fd < 0) return TKSE_E_NOMEM;
    }
    sockaddr_un a;
    socklen_t alen;
    int s = -1;
    if (sock_addr(pid, &a, &alen)) {
        s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        unlink(a.sun_path);  // we hold the id: any socket file is a dead holder's
        if (s >= 0 && bind(s, (sockaddr *)&a, alen) < 0) {
            close(s);
            s = -1;
        }
    } else {
        errno = ENAMETOOLONG;
    }
    int w = s < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s < 0 || w < 0) {
        fprintf(stderr, "tkse: cannot bind message queue of id %d: %s\n", pid, strerror(errno));
        if (s >= 0) {
            unlink(a.sun_path);
            close(s);
        }
        close(fd);
        return TKSE_E_SYS;
    }
    int rcv = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    // Host process and arena table layout, for another process to read
    // (earlier builds wrote the host process only).
    if (ftruncate(fd, 0) == 0) dprintf(fd, "%d %08x\n", (int)getpid(), phys_layout());
    p.pid = pid;
    p.host = getpid();
    p.lock_fd = fd;
    p.sock_fd = s;
    p.wake_fd = w;
    return pid;
}

bool type_in(uint32_t mask, const std::vector<char> &m) {
    int32_t type;
    memcpy(&type, m.data(), 4);
    return type >= 1 && type <= 32 && (mask & TKSE_TYPE_MASK(type));
}

// The types that the process takes now: those of the receives in progress,
// else those of its latest receive.
uint32_t wanted_mask(const Proc &p) {
    if (p.rx_masks.empty()) return p.last_mask;
    uint32_t m = 0;
    for (uint32_t x : p.rx_masks) m |= x;
    return m;
}

bool queue_full(const Proc &p) {
    return p.queue.size() >= kQueueMsgs || p.queued_bytes >= kQueueBytes;
}

// Drops the oldest queued message that the wanted mask does not take; false
// when every queued message is wanted.
bool drop_unwanted(Proc &p, uint32_t wanted, uint64_t *count, uint64_t *bytes) {
    for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
        if (type_in(wanted, *it)) continue;
        ++*count;
        *bytes += it->size();
        p.queued_bytes -= it->size();
        p.queue.erase(it);
        return true;
    }
    return false;
}

// Reads the datagrams waiting on the socket into the list, up to its bound.
// A process that has never received has no wanted types, so past the bound
// any message may go, the oldest first (a clear before the first receive
// drains this way too).
void drain_locked(Proc &p) {
    bool added = false;
    const uint32_t wanted = wanted_mask(p);
    uint64_t dropped = 0, dropped_bytes = 0;
    for (;;) {
        // Room first; when every queued message is wanted, the rest wait in
        // the socket, whose senders then see a full queue.
        if (queue_full(p) && !drop_unwanted(p, wanted, &dropped, &dropped_bytes)) break;
        ssize_t n = recv(p.sock_fd, p.rx.data(), kMsgCap + 1, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        int32_t hdr[2] = {0, 0};
        if (n >= 8) memcpy(hdr, p.rx.data(), 8);
        // Not a whole typed message: no receive could ever take it.
        if (n < 8 || (size_t)n > kMsgCap || hdr[0] < 1 || hdr[0] > 32 || hdr[1] < 0 ||
            (ssize_t)hdr[1] + 8 != n)
            continue;
        p.queue.emplace_back(p.rx.begin(), p.rx.begin() + n);
        p.queued_bytes += (size_t)n;
        added = true;
    }
    if (dropped) {
        p.dropped += dropped;
        // One line per drain that dropped: pid, messages, bytes, total dropped.
        dev_log_words("tkse", 0x1, p.pid, dropped, dropped_bytes, p.dropped);
    }
    if (added) p.cv.notify_all();
}

// Registers a receive's mask for as long as it runs (under p.m).
struct Receiving {
    Proc &p;
    uint32_t mask;
    Receiving(Proc &pr, uint32_t m) : p(pr), mask(m) {
        p.rx_masks.push_back(m);
        p.last_mask = m;
    }
    ~Receiving() {
        for (auto it = p.rx_masks.begin(); it != p.rx_masks.end(); ++it)
            if (*it == mask) {
                p.rx_masks.erase(it);
                break;
            }
    }
    Receiving(const Receiving &) = delete;
    Receiving &operator=(const Receiving &) = delete;
};

// tmo_ms: -1 for ever; 0 does not wait and returns empty_rc.
int receive(uint32_t mask, void *buf, int bufsz, int tmo_ms, int empty_rc) {
    if (!buf || bufsz <= 0 || mask == 0 || tmo_ms < -1) return TKSE_E_PAR;
    int me = self_pid();
    if (me < 0) return me;
    Proc &p = proc();
    int64_t deadline = now_ms() + tmo_ms;
    std::unique_lock<std::mutex> lk(p.m);
    Receiving receiving(p, mask);
    for (;;) {
        if (p.detached) return TKSE_E_DLT;
        if (p.sock_fd < 0) return TKSE_E_SYS;
        drain_locked(p);
        for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
            if (!type_in(mask, *it)) continue;
            std::vector<char> m = std::move(*it);
            p.queued_bytes -= m.size();
            p.queue.erase(it);
            if (m.size() > (size_t)bufsz) {
                // The receiver learns the type and the real body size; the
                // body is dropped.
                if (bufsz >= 8) memcpy(buf, m.data(), 8);
                return TKSE_E_LIMIT;
            }
            memcpy(buf, m.data(), m.size());
            int32_t type;
            memcpy(&type, m.data(), 4);
            return type;
        }
        if (tmo_ms == 0) return empty_rc;
        int left = -1;
        if (tmo_ms > 0) {
            int64_t l = deadline - now_ms();
            if (l <= 0) return TKSE_E_TMOUT;
            left = (int)l;
        }
        if (!p.reader) {
            p.reader = true;
            pollfd pf[2] = {{p.sock_fd, POLLIN, 0}, {p.wake_fd, POLLIN, 0}};
            lk.unlock();
            poll(pf, 2, left);  // EINTR: look again
            lk.lock();
            p.reader = false;
            p.cv.notify_all();
        } else if (left < 0) {
            p.cv.wait(lk);
        } else {
            p.cv.wait_for(lk, std::chrono::milliseconds(left));
        }
    }
}

}  // namespace

int self_pid() { return tkse_attach(0); }

int attached_pid() {
    Proc &p = proc();
    std::lock_guard<std::mutex> g(p.m);
    fork_check(p);
    return p.ready ? p.pid : 0;
}

int pid_alive(int pid) {
    if (pid <= 0 || pid > kPidMax || root_init() < 0) return 0;
    {
        Proc &p = proc();
        std::lock_guard<std::mutex> g(p.m);
        fork_check(p);
        if (p.pid == pid && !p.detached) return 1;
    }
    int fd = open(pid_file(pid, "pid", ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int alive = 1;
    if (flock_nb(fd, LOCK_SH) == 0) {
        flock(fd, LOCK_UN);
        alive = 0;
    }
    close(fd);
    return alive;
}

int other_live_pid(long *host, uint32_t layout) {
    *host = 0;
    if (root_init() < 0) return 0;
    int me = 0;
    {
        Proc &p = proc();
        std::lock_guard<std::mutex> g(p.m);
        fork_check(p);
        if (p.pid && !p.detached) me = p.pid;
    }
    DIR *d = opendir(root_path("pid").c_str());
    if (!d) return 0;
    int found = 0;
    while (dirent *e = readdir(d)) {
        char *end;
        long id = strtol(e->d_name, &end, 10);
        if (id <= 0 || id > kPidMax || id == me || strcmp(end, ".lock") != 0 || !pid_alive((int)id)) continue;
        // The holder wrote its host process and table layout at attach.
        long pid = 0;
        unsigned its = 0;
        FILE *f = fopen(pid_file((int)id, "pid", ".lock").c_str(), "re");
        if (f) {
            if (fscanf(f, "%ld %x", &pid, &its) < 1) pid = 0;
            fclose(f);
        }
        if (its == layout) continue;
        *host = pid;
        found = (int)id;
        break;
    }
    closedir(d);
    return found;
}

}  // namespace core

extern "C" {

int tkse_attach(int want_pid) {
    core::Proc &p = core::proc();
    {
        std::lock_guard<std::mutex> g(p.m);
        core::fork_check(p);
        if (p.ready) return p.pid;
        if (p.detached) return TKSE_E_DLT;
    }
    // Held until the purge is done: no other thread uses the id before, or
    // its new names, flags and blocks would be reclaimed with the old ones.
    static std::mutex *attaching = new std::mutex;
    std::lock_guard<std::mutex> a(*attaching);
    // The shared segments first, with their space: on a root whose file
    // system cannot hold them nothing is taken.
    if (core::root_init() == 0) {
        int smem = core::smem_map(), flags = core::flags_map();
        if (smem == TKSE_E_NOMEM || flags == TKSE_E_NOMEM) {
            const char *what = smem != TKSE_E_NOMEM ? "event flags"
                               : flags == TKSE_E_NOMEM ? "Smalloc segment and event flags"
                                                       : "Smalloc segment";
            fprintf(stderr, "tkse: cannot attach: the file system of the platform root %s cannot hold its %s\n",
                    tkse_root(), what);
            return TKSE_E_NOMEM;
        }
    }
    int pid;
    {
        std::lock_guard<std::mutex> g(p.m);
        core::fork_check(p);
        if (p.ready) return p.pid;
        if (p.detached) return TKSE_E_DLT;
        pid = core::attach_locked(p, want_pid);
    }
    if (pid > 0) {
        // What an earlier holder of this id left behind is ours to clear.
        core::names_purge(pid);
        core::flags_purge(pid);
        core::smem_map();
        core::smem_purge(pid);
        core::phys_purge(pid);
        std::lock_guard<std::mutex> g(p.m);
        p.ready = true;
    }
    return pid;
}

int tkse_getpid(void) { return tkse_attach(0); }

int tkse_snd_msg(int pid, const void *msg, int opt) {
    if (!msg || pid <= 0 || pid > core::kPidMax) return TKSE_E_PAR;
    int32_t hdr[2];
    memcpy(hdr, msg, 8);
    if (hdr[0] < 1 || hdr[0] > 32 || hdr[1] < 0 || hdr[1] > TKSE_MSG_MAX) return TKSE_E_PAR;
    int me = tkse_attach(0);
    if (me < 0) return me;
    sockaddr_un a;
    socklen_t alen;
    if (!core::sock_addr(pid, &a, &alen)) return TKSE_E_SYS;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return TKSE_E_SYS;
    timeval tv = {core::kSendTimeoutMs / 1000, (core::kSendTimeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssize_t n;
    while ((n = sendto(s, msg, 8 + (size_t)hdr[1], MSG_NOSIGNAL, (sockaddr *)&a, alen)) < 0 &&
           errno == EINTR) {
    }
    int e = errno;
    close(s);
    if (n >= 0) return TKSE_E_OK;
    switch (e) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTSOCK:
        return TKSE_E_NOEXS;
    case EAGAIN:
    case ETIMEDOUT:
        return TKSE_E_QOVR;
    default:
        return TKSE_E_SYS;
    }
}

int tkse_rcv_msg(uint32_t t_mask, void *buf, int bufsz, int opt) {
    return core::receive(t_mask, buf, bufsz, (opt & TKSE_NOWAIT) ? 0 : -1, TKSE_E_NOEXS);
}

int tkse_rcv_msg_tmo(uint32_t t_mask, void *buf, int bufsz, int tmo_ms) {
    return core::receive(t_mask, buf, bufsz, tmo_ms, TKSE_E_TMOUT);
}

int tkse_clr_msg(uint32_t t_mask, uint32_t last_mask) {
    int me = tkse_attach(0);
    if (me < 0) return me;
    core::Proc &p = core::proc();
    std::lock_guard<std::mutex> g(p.m);
    if (p.sock_fd < 0) return TKSE_E_SYS;
    // The drain keeps to the list's bound with the process's receive mask
    // (that of a receive in progress, else of the latest one). With none, no
    // type is wanted: past the bound the oldest messages of any type are
    // dropped and logged before the clear sees them. Messages left in the
    // socket by a full list are drained and cleared in further rounds.
    int n = 0;
    for (bool again = true; again;) {
        again = false;
        core::drain_locked(p);
        for (auto it = p.queue.begin(); it != p.queue.end();) {
            if (core::type_in(t_mask, *it)) {
                p.queued_bytes -= it->size();
                it = p.queue.erase(it);
                ++n;
                again = true;
            } else {
                ++it;
            }
        }
    }
    return n;
}

int tkse_detach(void) {
    core::Proc &p = core::proc();
    int pid;
    std::string sock;
    {
        std::lock_guard<std::mutex> g(p.m);
        core::fork_check(p);
        if (p.detached) return TKSE_E_DLT;
        if (!p.ready) return TKSE_E_NOEXS;
        pid = p.pid;
        p.detached = true;
        p.ready = false;
        // Wakes every receive, now and later; a poll still holding the socket
        // descriptor sees the wake descriptor ready and touches it no more.
        uint64_t one = 1;
        ssize_t w = write(p.wake_fd, &one, sizeof one);
        (void)w;
        sockaddr_un a;
        socklen_t alen;
        if (core::sock_addr(pid, &a, &alen)) unlink(a.sun_path);
        close(p.sock_fd);
        p.sock_fd = -1;
        p.queue.clear();
        p.queued_bytes = 0;
        p.cv.notify_all();
    }
    // Released while the id is still held, so nothing of a next holder goes.
    core::names_purge(pid);
    core::flags_purge(pid);
    core::smem_purge(pid);
    std::lock_guard<std::mutex> g(p.m);
    close(p.lock_fd);
    p.lock_fd = -1;
    return TKSE_E_OK;
}

}  // extern "C"
