// Physical memory: one arena (root/phys.mem) mapped at a fixed address in
// every process, so a physical address equals the CPU address. The block
// table lives in its own shared segment (root/phys.meta), sorted by address.
// Memory outside live blocks reads as zero (a new arena file is all zero and
// a freed block is cleared), so a new block is zeroed.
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
constexpr uint32_t kMagic = 0x50485931;  // "PHY1"
constexpr int kBlocks = 8192;
static_assert(kBase + (kMaxMb << 20) <= 0x7fff8000, "arena below the sanitizer shadow");

struct PhysBlock {
    uint32_t addr, size;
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

}  // namespace

int phys_holds(uintptr_t addr) {
    std::lock_guard<std::mutex> g(map_mutex);
    return g_meta && addr >= kBase && addr - kBase < g_meta->size;
}

}  // namespace core

using core::PhysMeta;

extern "C" {

uint32_t phys_alloc(size_t size, size_t align) {
    if (align == 0) align = 16;
    if (size == 0 || (align & (align - 1))) return 0;
    PhysMeta *m = core::meta();
    if (!m || size > m->size || align > m->size) return 0;
    uint64_t sz = (size + 15) & ~(uint64_t)15;
    core::ShmLock l(&m->lock);
    if (m->count >= core::kBlocks) return 0;
    uint64_t end = core::kBase + (uint64_t)m->size;
    uint64_t cursor = core::kBase;
    for (int i = 0; i <= m->count; ++i) {
        uint64_t a = (cursor + align - 1) & ~(uint64_t)(align - 1);
        uint64_t limit = i < m->count ? m->block[i].addr : end;
        if (a + sz <= limit) {
            memmove(&m->block[i + 1], &m->block[i], sizeof(m->block[0]) * (size_t)(m->count - i));
            m->block[i] = {(uint32_t)a, (uint32_t)sz};
            ++m->count;
            return (uint32_t)a;
        }
        if (i < m->count) cursor = (uint64_t)m->block[i].addr + m->block[i].size;
    }
    return 0;
}

int phys_free(uint32_t addr) {
    PhysMeta *m = core::meta();
    if (!m) return -ENOMEM;
    core::ShmLock l(&m->lock);
    int i = core::index_of(m, addr);
    if (i < 0) return -EINVAL;
    core::PhysBlock b = m->block[i];
    memmove(&m->block[i], &m->block[i + 1], sizeof(m->block[0]) * (size_t)(m->count - i - 1));
    --m->count;
    // Give the whole pages back to the host, which reads them as zero when
    // reused, and clear the ends that share a page with a neighbour: free
    // arena memory always reads as zero.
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

size_t phys_block_size(uint32_t addr) {
    PhysMeta *m = core::meta();
    if (!m) return 0;
    core::ShmLock l(&m->lock);
    int i = core::index_of(m, addr);
    return i < 0 ? 0 : m->block[i].size;
}

}  // extern "C"
