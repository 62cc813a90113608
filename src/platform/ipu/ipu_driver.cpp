// IPU devices "/dev/soc_ipua" and "/dev/soc_ipub": conversion tasks on the
// arena, task verify, and contiguous memory with an optional quota
// ($TKSE_IPU_MEM_QUOTA, bytes this process may hold at once).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>

#include "drivers.h"
#include "ipu_convert.h"
#include "ipu_log.h"

namespace {

struct IpuOpen {
    int unit;
};

const char *const kLogNames[2] = {"soc_ipua", "soc_ipub"};

// Blocks handed out by IPU_MEM_ALLOC in this process: address -> size. The
// handle of a block is its address. The table outlives static destruction,
// so a program's termination functions may still free their memory.
struct MemTable {
    std::mutex lock;
    std::map<uint32_t, size_t> blocks;
    size_t held = 0;
};

MemTable &mem() {
    static MemTable *t = new MemTable;
    return *t;
}

size_t quota() {
    const char *q = getenv("TKSE_IPU_MEM_QUOTA");
    if (!q || !*q) return SIZE_MAX;
    char *end;
    unsigned long long v = strtoull(q, &end, 0);
    return *end ? SIZE_MAX : size_t(v);
}

int mem_alloc(uint32_t *word) {
    size_t size = (size_t(*word) + 4095) / 4096 * 4096;
    if (size == 0) return -EINVAL;
    MemTable &m = mem();
    std::lock_guard<std::mutex> g(m.lock);
    if (m.held + size > quota()) return -ENOMEM;
    uint32_t a = phys_alloc_proc(size, 4096);
    if (!a) return -ENOMEM;
    // Zeroed by the arena; its pages are touched only when drawn into.
    m.blocks[a] = size;
    m.held += size;
    *word = a;
    return 0;
}

int mem_map(uint32_t *word) {
    MemTable &m = mem();
    std::lock_guard<std::mutex> g(m.lock);
    return m.blocks.count(*word) ? 0 : -EINVAL;  // the address is the handle
}

int mem_free(uint32_t addr) {
    MemTable &m = mem();
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.blocks.find(addr);
    if (it == m.blocks.end()) return -EINVAL;
    int r = phys_free(addr);
    m.held -= it->second;
    m.blocks.erase(it);
    return r < 0 ? -EINVAL : 0;
}

// Verify, then the frames' places in the arena: a task that reads or writes
// outside it cannot be fixed by any cut.
int check_task(const ipu_task *t) {
    int r = ipu_task_verify(t);
    if (r < 0) return r;
    size_t in = ipu_frame_bytes(t->input.format, t->input.width, t->input.height);
    size_t out = ipu_frame_bytes(t->output.format, t->output.width, t->output.height);
    if (!phys_contains(t->input.paddr, in) || !phys_contains(t->output.paddr, out)) return -EFAULT;
    return r;
}

void log_task(const char *dev, unsigned long req, const ipu_task *t, int r) {
    const auto &i = t->input;
    const auto &o = t->output;
    ipu_log(dev, req,
            {i.width, i.height, i.format, i.crop.x, i.crop.y, i.crop.w, i.crop.h, i.paddr, o.width,
             o.height, o.format, o.rotate, o.crop.x, o.crop.y, o.crop.w, o.crop.h, o.paddr,
             t->priority, t->task_id, t->timeout, r});
}

int ipu_open(int minor, int, void **priv) {
    if (minor < 0 || minor > 1) return -ENODEV;
    *priv = new IpuOpen{minor};
    return 0;
}

int ipu_close(void *priv) {
    delete static_cast<IpuOpen *>(priv);
    return 0;
}

int ipu_ioctl(void *priv, unsigned long req, uintptr_t arg) {
    const char *dev = kLogNames[static_cast<IpuOpen *>(priv)->unit];
    void *p = reinterpret_cast<void *>(arg);
    if (req == IPU_STOP_DISPLAY) {
        ipu_log(dev, req, {long(arg), 0});
        return 0;
    }
    if (!p) {
        ipu_log(dev, req, {-EFAULT});
        return -EFAULT;
    }
    int r;
    switch (req) {
    case IPU_ROT_IC_TASK:
    case IPU_START_TASK:
    case IPU_VERIFY_TASK: {
        auto *t = static_cast<const ipu_task *>(p);
        r = check_task(t);
        if (req != IPU_VERIFY_TASK && r == 0)
            r = ipu_task_convert(t, reinterpret_cast<const uint8_t *>(uintptr_t(t->input.paddr)),
                                 reinterpret_cast<uint8_t *>(uintptr_t(t->output.paddr)));
        else if (req != IPU_VERIFY_TASK)
            r = r < 0 ? r : -EINVAL;
        log_task(dev, req, t, r);
        return r;
    }
    case IPU_MEM_ALLOC: {
        auto *w = static_cast<uint32_t *>(p);
        uint32_t size = *w;
        r = mem_alloc(w);
        ipu_log(dev, req, {size, r == 0 ? *w : 0u, r});
        return r;
    }
    case IPU_MEM_MAP: {
        auto *w = static_cast<uint32_t *>(p);
        r = mem_map(w);
        ipu_log(dev, req, {*w, r});
        return r;
    }
    case IPU_MEM_FREE: {
        uint32_t a = *static_cast<const uint32_t *>(p);
        r = mem_free(a);
        ipu_log(dev, req, {a, r});
        return r;
    }
    default:
        ipu_log(dev, req, {-ENOTTY});
        return -ENOTTY;
    }
}

}  // namespace

extern "C" const dev_driver ipu_driver = {"soc_ipu_task", ipu_open, ipu_close, ipu_ioctl, nullptr};
