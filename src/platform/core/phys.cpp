// Physical memory: one arena (root/phys.mem) mapped at a fixed address in
// every process, so a physical address equals the CPU address. The block
// table lives in its own shared segment (root/phys.meta), sorted by address.
// Memory outside live blocks reads as zero (a new arena file is all zero and
// a freed block is cleared), so a new block is zeroed.
//
// The arena file is sparse: each block's space is reserved on the file
// system when the block is handed out, and a freed block's whole pages go
// back to it. A block that cannot be reserved is refused like one that finds
// no room.
//
// A process that maps the arena holds a slot of root/phys.hosts (an fcntl
// lock on one byte) until it ends; each new holder of a slot bumps the
// slot's generation in the table. A block taken for a process records its
// platform id and its slot and generation; a device block (frame memory)
// records none and is never reclaimed. A process's blocks are reclaimed once
// that process has ended (its slot lock is gone or its slot has a newer
// generation): by a process that takes its platform id later, and by an
// allocation that finds no room.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "platform/device.h"
#include "platform/tkse.h"

namespace core {
namespace {

constexpr uintptr_t kBase = 0x48000000;
constexpr size_t kMaxMb = 880;  // stays below 0x7fff8000
constexpr size_t kDefaultMb = 512;
constexpr uint32_t kMagic = 0x50485933;  // "PHY3"
constexpr int kBlocks = 8192;
constexpr int kHosts = 4096;  // processes that map the arena at once
constexpr uintptr_t kPage = 4096;
static_assert(kBase + (kMaxMb << 20) <= 0x7fff8000, "arena below the sanitizer shadow");

struct PhysBlock {
    uint32_t addr, size;
    int32_t owner;  // platform id of the holder; 0: the device's
    int32_t slot;   // holder's slot in phys.hosts (owner != 0)
    uint32_t gen;   // the slot's generation when the holder took it
};

struct PhysMeta {
    uint32_t magic;
    uint32_t size;  // arena bytes
    pthread_mutex_t lock;
    int32_t count;
    uint32_t gen[kHosts];  // generation of each slot of phys.hosts
    PhysBlock block[kBlocks];
};

// This process's slot; pid tells a forked child, which takes one of its own.
struct Host {
    pid_t pid = 0;
    int fd = -1;  // phys.hosts: the only descriptor of it, as closing any would drop the lock
    int slot = -1;
    uint32_t gen = 0;
};

// Lock order: map_mutex, then the table's lock, then host_mutex.
std::mutex map_mutex;  // guards the mapping globals below
PhysMeta *g_meta;
int g_arena_fd = -1;
bool g_punch = true;   // the file system gives a punched range back (under the table lock)
std::mutex host_mutex;  // guards g_host
Host g_host;

size_t want_size() { return env_mb("TKSE_PHYS_MB", kDefaultMb, kMaxMb); }

size_t g_want;
bool g_made;  // the table was made by this process's last seg_map
void init_meta(void *p, size_t) {
    auto *m = static_cast<PhysMeta *>(p);
    m->size = (uint32_t)g_want;
    shm_mutex_init(&m->lock);
    m->magic = kMagic;
    g_made = true;
}
void init_arena(void *, size_t) {}

bool ours(const PhysMeta *m, size_t got) {
    return got == sizeof(PhysMeta) && m->magic == kMagic && m->size <= (kMaxMb << 20);
}

// Locks slot byte s of phys.hosts (F_SETLK) or asks who holds it (F_GETLK).
int slot_lock(int fd, int cmd, int s, struct flock *l) {
    *l = {};
    l->l_type = F_WRLCK;
    l->l_whence = SEEK_SET;
    l->l_start = s;
    l->l_len = s < 0 ? kHosts : 1;  // s < 0: every slot
    if (s < 0) l->l_start = 0;
    int r;
    while ((r = fcntl(fd, cmd, l)) < 0 && errno == EINTR) {
    }
    return r;
}

// A process that may use a table of another layout: one that holds a slot of
// phys.hosts, or an attached one that records another layout (an earlier
// build records none). "process <host> (platform id <id>)", or "".
std::string other_holder(int hosts_fd) {
    char b[96];
    struct flock l;
    if (hosts_fd >= 0 && slot_lock(hosts_fd, F_GETLK, -1, &l) == 0 && l.l_type != F_UNLCK) {
        snprintf(b, sizeof b, "process %ld", (long)l.l_pid);
        return b;
    }
    long host = 0;
    int id = other_live_pid(&host, kMagic);
    if (!id) return "";
    snprintf(b, sizeof b, "process %ld (platform id %d)", host, id);
    return b;
}

// The descriptor of phys.hosts, opened once.
int hosts_fd() {
    std::lock_guard<std::mutex> g(host_mutex);
    if (g_host.fd < 0) g_host.fd = open(root_path("phys.hosts").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return g_host.fd;
}

// Maps the table and the arena (under map_mutex); nullptr with the reason.
// A table of another layout is made anew once no process that may use it is
// left: its blocks belonged to processes that are gone.
PhysMeta *map_table(std::string *why) {
    if (root_init() < 0) {
        *why = "platform root unusable";
        return nullptr;
    }
    // Making and replacing the table go one process at a time.
    FileLock table(root_path("phys.lock"));
    if (table.fd < 0) {
        *why = "cannot open " + root_path("phys.lock") + ": " + strerror(errno);
        return nullptr;
    }
    int hosts = hosts_fd();
    if (hosts < 0) {
        *why = "cannot open " + root_path("phys.hosts") + ": " + strerror(errno);
        return nullptr;
    }
    const std::string path = root_path("phys.meta");
    g_want = want_size();
    PhysMeta *m = nullptr;
    size_t got = 0;
    for (int attempt = 0; attempt < 2 && !m; ++attempt) {
        g_made = false;
        m = static_cast<PhysMeta *>(seg_map("phys.meta", sizeof(PhysMeta), nullptr, &got, init_meta, why));
        if (!m) return nullptr;
        if (ours(m, got)) break;
        munmap(m, got);
        m = nullptr;
        std::string holder = other_holder(hosts);
        if (!holder.empty()) {
            *why = "block table " + path + " has a foreign layout (an earlier build's) and " + holder +
                   " still uses the root";
            return nullptr;
        }
        unlink(path.c_str());
    }
    if (!m) {
        *why = "block table " + path + " has a foreign layout";
        return nullptr;
    }
    // A new table starts a new arena: what an old arena file holds
    // belonged to blocks that no table records.
    if (g_made) unlink(root_path("phys.mem").c_str());
    size_t arena = 0;
    int fd = -1;
    void *a = seg_map("phys.mem", m->size, (void *)kBase, &arena, init_arena, why, false, &fd);
    if (!a || arena != m->size) {
        if (a) {
            munmap(a, arena);
            close(fd);
            *why = "arena file does not match its block table";
        }
        munmap(m, got);
        return nullptr;
    }
    g_arena_fd = fd;
    return m;
}

// Takes a slot for this process unless it holds one (under map_mutex);
// false when none can be had.
bool take_slot(PhysMeta *m) {
    int fd;
    {
        std::lock_guard<std::mutex> g(host_mutex);
        if (g_host.pid == getpid()) return g_host.slot >= 0;
        fd = g_host.fd;
    }
    // A new process, or a forked child: the parent's lock is not its own.
    int slot = -1;
    struct flock l;
    for (int s = 0; s < kHosts && slot < 0; ++s)
        if (slot_lock(fd, F_SETLK, s, &l) == 0) slot = s;
    uint32_t gen = 0;
    if (slot >= 0) {
        ShmLock lk(&m->lock);
        if (++m->gen[slot] == 0) ++m->gen[slot];  // 0 is no holder's
        gen = m->gen[slot];
    } else {
        fprintf(stderr, "tkse: no free slot in %s for process %ld: it takes no arena blocks\n",
                root_path("phys.hosts").c_str(), (long)getpid());
    }
    std::lock_guard<std::mutex> g(host_mutex);
    g_host.pid = getpid();
    g_host.slot = slot;
    g_host.gen = gen;
    return slot >= 0;
}

PhysMeta *meta() {
    std::lock_guard<std::mutex> g(map_mutex);
    if (!g_meta) {
        static bool reported;
        std::string why;
        g_meta = map_table(&why);
        if (!g_meta) {
            if (!reported) fprintf(stderr, "tkse: physical memory unavailable: %s\n", why.c_str());
            reported = true;
            return nullptr;
        }
    }
    take_slot(g_meta);
    return g_meta;
}

// This process's slot and generation; false without one.
bool self_host(int *slot, uint32_t *gen) {
    std::lock_guard<std::mutex> g(host_mutex);
    if (g_host.pid != getpid() || g_host.slot < 0) return false;
    *slot = g_host.slot;
    *gen = g_host.gen;
    return true;
}

// Nonzero when the process that took a block with this slot and generation
// still lives (under the table lock).
bool host_alive(PhysMeta *m, int slot, uint32_t gen) {
    if (slot < 0 || slot >= kHosts || gen == 0 || m->gen[slot] != gen) return false;
    int me;
    uint32_t my_gen;
    if (self_host(&me, &my_gen) && me == slot) return my_gen == gen;
    struct flock l;
    std::lock_guard<std::mutex> g(host_mutex);
    return slot_lock(g_host.fd, F_GETLK, slot, &l) == 0 && l.l_type != F_UNLCK;
}

// Index of the block starting at addr, or -1 (under the lock).
int index_of(PhysMeta *m, uint32_t addr) {
    int lo = 0, hi = m->count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (m->block[mid].addr == addr) return mid;
        if (m->block[mid].addr < addr) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}

// Gives the whole pages of [lo, hi) back to the file system; they read as
// zero after. False where the file system cannot.
bool punch(uintptr_t lo, uintptr_t hi) {
    if (hi <= lo || !g_punch) return hi <= lo;
    if (fallocate(g_arena_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(lo - kBase),
                  (off_t)(hi - lo)) == 0)
        return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) g_punch = false;
    return false;
}

// Drops block i from the table (under the lock).
PhysBlock unlist(PhysMeta *m, int i) {
    PhysBlock b = m->block[i];
    memmove(&m->block[i], &m->block[i + 1], sizeof(m->block[0]) * (size_t)(m->count - i - 1));
    --m->count;
    return b;
}

uintptr_t page_up(uintptr_t a) { return (a + kPage - 1) & ~(kPage - 1); }
uintptr_t page_down(uintptr_t a) { return a & ~(kPage - 1); }

// Gives block i back (under the lock): free arena memory always reads as
// zero. Its whole pages go back to the file system (or are cleared where it
// cannot take them); the ends that share a page with a neighbour are
// cleared. Every page of the block was reserved, so clearing touches only
// space the file system holds.
void release(PhysMeta *m, int i) {
    PhysBlock b = unlist(m, i);
    uintptr_t start = b.addr, end = start + b.size;
    uintptr_t lo = page_up(start), hi = page_down(end);
    if (hi <= lo) {
        memset((void *)start, 0, b.size);
        return;
    }
    memset((void *)start, 0, lo - start);
    memset((void *)hi, 0, end - hi);
    if (!punch(lo, hi)) memset((void *)lo, 0, hi - lo);
}

// Releases every process block that dead(block) selects (under the lock).
template <class Dead>
void release_if(PhysMeta *m, Dead dead) {
    for (int i = m->count - 1; i >= 0; --i)
        if (m->block[i].owner != 0 && dead(m->block[i])) release(m, i);
}

// Releases the blocks of processes that have ended (under the lock).
void release_dead(PhysMeta *m) {
    struct Seen {
        int slot;
        uint32_t gen;
        bool alive;
    };
    std::vector<Seen> seen;
    release_if(m, [&](const PhysBlock &b) {
        for (const Seen &s : seen)
            if (s.slot == b.slot && s.gen == b.gen) return !s.alive;
        bool alive = host_alive(m, b.slot, b.gen);
        seen.push_back({b.slot, b.gen, alive});
        return !alive;
    });
}

// First fit of size sz at alignment align (under the lock): the new block's
// index, or -1.
int place(PhysMeta *m, uint64_t sz, size_t align, const PhysBlock &rec) {
    if (m->count >= kBlocks) return -1;
    uint64_t end = kBase + (uint64_t)m->size;
    uint64_t cursor = kBase;
    for (int i = 0; i <= m->count; ++i) {
        uint64_t a = (cursor + align - 1) & ~(uint64_t)(align - 1);
        uint64_t limit = i < m->count ? m->block[i].addr : end;
        if (a + sz <= limit) {
            memmove(&m->block[i + 1], &m->block[i], sizeof(m->block[0]) * (size_t)(m->count - i));
            m->block[i] = rec;
            m->block[i].addr = (uint32_t)a;
            m->block[i].size = (uint32_t)sz;
            ++m->count;
            return i;
        }
        if (i < m->count) cursor = (uint64_t)m->block[i].addr + m->block[i].size;
    }
    return -1;
}

// Places a block and reserves its space (under the lock): its address, or 0.
// A block the file system cannot hold goes again; its range was never
// written, so only the space a partial reservation took goes back.
uint32_t place_reserved(PhysMeta *m, uint64_t sz, size_t align, const PhysBlock &rec) {
    int i = place(m, sz, align, rec);
    if (i < 0) return 0;
    uint32_t a = m->block[i].addr;
    int e = file_reserve(g_arena_fd, a - kBase, sz);
    if (e == 0) return a;
    unlist(m, i);
    // Pages shared with a neighbour stay: they are the neighbour's.
    uintptr_t lo = page_up(i > 0 ? (uintptr_t)m->block[i - 1].addr + m->block[i - 1].size : a);
    uintptr_t hi = page_down(i < m->count ? (uintptr_t)m->block[i].addr : a + sz);
    punch(std::max<uintptr_t>(lo, page_down(a)), std::min<uintptr_t>(hi, page_up(a + sz)));
    static bool reported;
    if (!reported)
        fprintf(stderr, "tkse: arena block of %llu bytes refused: the file system of %s cannot hold it (%s)\n",
                (unsigned long long)sz, root_path("phys.mem").c_str(),
                no_space(e) ? shortfall(g_arena_fd, sz).c_str() : strerror(e));
    reported = true;
    return 0;
}

uint32_t alloc(size_t size, size_t align, int owner) {
    if (align == 0) align = 16;
    if (size == 0 || (align & (align - 1))) return 0;
    PhysMeta *m = meta();
    if (!m || size > m->size || align > m->size) return 0;
    PhysBlock rec = {0, 0, owner, -1, 0};
    if (owner && !self_host(&rec.slot, &rec.gen)) return 0;
    uint64_t sz = (size + 15) & ~(uint64_t)15;
    ShmLock l(&m->lock);
    uint32_t a = place_reserved(m, sz, align, rec);
    if (a) return a;
    release_dead(m);
    return place_reserved(m, sz, align, rec);
}

// Nonzero when the block table on file records a block of platform id pid.
// Read without mapping it, so a process that never uses device memory maps
// nothing; a table of another layout records nothing of ours.
bool table_lists(int pid) {
    int fd = open(root_path("phys.meta").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint32_t magic = 0;
    int32_t count = 0;
    bool found = false;
    struct stat st;
    if (fstat(fd, &st) == 0 && (size_t)st.st_size == sizeof(PhysMeta) &&
        pread(fd, &magic, sizeof magic, 0) == (ssize_t)sizeof magic && magic == kMagic &&
        pread(fd, &count, sizeof count, offsetof(PhysMeta, count)) == (ssize_t)sizeof count && count > 0 &&
        count <= kBlocks) {
        std::vector<PhysBlock> v((size_t)count);
        size_t n = v.size() * sizeof v[0];
        if (pread(fd, v.data(), n, offsetof(PhysMeta, block)) == (ssize_t)n)
            for (const PhysBlock &b : v) found = found || b.owner == pid;
    }
    close(fd);
    return found;
}

}  // namespace

void phys_purge(int pid) {
    bool mapped;
    {
        std::lock_guard<std::mutex> g(map_mutex);
        mapped = g_meta != nullptr;
    }
    if (!mapped && !table_lists(pid)) return;
    PhysMeta *m = meta();
    if (!m) return;
    ShmLock l(&m->lock);
    release_if(m, [m, pid](const PhysBlock &b) { return b.owner == pid && !host_alive(m, b.slot, b.gen); });
}

uint32_t phys_layout() { return kMagic; }

int phys_holds(uintptr_t addr) {
    std::lock_guard<std::mutex> g(map_mutex);
    return g_meta && addr >= kBase && addr - kBase < g_meta->size;
}

}  // namespace core

using core::PhysMeta;

extern "C" {

uint32_t phys_alloc(size_t size, size_t align) { return core::alloc(size, align, 0); }

uint32_t phys_alloc_proc(size_t size, size_t align) {
    int me = core::self_pid();
    return me > 0 ? core::alloc(size, align, me) : 0;
}

int phys_free(uint32_t addr) {
    PhysMeta *m = core::meta();
    if (!m) return -ENOMEM;
    core::ShmLock l(&m->lock);
    int i = core::index_of(m, addr);
    if (i < 0) return -EINVAL;
    // A process's block goes back only from the process that took it: after
    // a reclaim the address may be another holder's.
    const core::PhysBlock &b = m->block[i];
    int slot;
    uint32_t gen;
    if (b.owner != 0 && !(core::self_host(&slot, &gen) && b.slot == slot && b.gen == gen)) return -EPERM;
    core::release(m, i);
    return 0;
}

uintptr_t phys_base(void) { return core::meta() ? core::kBase : 0; }

size_t phys_size(void) {
    PhysMeta *m = core::meta();
    return m ? m->size : 0;
}

int phys_contains(uint32_t addr, size_t len) {
    PhysMeta *m = core::meta();
    return m && addr >= core::kBase && len <= m->size && (uint64_t)addr + len <= core::kBase + (uint64_t)m->size;
}

size_t phys_used(size_t *blocks) {
    PhysMeta *m = core::meta();
    size_t bytes = 0, n = 0;
    if (m) {
        core::ShmLock l(&m->lock);
        n = (size_t)m->count;
        for (int i = 0; i < m->count; ++i) bytes += m->block[i].size;
    }
    if (blocks) *blocks = n;
    return bytes;
}

size_t phys_block_size(uint32_t addr) {
    PhysMeta *m = core::meta();
    if (!m) return 0;
    core::ShmLock l(&m->lock);
    int i = core::index_of(m, addr);
    return i < 0 ? 0 : m->block[i].size;
}

}  // extern "C"
