// Video surfaces: creation and destruction, configuration commands and
// subframes. Every block update happens under the block's semaphore.
#include <stdio.h>
#include <string.h>

#include "vss_priv.h"

vss_slot *gvslocal = nullptr;

namespace {

// Slot addresses round-trip through the block's 32-bit link words: the block
// lies below 2^31 in every process.
uint32_t local_word(vss_slot *s) { return uint32_t(uintptr_t(s)); }
vss_slot *local_slot(uint32_t w) { return reinterpret_cast<vss_slot *>(uintptr_t(w)); }

// Takes s out of this process's list. The head needs its own case because no slot links to it. The
// walk is bounded by VSS_SLOTS, since the links lie in shared memory and could form a loop; a slot
// that is not found changes nothing.
void unlink_local(vss_slot *s) {
    if (gvslocal == s) {
        gvslocal = local_slot(s->local_next);
        s->local_next = 0;
        return;
    }
    vss_slot *prev = gvslocal;
    for (int n = 0; prev && n < VSS_SLOTS; ++n) {
        vss_slot *next = local_slot(prev->local_next);
        if (next == s) {
            prev->local_next = s->local_next;
            s->local_next = 0;
            return;
        }
        prev = next;
    }
}

// A zero link means that no surface lies above.
bool is_top(const vss_slot *s) { return s->next == 0; }

// Relies on _addVideoSurface2Device linking the surface in at the top end.
void raise_to_top(vss_device *dev, vss_slot *s) {
    if (is_top(s)) return;
    _removeVideoSurfaceFromDevice(dev, s);
    _addVideoSurface2Device(dev, s);
}

void _destroySubFrameBuffer(vss_slot *s) {
    // Nothing allocates subframes, so no handle is ever set: the words are
    // only cleared.
    memset(s->subbuf, 0, sizeof s->subbuf);
}

// b - a as the texts print it: the 32-bit difference, whatever its range.
int diff(int32_t b, int32_t a) { return int(uint32_t(b) - uint32_t(a)); }

void print_created(const vss_slot *s, const vs_source *src, const vs_window *win) {
    const uint32_t f = src->format;
    printf(VS_BLUE "VS%d created. in fmt[%c%c%c%c] win(%d,%d-%d,%d:%dx%d) out win(%d,%d-%d,%d:%dx%d)\n" VS_END,
           s->id - 1, int(f & 0xff), int(f >> 8 & 0xff), int(f >> 16 & 0xff), int(f >> 24 & 0xff),
           src->crop_left, src->crop_top, src->crop_right, src->crop_bottom,
           diff(src->crop_right, src->crop_left), diff(src->crop_bottom, src->crop_top), win->left, win->top,
           win->right, win->bottom, diff(win->right, win->left), diff(win->bottom, win->top));
}

// The rotation selects one of the eight rows of g_vstable, hence 0..7.
bool window_ok(const vs_window *w) { return w && w->rotation >= 0 && w->rotation <= 7; }

// With force set, the process list is left alone, because video_surface_destroy is walking it and
// resets the head itself.
void _destroyVideoSurface(vss_slot *s, int force) {
    if (!s) return;
    vss_wait();
    // Checked again here because vs_slot_of looked at the state before the semaphore was held.
    if (s->state == VS_STATE_FREE) {  // destroyed already
        vss_post();
        return;
    }
    if (!force) unlink_local(s);
    vss_device *dev = vs_device_of(s);
    if (dev) {
        _removeVideoSurfaceFromDevice(dev, s);
        _destroySubFrameBuffer(s);
        // Marks all buffers for a wipe, so the picture of the removed surface disappears from each
        // one as it is next drawn.
        dev->clear_mask = ~0u;
        dev->vs_count--;
        if (dev->vs_count > 0) {
            if (dev->local_alpha) _setAlpha(dev);
            _refreshOnDevice(dev);
        } else {
            _closeDevice(dev);
            // Makes the next createVideoSurface run _initVideoDevice again, with its own mode.
            dev->opened = 0;
        }
    }
    printf(VS_BLUE "VS%d destroyed, force=%d!\n" VS_END, s->id - 1, force);
    // From here createVideoSurface may hand the slot out again, so this comes after the slot has
    // left the device.
    s->state = VS_STATE_FREE;
    vss_post();
}

int _configMasterVideoSurface(vss_slot *s, void *data) {
    const vs_window *w = static_cast<const vs_window *>(data);
    if (!window_ok(w)) return VS_ERR_PARAM;
    const vs_window &o = s->win;
    printf(VS_BLUE "reconfig win from (%d,%d-%d,%d:%dx%d) to (%d,%d-%d,%d:%dx%d)\n" VS_END, o.left, o.top,
           o.right, o.bottom, diff(o.right, o.left), diff(o.bottom, o.top), w->left, w->top, w->right, w->bottom,
           diff(w->right, w->left), diff(w->bottom, w->top));
    vss_wait();
    vss_device *dev = vs_device_of(s);
    if (dev) {
        s->win = *w;
        s->clip = {w->left, w->right, w->top, w->bottom};
        s->clip_flags = _adjustDestRect(&s->clip, dev);
        raise_to_top(dev, s);
        dev->clear_mask = ~0u;
        if (_checkOnDevice(dev)) {
            _reconfigAllVideoSurfaces(dev);
            _setDeviceConfig(dev);
        } else {
            _initVSIPUTask(s);
        }
        if (dev->local_alpha) _setAlpha(dev);
        s->update = s->subframe_on ? 0 : 1;
        _refreshOnDevice(dev);
    }
    vss_post();
    return 0;
}

int _configMasterVideoLayer(vss_slot *s, void *) {
    vss_wait();
    vss_device *dev = vs_device_of(s);
    // A surface already on top needs neither relinking nor a redraw.
    if (dev && !is_top(s)) {
        raise_to_top(dev, s);
        _refreshOnDevice(dev);
    }
    vss_post();
    return 0;
}

int _configDeinterlace(vss_slot *s, void *data) {
    const int mode = *static_cast<const int *>(data);
    vss_wait();
    printf(VS_BLUE "set deinterlace mode %d\n" VS_END, mode);
    // Any nonzero mode switches deinterlacing on and its low byte becomes the motion value: mode 2
    // gives 1 and 2. _initVSIPUTask leaves both fields alone, so the setting survives a window
    // change and takes effect with the next task run.
    s->task.input.deinterlace = mode ? 1 : 0;
    s->task.input.motion = uint8_t(mode & 0xff);
    vss_post();
    return 0;
}

struct ConfigHandle {
    int cmd;
    // The exact size the caller has to pass; 0 means that the command takes no data.
    int size;
    int (*fn)(vss_slot *, void *);
};

// The search stops at command 0, so new rows belong before the last one.
const ConfigHandle gConfigHandleTable[] = {
    {VS_CONFIG_WINDOW, int(sizeof(vs_window)), _configMasterVideoSurface},
    {VS_CONFIG_LAYER, 0, _configMasterVideoLayer},
    {VS_CONFIG_DEINTERLACE, int(sizeof(int)), _configDeinterlace},
    {0, 0, nullptr},
};

}  // namespace

