// Physical memory: one arena (root/phys.mem) mapped at a fixed address in
// every process, so a physical address equals the CPU address. The block
// table lives in its own shared segment (root/phys.meta), sorted by address.
// Memory outside live blocks reads as zero (a new arena file is all zero and
// a freed block is cleared), so a new block is zeroed.
//
// A block taken for a process records its platform id and host process; a
// device block (frame memory) records none and is never reclaimed. A
// process's blocks are reclaimed when its id is taken again, and when an
// allocation finds no room and no live process holds the id any more.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/core.h"
#include "platform/device.h"
#include "platform/tkse.h"

namespace core {
namespace {

constexpr uintptr_t kBase = 0x48000000;
constexpr size_t kMaxMb = 880;  // stays below 0x7fff8000
constexpr size_t kDefaultMb = 512;
constexpr uint32_t kMagic = 0x50485932;  // "PHY2"
constexpr int kBlocks = 8192;
static_assert(kBase + (kMaxMb << 20) <= 0x7fff8000, "arena below the sanitizer shadow");

struct PhysBlock {
    uint32_t addr, size;
    int32_t owner;  // platform id of the holder; 0: the device's
    int32_t host;   // host process that took it (owner != 0)
};

struct PhysMeta {
    uint32_t magic;
    uint32_t size;  // arena bytes
    pthread_mutex_t lock;
    int32_t count;
    PhysBlock block[kBlocks];
};

std::mutex map_mutex;
PhysMeta *g_meta;

size_t want_size() { return env_mb("TKSE_PHYS_MB", kDefaultMb, kMaxMb); }

size_t g_want;
void init_meta(void *p, size_t) {
    auto *m = static_cast<PhysMeta *>(p);
    m->size = (uint32_t)g_want;
    shm_mutex_init(&m->lock);
    m->magic = kMagic;
}
void init_arena(void *, size_t) {}

PhysMeta *meta() {
    std::lock_guard<std::mutex> g(map_mutex);
    if (g_meta) return g_meta;
    static bool reported;
    std::string why;
    size_t got = 0;
    g_want = want_size();
    auto *m = static_cast<PhysMeta *>(seg_map("phys.meta", sizeof(PhysMeta), nullptr, &got, init_meta, &why));
    if (m && (got < sizeof(PhysMeta) || m->magic != kMagic || m->size > (kMaxMb << 20))) {
        why = "block table has a foreign layout";
        m = nullptr;
    }
    if (m) {
        size_t arena = 0;
        void *a = seg_map("phys.mem", m->size, (void *)kBase, &arena, init_arena, &why);
        if (!a || arena != m->size) {
            if (a) munmap(a, arena);
            if (a) why = "arena file does not match its block table";
            m = nullptr;
        }
    }
    if (!m) {
        if (!reported) fprintf(stderr, "tkse: physical memory unavailable: %s\n", why.c_str());
        reported = true;
        return nullptr;
    }
    return g_meta = m;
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

// Gives block i back (under the lock). The whole pages go back to the host,
// which reads them as zero when reused; the ends that share a page with a
// neighbour are cleared: free arena memory always reads as zero.
void release(PhysMeta *m, int i) {
    PhysBlock b = m->block[i];
    memmove(&m->block[i], &m->block[i + 1], sizeof(m->block[0]) * (size_t)(m->count - i - 1));
    --m->count;
    uintptr_t start = b.addr, end = start + b.size;
    uintptr_t lo = (start + 4095) & ~(uintptr_t)4095;
    uintptr_t hi = end & ~(uintptr_t)4095;
    if (hi > lo) {
        memset((void *)start, 0, lo - start);
        madvise((void *)lo, hi - lo, MADV_REMOVE);
        memset((void *)hi, 0, end - hi);
    } else {
        memset((void *)start, 0, b.size);
    }
}

// Releases every block that owned(owner id) selects (under the lock).
template <class Owned>
void release_if(PhysMeta *m, Owned owned) {
    for (int i = m->count - 1; i >= 0; --i)
        if (m->block[i].owner != 0 && owned(m->block[i].owner)) release(m, i);
}

// Releases the blocks of ids that no live process holds (under the lock).
void release_dead(PhysMeta *m) {
    int dead[64], ndead = 0, live[64], nlive = 0;
    release_if(m, [&](int id) {
        for (int k = 0; k < nlive; ++k)
            if (live[k] == id) return false;
        for (int k = 0; k < ndead; ++k)
            if (dead[k] == id) return true;
        bool alive = pid_alive(id);
        int *list = alive ? live : dead, &n = alive ? nlive : ndead;
        if (n < 64) list[n++] = id;
        return !alive;
    });
}

// First fit of size sz at alignment align (under the lock): the new block's
// address, or 0.
uint32_t place(PhysMeta *m, uint64_t sz, size_t align, int owner) {
    if (m->count >= kBlocks) return 0;
    uint64_t end = kBase + (uint64_t)m->size;
    uint64_t cursor = kBase;
    for (int i = 0; i <= m->count; ++i) {
        uint64_t a = (cursor + align - 1) & ~(uint64_t)(align - 1);
        uint64_t limit = i < m->count ? m->block[i].addr : end;
        if (a + sz <= limit) {
            memmove(&m->block[i + 1], &m->block[i], sizeof(m->block[0]) * (size_t)(m->count - i));
            m->block[i] = {(uint32_t)a, (uint32_t)sz, owner, owner ? (int32_t)getpid() : 0};
            ++m->count;
            return (uint32_t)a;
        }
        if (i < m->count) cursor = (uint64_t)m->block[i].addr + m->block[i].size;
    }
    return 0;
}

uint32_t alloc(size_t size, size_t align, int owner) {
    if (align == 0) align = 16;
    if (size == 0 || (align & (align - 1))) return 0;
    PhysMeta *m = meta();
    if (!m || size > m->size || align > m->size) return 0;
    uint64_t sz = (size + 15) & ~(uint64_t)15;
    ShmLock l(&m->lock);
    uint32_t a = place(m, sz, align, owner);
    if (a) return a;
    release_dead(m);
    return place(m, sz, align, owner);
}

}  // namespace

void phys_purge(int pid) {
    // A root whose arena was never made holds nothing to reclaim.
    bool mapped;
    {
        std::lock_guard<std::mutex> g(map_mutex);
        mapped = g_meta != nullptr;
    }
    if (!mapped && access(root_path("phys.meta").c_str(), F_OK) != 0) return;
    PhysMeta *m = meta();
    if (!m) return;
    ShmLock l(&m->lock);
    release_if(m, [pid](int id) { return id == pid; });
}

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
    if (m->block[i].owner != 0 && m->block[i].host != (int32_t)getpid()) return -EPERM;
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
