// Smalloc memory: one shared segment (root/smem.seg) mapped at the same fixed
// address in every process, so an address sent in a message is valid in the
// receiver. First-fit blocks that tile the segment after its header.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "core/core.h"
#include "platform/tkse.h"

namespace core {
namespace {

constexpr uintptr_t kBase = 0x40000000;
constexpr size_t kMaxMb = 128;  // up to the physical arena at 0x48000000
constexpr size_t kDefaultMb = 16;
constexpr uint32_t kMagic = 0x534d4531;  // "SME1"
constexpr uint32_t kBlockMagic = 0xb10cb10c;
constexpr size_t kHdr = 64;  // segment header, keeps blocks 16-byte aligned

struct SmemSeg {
    uint32_t magic;
    uint32_t size;  // whole segment
    pthread_mutex_t lock;
};
static_assert(sizeof(SmemSeg) <= kHdr, "segment header fits");

struct Block {  // 16 bytes before each payload
    uint32_t size;  // header included, multiple of 16
    uint32_t used;
    int32_t owner;
    uint32_t magic;
};
static_assert(sizeof(Block) == 16, "block header");

std::mutex map_mutex;
SmemSeg *g_seg;
bool g_no_space;  // the last mapping failed for want of file system space

size_t want_size() { return env_mb("TKSE_SMEM_MB", kDefaultMb, kMaxMb); }

void init_seg(void *p, size_t size) {
    auto *s = static_cast<SmemSeg *>(p);
    s->size = (uint32_t)size;
    shm_mutex_init(&s->lock);
    auto *b = reinterpret_cast<Block *>((char *)p + kHdr);
    *b = {(uint32_t)(size - kHdr), 0, 0, kBlockMagic};
    s->magic = kMagic;
}

SmemSeg *seg() {
    std::lock_guard<std::mutex> g(map_mutex);
    if (g_seg) return g_seg;
    static bool reported;
    std::string why;
    size_t got = 0;
    void *p = seg_map("smem.seg", want_size(), (void *)kBase, &got, init_seg, &why);
    g_no_space = !p && no_space(errno);
    auto *s = static_cast<SmemSeg *>(p);
    if (p && (got > (kMaxMb << 20) || s->magic != kMagic || s->size != got)) {
        why = "segment has a foreign layout";
        p = nullptr;
    }
    if (!p) {
        if (!reported)
            fprintf(stderr, "tkse: shared memory (Smalloc) unavailable: %s\n", why.c_str());
        reported = true;
        return nullptr;
    }
    return g_seg = s;
}

Block *first(SmemSeg *s) { return reinterpret_cast<Block *>((char *)s + kHdr); }

// Next block, or nullptr at the end or on a damaged header.
Block *next(SmemSeg *s, Block *b) {
    char *end = (char *)s + s->size;
    char *n = (char *)b + b->size;
    if (n >= end) return nullptr;
    auto *nb = reinterpret_cast<Block *>(n);
    if (nb->magic != kBlockMagic || nb->size < 16 || nb->size % 16 || n + nb->size > end) return nullptr;
    return nb;
}

void coalesce(SmemSeg *s) {
    for (Block *b = first(s); b; b = next(s, b)) {
        Block *n;
        while (!b->used && (n = next(s, b)) && !n->used) b->size += n->size;
    }
}

// The live block whose payload holds addr, under the lock.
Block *find(SmemSeg *s, uintptr_t addr) {
    for (Block *b = first(s); b; b = next(s, b)) {
        uintptr_t lo = (uintptr_t)b + sizeof(Block), hi = (uintptr_t)b + b->size;
        if (addr < lo) return nullptr;
        if (addr < hi) return b->used ? b : nullptr;
    }
    return nullptr;
}

}  // namespace

int smem_map() {
    if (seg()) return 0;
    std::lock_guard<std::mutex> g(map_mutex);
    return g_no_space ? TKSE_E_NOMEM : TKSE_E_SYS;
}

void smem_purge(int pid) {
    SmemSeg *s = seg();
    if (!s) return;
    ShmLock l(&s->lock);
    for (Block *b = first(s); b; b = next(s, b))
        if (b->used && b->owner == pid) b->used = 0;
    coalesce(s);
}

}  // namespace core

using core::Block;
using core::SmemSeg;

extern "C" {

void *Smalloc(size_t size) {
    int me = tkse_attach(0);
    if (me < 0) return nullptr;
    SmemSeg *s = core::seg();
    if (!s || size > s->size) return nullptr;
    uint32_t need = (uint32_t)(((size + 15) & ~(size_t)15) + sizeof(Block));
    core::ShmLock l(&s->lock);
    for (Block *b = core::first(s); b; b = core::next(s, b)) {
        if (b->used || b->size < need) continue;
        if (b->size - need >= 32) {  // split off the rest
            auto *rest = reinterpret_cast<Block *>((char *)b + need);
            *rest = {b->size - need, 0, 0, core::kBlockMagic};
            b->size = need;
        }
        b->used = 1;
        b->owner = me;
        return (char *)b + sizeof(Block);
    }
    return nullptr;
}

void Sfree(void *ptr) {
    if (!ptr) return;
    // Only the attached holder frees: after a detach (or a reclaim at a new
    // holder's attach) the block may already be another process's.
    int me = core::attached_pid();
    if (me <= 0) return;
    SmemSeg *s = core::seg();
    if (!s) return;
    core::ShmLock l(&s->lock);
    Block *b = core::find(s, (uintptr_t)ptr);
    if (!b || (char *)b + sizeof(Block) != ptr || b->owner != me) return;  // not a block of ours
    b->used = 0;
    core::coalesce(s);
}

int tkse_smem_valid(uintptr_t addr, size_t len) {
    SmemSeg *s = core::seg();
    if (!s || addr < (uintptr_t)s || len > s->size || addr > (uintptr_t)s + s->size - len) return 0;
    core::ShmLock l(&s->lock);
    Block *b = core::find(s, addr);
    return b && addr + len <= (uintptr_t)b + b->size;
}

}  // extern "C"