// Checks the address before reading through it: it must fall on a slot boundary inside the block's
// array. A free slot gives null too, so destroying a handle twice does nothing the second time.
vss_slot *vs_slot_of(VSHandle vs) {
    if (!vs || !gVSctl) return nullptr;
    const uintptr_t base = uintptr_t(gVSctl->slots), at = uintptr_t(vs);
    if (at < base || (at - base) % sizeof(vss_slot) || (at - base) / sizeof(vss_slot) >= VSS_SLOTS)
        return nullptr;
    vss_slot *s = static_cast<vss_slot *>(vs);
    return s->state == VS_STATE_FREE ? nullptr : s;
}

extern "C" {

VSHandle createVideoSurface(int devid, int mode_idx, vs_source *src, vs_window *win) {
    if (!src) {
        printf(VS_RED "%s: parameters error!\n" VS_END, "createVideoSurface");
        return nullptr;
    }
    if (_checkSource(src) < 0) {
        printf(VS_RED "source fmt error\n" VS_END);
        return nullptr;
    }
    if (!window_ok(win)) {
        printf(VS_RED "%s: parameters error!\n" VS_END, "createVideoSurface");
        return nullptr;
    }
    vss_block *block = vss_enter();
    if (!block) return nullptr;
    vss_device *dev = vs_device_by_fb(block, devid);
    if (!dev) {
        printf(VS_RED "Can not find dev id %d!\n" VS_END, devid);
        vss_post();
        return nullptr;
    }
    if (dev->vs_count >= dev->vsmax) {
        vss_post();
        printf(VS_RED "%s: max surfaces on device support on device%d exceeded!\n" VS_END,
               "createVideoSurface", devid);
        return nullptr;
    }
    vss_slot *s = nullptr;
    for (vss_slot &x : block->slots)
        if (x.state == VS_STATE_FREE) {
            s = &x;
            break;
        }
    if (!s) {
        vss_post();
        printf(VS_RED "%s: max surface support exceeded!\n" VS_END, "createVideoSurface");
        return nullptr;
    }
    // A slot starts clean: nothing of its last surface carries over.
    s->state = VS_STATE_DRAWABLE;
    s->dev_id = dev->id;
    s->src = *src;
    s->win = *win;
    s->update = 1;
    s->subframe_on = 0;
    memset(&s->task, 0, sizeof s->task);
    s->next = 0;
    s->src_paddr = 0;
    s->drawn = 0;
    s->local_next = 0;
    if (!dev->opened && _initVideoDevice(dev, mode_idx) < 0) {
        vss_post();
        printf(VS_RED "%s: error config!\n" VS_END, "createVideoSurface");
        s->state = VS_STATE_FREE;
        return nullptr;
    }
    s->clip = {win->left, win->right, win->top, win->bottom};
    s->clip_flags = _adjustDestRect(&s->clip, dev);
    print_created(s, src, win);
    s->local_next = local_word(gvslocal);
    gvslocal = s;
    if (++dev->vs_count == 1) _openDevice(dev);
    _addVideoSurface2Device(dev, s);
    if (_checkOnDevice(dev)) {
        _reconfigAllVideoSurfaces(dev);
        _setDeviceConfig(dev);
    }
    dev->opened = 1;
    _initVSIPUTask(s);
    if (dev->local_alpha) _setAlpha(dev);
    vss_post();
    return s;
}

void destroyVideoSurface(VSHandle vs) { _destroyVideoSurface(vs_slot_of(vs), 0); }

void video_surface_destroy(void) {
    for (vss_slot *s = gvslocal, *next; s; s = next) {
        // Read before the slot is freed, as another process may then claim it and overwrite the
        // link.
        next = local_slot(s->local_next);
        _destroyVideoSurface(s, 1);
    }
    gvslocal = nullptr;
}

// Looks the command up and passes the data on once its size matches exactly. An unknown command is
// ignored and returns 0.
int configVideoSurface(VSHandle vs, int cmd, vs_config_param *param) {
    vss_slot *s = vs_slot_of(vs);
    if (!s || !param) return VS_ERR_PARAM;
    for (const ConfigHandle *h = gConfigHandleTable; h->cmd; ++h) {
        if (h->cmd != cmd) continue;
        if (param->size != h->size || (h->size && !param->data)) return VS_ERR_PARAM;
        return h->fn(s, param->data);
    }
    return 0;
}

// Only index 0 is accepted. A null desc switches the subframe off; otherwise five words are copied
// from the caller and the sixth is set to a fixed format.
int updateSubFrame2VideoSurface(VSHandle vs, const uint32_t *desc, int index) {
    vss_slot *s = vs_slot_of(vs);
    if (!s || index != 0) return VS_ERR_PARAM;
    vss_wait();
    if (!desc) {
        s->subframe_on = 0;
    } else {
        memcpy(s->subframe, desc, 5 * sizeof(uint32_t));
        s->subframe[5] = VS_FOURCC_ABGR;
        s->subframe_on = 1;
        s->update = 0;
    }
    vss_post();
    return 0;
}

}  // extern "C"
