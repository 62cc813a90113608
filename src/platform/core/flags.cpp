// Event flags in a shared segment (root/flags.seg). A waiter sleeps on the
// flag's sequence word with a process-shared futex; every change of the
// pattern that may satisfy a wait, and every delete, bumps it.
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/core.h"
#include "platform/tkse.h"

namespace core {
namespace {

// Each call maps the segment through seg(), takes the lock stored in it and finds the flag by id,
// so patterns and ownership change only under that lock, for all processes at once. A waiter tests
// the pattern under the lock, notes the sequence word, then sleeps on that word with the lock
// released. Setting or deleting a flag bumps the word and wakes the sleepers, which lock and test
// again. Ids are slot index plus one.
constexpr uint32_t kMagic = 0x464c4731;  // "FLG1"
constexpr int kFlags = 1024;

struct Flag {
    uint32_t used;
    uint32_t pattern;
    // Not reset when the slot is freed or reused, so a value noted before a delete no longer
    // matches afterwards.
    uint32_t seq;  // futex word
    uint32_t attr;
    // Platform id of the creator. Only flags_purge looks at it; set, clear, wait and delete accept
    // a live id from other processes too.
    int32_t owner;
};

struct FlagSeg {
    uint32_t magic;
    uint32_t next;  // where the search for a free slot starts (ids are not reused at once)
    pthread_mutex_t lock;
    Flag flag[kFlags];
};

std::mutex map_mutex;
FlagSeg *g_seg;
bool g_no_space;  // the last mapping failed for want of file system space

// Success is cached in g_seg, while a failure is not, so the next call tries the mapping again.
FlagSeg *seg() {
    std::lock_guard<std::mutex> g(map_mutex);
    if (g_seg) return g_seg;
    std::string why;
    size_t got = 0;
    // Sets only the lock and the magic; the zero bytes of a fresh file already mean unused slots
    // and a search starting at 0.
    auto init = [](void *p, size_t) {
        auto *f = static_cast<FlagSeg *>(p);
        shm_mutex_init(&f->lock);
        f->magic = kMagic;
    };
    void *p = seg_map("flags.seg", sizeof(FlagSeg), nullptr, &got, init, &why);
    // errno is read before fprintf can change it.
    g_no_space = !p && no_space(errno);
    if (!p) {
        fprintf(stderr, "tkse: event flags unavailable: %s\n", why.c_str());
        return nullptr;
    }
    auto *f = static_cast<FlagSeg *>(p);
    // An existing segment keeps its own size, and a shorter one would leave the last slots outside
    // the mapping.
    if (got < sizeof(FlagSeg) || f->magic != kMagic) {
        fprintf(stderr, "tkse: event flag segment has a foreign layout\n");
        return nullptr;
    }
    return g_seg = f;
}

void bump_and_wake(Flag *f) {
    // The bump must precede the wake: a waiter that noted the old value but is not yet asleep then
    // has its FUTEX_WAIT refused by the kernel instead of missing the wake. All sleepers are woken
    // because each may wait for different bits.
    __atomic_add_fetch(&f->seq, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &f->seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Slot of a live id, under the segment lock, or nullptr.
Flag *slot(FlagSeg *s, int id) {
    if (id < 1 || id > kFlags) return nullptr;
    Flag *f = &s->flag[id - 1];
    return f->used ? f : nullptr;
}

}  // namespace

int flags_map() {
    if (seg()) return 0;
    std::lock_guard<std::mutex> g(map_mutex);
    return g_no_space ? TKSE_E_NOMEM : TKSE_E_SYS;
}

void flags_purge(int pid) {
    FlagSeg *s = seg();
    if (!s) return;
    ShmLock l(&s->lock);
    for (Flag &f : s->flag)
        if (f.used && f.owner == pid) {
            // Sleepers that wake find the slot unused and return TKSE_E_ID.
            f.used = 0;
            bump_and_wake(&f);
        }
}

}  // namespace core

using core::Flag;
using core::FlagSeg;
using core::ShmLock;

extern "C" {

int tkse_cre_flg(uint32_t init_pattern, uint32_t attr) {
    // Attaching comes before the lock is taken, since an attach runs flags_purge, which takes the
    // same lock.
    int me = tkse_attach(0);
    if (me < 0) return me;
    FlagSeg *s = core::seg();
    if (!s) return TKSE_E_SYS;
    ShmLock l(&s->lock);
    for (int k = 0; k < core::kFlags; ++k) {
        // With next at 1023, k = 0 tries slot 1023 (id 1024) and k = 1 wraps to slot 0 (id 1).
        int i = (int)((s->next + k) % core::kFlags);
        Flag &f = s->flag[i];
        if (f.used) continue;
        f.used = 1;
        f.pattern = init_pattern;
        f.attr = attr;
        f.owner = me;
        __atomic_add_fetch(&f.seq, 1, __ATOMIC_SEQ_CST);
        s->next = (uint32_t)(i + 1) % core::kFlags;
        return i + 1;
    }
    return TKSE_E_NOMEM;
}

int tkse_del_flg(int id) {
    FlagSeg *s = core::seg();
    if (!s) return TKSE_E_SYS;
    ShmLock l(&s->lock);
    Flag *f = core::slot(s, id);
    if (!f) return TKSE_E_ID;
    f->used = 0;
    core::bump_and_wake(f);
    return TKSE_E_OK;
}

int tkse_set_flg(int id, uint32_t pattern) {
    FlagSeg *s = core::seg();
    if (!s) return TKSE_E_SYS;
    ShmLock l(&s->lock);
    Flag *f = core::slot(s, id);
    if (!f) return TKSE_E_ID;
    f->pattern |= pattern;
    core::bump_and_wake(f);
    return TKSE_E_OK;
}

int tkse_clr_flg(int id, uint32_t keep_pattern) {
    FlagSeg *s = core::seg();
    if (!s) return TKSE_E_SYS;
    ShmLock l(&s->lock);
    Flag *f = core::slot(s, id);
    if (!f) return TKSE_E_ID;
    // The argument names the bits that stay: 0x7 with keep 0x5 leaves 0x5. Nobody is woken, as
    // removing bits cannot satisfy a wait.
    f->pattern &= keep_pattern;
    return TKSE_E_OK;
}

int tkse_ref_flg(int id, uint32_t *out) {
    if (!out) return TKSE_E_PAR;
    FlagSeg *s = core::seg();
    if (!s) return TKSE_E_SYS;
    ShmLock l(&s->lock);
    Flag *f = core::slot(s, id);
    if (!f) return TKSE_E_ID;
    *out = f->pattern;
    return TKSE_E_OK;
}

int tkse_wai_flg(int id, uint32_t pattern, uint32_t mode, int tmo_ms, uint32_t *out) {
    // An empty pattern would be met at once in AND mode and never in OR mode.
    if (pattern == 0 || tmo_ms < -1) return TKSE_E_PAR;
    FlagSeg *s = core::seg();
    if (!s) return TKSE_E_SYS;
    // Fixed once, so early wakes do not lengthen the wait. With tmo_ms at -1 it goes unused.
    int64_t deadline = core::now_ms() + tmo_ms;
    for (;;) {
        uint32_t seq;
        Flag *f;
        {
            ShmLock l(&s->lock);
            f = core::slot(s, id);
            if (!f) return TKSE_E_ID;  // also when deleted during the wait
            uint32_t cur = f->pattern;
            bool met = (mode & TKSE_WAI_AND) ? (cur & pattern) == pattern : (cur & pattern) != 0;
            if (met) {
                if (out) *out = cur;
                // Clears the whole pattern, not just the awaited bits, so another waiter woken by
                // the same set may find nothing and sleep again.
                if (mode & TKSE_WAI_CLR) f->pattern = 0;
                return TKSE_E_OK;
            }
            // Read under the same lock as the failed test, so a set that comes later is sure to
            // change the word.
            seq = __atomic_load_n(&f->seq, __ATOMIC_SEQ_CST);
        }
        timespec ts, *tsp = nullptr;
        if (tmo_ms >= 0) {
            int64_t left = deadline - core::now_ms();
            // A time-out of 0 ends here after one test, which makes the call a poll.
            if (left <= 0) return TKSE_E_TMOUT;
            // FUTEX_WAIT takes a relative time: 1500 ms left gives 1 s and 500000000 ns.
            ts = {(time_t)(left / 1000), (long)(left % 1000) * 1000000L};
            tsp = &ts;
        }
        // Returns on a wake, a changed word, a signal or the time-out: look again.
        syscall(SYS_futex, &f->seq, FUTEX_WAIT, seq, tsp, nullptr, 0);
    }
}

}  // extern "C"
