// "/dev/soc_vpu": the VPU driver stand-in. Unpacks each request's call
// record (native pointers to the arguments), serves the memory and copy
// requests, and hands decoder requests to the software VPU.
//
// Test controls: while the file root/state/vpu_hold exists, the VPU reads
// busy and leaves every interrupt wait unanswered; a frame started then
// stays running until its instance is reset or closed. While
// root/state/vpu_skip_all exists, the VPU answers at once but takes every
// unit it starts as skipped, so it never shows a picture.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/core.h"
#include "decoder.h"
#include "drivers.h"

namespace {

const char kLog[] = "soc_vpu";
constexpr size_t kMemAlign = 4096;

// One open of the device.
struct VpuOpen {
    std::mutex m;
    std::map<vpu_handle, vpu::Decoder *> inst;
    vpu_handle next_handle = 1;
    std::set<uint32_t> blocks;  // arena blocks reserved through this open
    std::set<vpu_handle> held;  // instances whose started frame stays running
};

bool control_set(const char *name) { return access(core::root_path(name).c_str(), F_OK) == 0; }
bool hold_frames() { return control_set("state/vpu_hold"); }

bool frame_held(VpuOpen *o) {
    if (hold_frames()) return true;
    std::lock_guard<std::mutex> g(o->m);
    return !o->held.empty();
}

// Argument i of a call record: the caller's copy of it, or null.
template <class T>
T *arg_cell(void **rec, int i) {
    return static_cast<T *>(rec[i]);
}
// A pointer argument: the pointer held in the caller's copy, or null.
template <class T>
T *arg_ptr(void **rec, int i) {
    T **cell = arg_cell<T *>(rec, i);
    return cell ? *cell : nullptr;
}

vpu::Decoder *instance(VpuOpen *o, void **rec) {
    vpu_handle *h = arg_cell<vpu_handle>(rec, 0);
    if (!h) return nullptr;
    auto it = o->inst.find(*h);
    return it == o->inst.end() ? nullptr : it->second;
}

int vpu_open(int, int, void **priv) {
    *priv = new VpuOpen;
    return 0;
}

int vpu_close(void *priv) {
    auto *o = static_cast<VpuOpen *>(priv);
    for (auto &i : o->inst) vpu::dec_close(i.second);
    for (uint32_t b : o->blocks) phys_free(b);
    delete o;
    return 0;
}

int mem_request(VpuOpen *o, unsigned long req, vpu_mem_rec *m) {
    if (!m) return -EFAULT;
    dev_log_words(kLog, req, m->size, m->phys);
    bool ours = o->blocks.count(m->phys) != 0;
    switch (req) {
    case VPU_REQ_GET_PHY_MEM: {
        if (m->size <= 0) return -EINVAL;
        uint32_t p = phys_alloc_proc((size_t)m->size, kMemAlign);
        if (!p) return -ENOMEM;
        o->blocks.insert(p);
        m->phys = p;
        m->drv_addr = p;
        return 0;
    }
    case VPU_REQ_FREE_PHY_MEM:
        if (!ours) return -EINVAL;
        o->blocks.erase(m->phys);
        return phys_free(m->phys) < 0 ? -EINVAL : 0;
    case VPU_REQ_GET_VIRT_MEM:  // nonzero (the address) on success
        if (!ours) return 0;
        m->virt = m->phys;
        return (int)m->virt;
    default:  // VPU_REQ_FREE_VIRT_MEM: the arena stays mapped
        return ours ? 0 : -EINVAL;
    }
}

// Copy to a virtual address in VPU memory or to an ordinary address of the
// caller (the encoder builds its open record with it).
int phy_memcpy(void **rec) {
    void *dst = arg_ptr<void>(rec, 0);
    const void *src = arg_ptr<const void>(rec, 1);
    int *len = arg_cell<int>(rec, 2);
    if (!len) return -EFAULT;
    uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    dev_log_words(kLog, VPU_REQ_PHY_MEMCPY, (long)d, *len);
    if (*len <= 0) return 0;
    if (!src || !dst) return -EFAULT;
    // A destination that reaches into VPU memory must lie wholly inside it.
    uintptr_t base = phys_base(), end = base + phys_size();
    bool touches = d < end && d + (size_t)*len > base;
    if (touches && !phys_contains((uint32_t)d, (size_t)*len)) return -EFAULT;
    memmove(dst, src, (size_t)*len);
    return 0;
}

bool decoder_code(unsigned long req) {
    return req == VPU_REQ_SW_RESET || (req >= VPU_REQ_DEC_CLOSE && req <= VPU_REQ_DEC_COMMAND && req != 0x560aUL);
}

int decoder_request(VpuOpen *o, unsigned long req, void **rec) {
    if (!decoder_code(req)) {  // codes the device does not serve
        dev_log_words(kLog, req);
        return -ENOTTY;
    }
    vpu_handle *h = arg_cell<vpu_handle>(rec, 0);
    long handle = h ? *h : 0;
    vpu::Decoder *d = instance(o, rec);
    switch (req) {
    case VPU_REQ_SW_RESET: {
        int *index = arg_cell<int>(rec, 1);
        dev_log_words(kLog, req, handle, index ? *index : 0);
        if (!d) return -EINVAL;
        o->held.erase(*h);  // decoding is synchronous: only a held frame is stopped
        return 0;
    }
    case VPU_REQ_DEC_CLOSE:
        dev_log_words(kLog, req, handle);
        if (!d) return -EINVAL;
        o->held.erase(*h);
        vpu::dec_close(d);
        o->inst.erase(*h);
        return 0;
    case VPU_REQ_DEC_SET_ESC_SEQ: {
        int *flag = arg_cell<int>(rec, 1);
        dev_log_words(kLog, req, handle, flag ? *flag : 0);
        return d ? 0 : -EINVAL;
    }
    case VPU_REQ_DEC_INITIAL_INFO: {
        auto *info = arg_ptr<vpu_init_info_rec>(rec, 1);
        int r = d && info ? vpu::dec_initial_info(d, info) : -EINVAL;
        if (r == 0) dev_log_words(kLog, req, handle, info->width, info->height, info->min_frames);
        else dev_log_words(kLog, req, handle);
        return r;
    }
    case VPU_REQ_DEC_REGISTER_FB: {
        auto *frames = arg_ptr<vpu_frame_rec>(rec, 1);
        int *count = arg_cell<int>(rec, 2), *stride = arg_cell<int>(rec, 3);
        auto *extra = arg_ptr<vpu_extra_buf_rec>(rec, 4);
        if (!frames || !count || !stride) return -EFAULT;
        // Then the luma address of every frame (at most the VPU's 32), so that
        // tests see which buffers the decoder lends.
        std::vector<long> words{handle, (long)(*count > 0 ? frames[0].y_phys : 0), *count, *stride,
                                extra ? (long)extra->work_phys : 0, extra ? (long)extra->work_size : 0};
        for (int i = 0; i < *count && i < 32; i++) words.push_back((long)frames[i].y_phys);
        dev_logv(kLog, req, int(words.size()), words.data());
        return d ? vpu::dec_register(d, frames, *count) : -EINVAL;
    }
    case VPU_REQ_DEC_GET_BITS: {
        auto *rdp = arg_ptr<uint32_t>(rec, 1), *wrp = arg_ptr<uint32_t>(rec, 2);
        auto *freep = arg_ptr<uint32_t>(rec, 3);
        if (!d || !rdp || !wrp || !freep) return -EINVAL;
        vpu::dec_get_bits(d, rdp, wrp, freep);
        dev_log_words(kLog, req, handle, (long)*rdp, (long)*wrp, (long)*freep);
        return 0;
    }
    case VPU_REQ_DEC_UPDATE_BITS: {
        int *bytes = arg_cell<int>(rec, 1);
        if (!bytes) return -EFAULT;
        dev_log_words(kLog, req, handle, *bytes);
        return d ? vpu::dec_update(d, *bytes) : -EINVAL;
    }
    case VPU_REQ_DEC_START_FRAME: {
        auto *p = arg_ptr<vpu_dec_param_rec>(rec, 1);
        if (!p) return -EFAULT;
        dev_log_words(kLog, req, handle, p->key_search, p->skip_mode, p->skip_count);
        int r = d ? vpu::dec_start(d, *p, control_set("state/vpu_skip_all")) : -EINVAL;
        if (r == 0 && hold_frames()) o->held.insert(*h);
        return r;
    }
    case VPU_REQ_DEC_OUTPUT_INFO: {
        auto *out = arg_ptr<vpu_output_info_rec>(rec, 1);
        if (!d || !out) return -EINVAL;
        vpu::dec_output(d, out);
        dev_log_words(kLog, req, handle, out->disp_idx, out->dec_idx, out->consumed);
        return 0;
    }
    case VPU_REQ_DEC_BITS_FLUSH:
        dev_log_words(kLog, req, handle);
        return d ? vpu::dec_flush(d) : -EINVAL;
    case VPU_REQ_DEC_CLR_DISP: {
        int *index = arg_cell<int>(rec, 1);
        if (!index) return -EFAULT;
        dev_log_words(kLog, req, handle, *index);
        return d ? vpu::dec_clear(d, *index) : -EINVAL;
    }
    case VPU_REQ_DEC_COMMAND: {  // JPEG only; no JPEG instance is ever opened
        int *cmd = arg_cell<int>(rec, 1);
        dev_log_words(kLog, req, handle, cmd ? *cmd : 0);
        return -EINVAL;
    }
    default:
        return -ENOTTY;
    }
}

int vpu_ioctl(void *priv, unsigned long req, uintptr_t arg) {
    auto *o = static_cast<VpuOpen *>(priv);
    if (req == VPU_REQ_IS_BUSY) {  // no call record
        dev_log_words(kLog, req, (long)arg);
        return frame_held(o) ? 1 : 0;
    }
    void **rec = reinterpret_cast<void **>(arg);
    if (!rec) {
        dev_log_words(kLog, req);
        return -EFAULT;
    }
    if (req == VPU_REQ_WAIT_FOR_INT) {  // each frame ends within its start request
        int *tmo = arg_cell<int>(rec, 0);
        dev_log_words(kLog, req, tmo ? *tmo : 0);
        if (!frame_held(o)) return 0;
        if (tmo && *tmo > 0) core::sleep_ms(*tmo);
        return -ETIMEDOUT;
    }
    std::lock_guard<std::mutex> g(o->m);
    switch (req) {
    case VPU_REQ_GET_VERSION: {
        auto *v = arg_ptr<vpu_version_rec>(rec, 0);
        dev_log_words(kLog, req);
        if (!v) return -EFAULT;
        *v = vpu_version_rec{1, 0, 0, 1, 1, 0, 0};
        return 0;
    }
    case VPU_REQ_DEC_OPEN: {
        auto *cell = arg_ptr<vpu_handle>(rec, 0);
        auto *op = arg_ptr<vpu_dec_open_rec>(rec, 1);
        if (!cell || !op) return -EFAULT;
        // Then reorder, file play, the second work buffer, words 80 and 84 and
        // the virtual ring address.
        dev_log_words(kLog, req, op->format, (long)op->ring_phys, op->ring_size, op->chroma_interleave,
                      op->map_type, op->width, op->height, op->reorder, op->file_play,
                      (long)op->work2_phys, op->work2_size, op->word80, op->jpeg, (long)op->ring_virt);
        vpu::Decoder *d = nullptr;
        int r = vpu::dec_open(*op, &d);
        if (r < 0) return r;
        vpu_handle id = o->next_handle++;
        if (o->next_handle <= 0) o->next_handle = 1;
        o->inst[id] = d;
        *cell = id;
        return 0;
    }
    case VPU_REQ_GET_PHY_MEM:
    case VPU_REQ_FREE_PHY_MEM:
    case VPU_REQ_GET_VIRT_MEM:
    case VPU_REQ_FREE_VIRT_MEM:
        return mem_request(o, req, arg_ptr<vpu_mem_rec>(rec, 0));
    case VPU_REQ_PHY_MEM_CHECK:  // the record holds only the name: nothing to check against
        dev_log_words(kLog, req);
        return -EINVAL;
    case VPU_REQ_PHY_MEMCPY:
        return phy_memcpy(rec);
    default:
        return decoder_request(o, req, rec);
    }
}

}  // namespace

extern "C" const dev_driver vpu_driver = {kLog, vpu_open, vpu_close, vpu_ioctl, nullptr};
