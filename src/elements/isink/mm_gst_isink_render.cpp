// mm_isink's render step: one IPU task per frame from the buffer's hardware
// memory straight into frame buffer g_fb_num, the local-alpha window of frame
// buffer 1, and the frame-buffer and IPU device tables.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "isink_devices.h"
#include "mm_gst_isink_priv.h"
#include "platform/device.h"

// Draws a video frame by handing the IPU the physical address of its buffer and the physical
// address of a frame buffer, so the CPU copies pixels only when a frame has to be moved into other
// memory first. mm_gst_isink_show_frame picks the buffer to draw, then calls draw under the
// display mutex, which has fill_task describe the job. Descriptors for frame buffers and IPUs are
// opened on demand and shared by the sinks of the process. A frame buffer's address is known only
// after _get_framebuf_fd has opened it, so draw looks the address up again after that call.
gint g_fb_unblank = 0;
gint g_fb_size = 0;
guint32 g_fb_area = 0;

// Opened on first use and kept for the life of the process.
FbDesc gFBDescs[MM_FB_COUNT] = {{"/dev/fba", 0, 0}, {"/dev/fbb", 0, 0}, {"/dev/fbc", 0, 0}, {"/dev/fbd", 0, 0}};
IpuDesc gIPUDesc[MM_IPU_COUNT] = {{"/dev/soc_ipua", 0}, {"/dev/soc_ipub", 0}};

namespace {

fb_var_info fb_var;
int fb_var_num = -1;  // the frame buffer fb_var was read from, -1 none
guint32 framebuf_adr = 0;
gint mm_gst_isink_show_frame_count = 0;

// Frame buffer 1's alpha window: opaque inside g_rect, transparent
// elsewhere, in both alpha buffers; then both are made active in turn.
void set_local_alpha(int fd) {
    fb_local_alpha la = {1, 0, 0, 0};
    // The request also fills in the physical addresses of the two alpha buffers, which is why la
    // is read only after it.
    if (dev_ioctl(fd, FB_SET_LOCAL_ALPHA, &la) < 0) {
        printf("Set local alpha failed\n");
        return;
    }
    const guint32 xres = fb_var.xres, yres = fb_var.yres;
    // Inside means x <= col < x + width and y <= row < y + height, unsigned.
    guint32 x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    // With no g_rect the window stays 0 by 0, so the whole frame buffer becomes transparent.
    if (const PBK_DISPLAY_SETTING *r = g_rect) {
        x0 = guint32(r->rect.x), x1 = guint32(r->rect.x) + guint32(r->rect.width);
        y0 = guint32(r->rect.y), y1 = guint32(r->rect.y) + guint32(r->rect.height);
    }
    // Keeps the three fills within one row. With xres 250, x 100 and width 200, x1 drops from 300
    // to 250: 100 bytes of 0, 150 bytes of 255 and none after. A window that starts past the right
    // edge fails x0 < x1 and gives a transparent row.
    x1 = MIN(x1, xres);
    for (guint32 addr : {la.alpha_phy_addr0, la.alpha_phy_addr1}) {
        if (!addr) continue;
        guint8 *alpha = reinterpret_cast<guint8 *>(uintptr_t(addr));
        for (guint32 y = 0; y < yres; y++) {
            guint8 *row = alpha + size_t(y) * xres;
            if (y >= y0 && y < y1 && x0 < x1) {
                memset(row, 0, x0);
                memset(row + x0, 255, x1 - x0);
                memset(row + x1, 0, xres - x1);
            } else {
                memset(row, 0, xres);
            }
        }
    }
    // Buffer 0 is selected last, so it is the one left active.
    for (guint32 addr : {la.alpha_phy_addr1, la.alpha_phy_addr0})
        if (dev_ioctl(fd, FB_SET_LOCAL_ALPHA_BUF, &addr) < 0)
            printf("Set local alpha buf failed\n");
}

// Copies the incoming I420 frame's crop region into an external frame's
// planes (realign mode); FALSE when either side is too small.
gboolean copy_to_frame(MmGstISink *sink, GstBuffer *in, MmIsinkExternalFrame *frame) {
    // n is the layout of the incoming frame and d that of the external frame. They may differ in
    // stride and crop origin, so each side computes its own offsets.
    const MmIsinkFrameSetting &n = sink->negotiated, &d = sink->setting;
    if (!frame->vaddr || !frame->uaddr || !frame->vplane) return FALSE;
    const gsize luma = gsize(n.width) * gsize(n.height);
    GstMapInfo map;
    if (!gst_buffer_map(in, &map, GST_MAP_READ)) return FALSE;
    // I420 needs one and a half times the luma size: 640x480 is 307200 + 153600 = 460800 bytes.
    // The edge checks keep the right and bottom of both crops inside their frames.
    gboolean ok = map.size >= luma + luma / 2 && d.crop_right <= d.width &&
                  d.crop_bottom <= d.height && n.crop_right <= n.width &&
                  n.crop_bottom <= n.height;
    if (ok) {
        const guint8 *src = map.data + gsize(n.crop_top) * n.width + n.crop_left;
        guint8 *dst = static_cast<guint8 *>(frame->vaddr) + gsize(d.crop_top) * d.width + d.crop_left;
        const gint rows = d.crop_bottom - d.crop_top, cols = d.crop_right - d.crop_left;
        for (gint r = 0; r < rows; r++)
            memcpy(dst + gsize(r) * d.width, src + gsize(r) * n.width, gsize(cols));
        mm_gst_isink_copy_frame_i420_uv(static_cast<guint8 *>(frame->uaddr), &d,
                                        map.data + luma, &n);
        // The V plane follows a quarter-size U plane, so for 640x480 it starts at 307200 + 76800 =
        // 384000.
        mm_gst_isink_copy_frame_i420_uv(static_cast<guint8 *>(frame->vplane), &d,
                                        map.data + luma + luma / 4, &n);
    }
    gst_buffer_unmap(in, &map);
    return ok;
}

// A hardware buffer of the sink's own allocation step holding a copy of a
// buffer that has no mark; NULL when none can be had.
GstBuffer *copy_to_hw_buffer(MmGstISink *sink, GstBuffer *in) {
    // May be NULL before caps are set, hence the check before the unref.
    GstCaps *caps = gst_pad_get_current_caps(GST_BASE_SINK_PAD(sink));
    GstBuffer *out = nullptr;
    GstFlowReturn ret =
        mm_gst_isink_buffer_alloc(sink, guint(gst_buffer_get_size(in)), caps, &out);
    if (caps) gst_caps_unref(caps);
    if (ret != GST_FLOW_OK) {
        GST_ERROR_OBJECT(sink, "Can not allocate ibuf for non-dma buffer, ret=%d", ret);
        return nullptr;
    }
    // Without the mark there is no physical address to give the IPU, so such a buffer is of no use
    // here.
    if (!gst_buffer_get_buf_meta(out)) {
        gst_buffer_unref(out);
        return nullptr;
    }
    GstMapInfo src, dst;
    if (gst_buffer_map(in, &src, GST_MAP_READ)) {
        if (gst_buffer_map(out, &dst, GST_MAP_WRITE)) {
            // The hardware buffer can be larger than the input, since the allocation step takes
            // the larger of the requested size and the frame size.
            memcpy(dst.data, src.data, MIN(src.size, dst.size));
            gst_buffer_unmap(out, &dst);
        }
        gst_buffer_unmap(in, &src);
    }
    return out;
}

// Describes the job except for the output size and address, which draw adds once the frame buffer
// is known. Edges become sizes by subtraction: crop_left 8 and crop_right 648 give a width of 640.
void fill_task(MmGstISink *sink, guint32 paddr, ipu_task *t) {
    memset(t, 0, sizeof *t);
    const MmIsinkFrameSetting &f = sink->setting;
    const MmIsinkDisplay &d = sink->disp[0];
    t->input.width = guint32(f.width);
    t->input.height = guint32(f.height);
    t->input.format = f.fourcc;
    // The crop's size leaves out its left and top, so it starts there.
    t->input.crop = {guint32(f.crop_left), guint32(f.crop_top), guint32(f.crop_right - f.crop_left),
                     guint32(f.crop_bottom - f.crop_top)};
    t->input.paddr = paddr;
    t->output.format = IPU_PIX_BGR3;
    t->output.rotate = guint8(d.rotation & 0xff);
    t->output.crop = {guint32(d.left), guint32(d.top), guint32(d.right) - guint32(d.left),
                      guint32(d.bottom) - guint32(d.top)};
    t->priority = 1;
    t->task_id = 0;
    t->timeout = 100;
}

void draw(MmGstISink *sink, guint32 paddr) {
    ipu_task task;
    fill_task(sink, paddr, &task);
    if (task.output.crop.w < 64 || task.output.crop.h < 8) return;
    const int fb = g_fb_num;
    // The output size comes from g_fb_num's own information, read again
    // whenever the one held is another frame buffer's (or none): a frame
    // buffer first opened by the blank path has its address but not that.
    if (fb_var_num != fb) {
        int fd = _get_framebuf_fd(fb);
        fb_var_num = fd && dev_ioctl(fd, FB_GET_VAR_INFO, &fb_var) >= 0 ? fb : -1;
        if (fb_var_num < 0) memset(&fb_var, 0, sizeof fb_var);  // no other one's size
    }
    framebuf_adr = _get_framebuf_adr(fb);
    const int ipu = _getIPUid(g_ipu_num);
    // Without a frame buffer's memory or an IPU there is nothing to draw on.
    if (framebuf_adr == 0 || ipu == 0 || paddr == 0) return;
    if (!g_fb_unblank) {
        if (fb == 1) {
            int fd = _get_framebuf_fd(1);
            dev_ioctl(fd, FB_SET_BLANK, FB_BLANK_MODE_UNBLANK);
            set_local_alpha(fd);
        }
        g_fb_unblank = 1;
    }
    task.output.width = fb_var.xres;
    task.output.height = fb_var.yres;
    task.output.paddr = framebuf_adr;
    if (dev_ioctl(ipu, IPU_ROT_IC_TASK, &task) < 0)
        printf("mm_gst_isink_show_frame IPU_ROT_IC_TASK display error\n");
}

}  // namespace

// Returns GST_FLOW_OK even when a frame cannot be drawn, so one bad frame does not stop the
// stream.
GstFlowReturn mm_gst_isink_show_frame(GstBaseSink *bsink, GstBuffer *buffer) {
    MmGstISink *sink = MM_GST_ISINK(bsink);
    GstBuffer *drawn = buffer;  // owned by the caller until held
    GstBuffer *owned = nullptr;  // a replacement, owned here
    mm_gst_isink_show_frame_count++;

    if (sink->render_notify) {
        if (sink->realign) {
            // When no external frame is free, the incoming buffer itself is announced and drawn.
            if (MmIsinkExternalFrame *frame = mm_gst_isink_pop_free_frame(sink)) {
                owned = mm_gst_isink_wrap_external_frame(sink, frame, 0);
                copy_to_frame(sink, buffer, frame);
                drawn = owned;
            }
        }
        GstBufMeta *meta = gst_buffer_get_buf_meta(drawn);
        // The record lives on the stack and g_signal_emit runs its handlers before returning, so a
        // handler must not keep the pointer.
        MmIsinkSignalRecord rec = {0, 1, meta ? meta->private_data : nullptr};
        g_signal_emit(sink, mm_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME], 0, &rec);
    }

    GstBufMeta *meta = gst_buffer_get_buf_meta(drawn);
    if (!meta) {
        GstBuffer *copy = copy_to_hw_buffer(sink, drawn);
        // The copy was made from the wrapper if there was one, so the wrapper can be dropped only
        // now.
        if (owned) gst_buffer_unref(owned);
        if (!copy) return GST_FLOW_OK;
        owned = drawn = copy;
        meta = gst_buffer_get_buf_meta(drawn);
    }

    // Held over both the test and the drawing, so the switch cannot be changed under the mutex
    // halfway through a frame.
    g_mutex_lock(&mm_gst_isink_disp_mutex);
    if (!mm_gst_isink_disp_enable) {
        if (int fd = _get_framebuf_fd(g_fb_num)) dev_ioctl(fd, FB_SET_BLANK, FB_BLANK_MODE_NORMAL);
        gbg_disable_disp_count++;
    } else {
        draw(sink, meta->physical_address);
    }
    g_mutex_unlock(&mm_gst_isink_disp_mutex);

    GstBuffer *previous = sink->held;
    // The drawn buffer stays referenced until the next one replaces it. The new reference is taken
    // before the old one is dropped, so showing the same buffer twice cannot free it in between.
    sink->held = owned ? owned : gst_buffer_ref(drawn);
    if (previous) gst_buffer_unref(previous);
    return GST_FLOW_OK;
}

// Returns -1 on failure with the descriptor closed and *addr untouched.
int _fbufopen(const char *name, guint32 *addr) {
    int fd = dev_open(name, O_RDWR);
    if (fd < 0) {
        printf("Unable to open %s\n", name);
        return -1;
    }
    fb_var_info var;
    memset(&var, 0, sizeof var);
    if (dev_ioctl(fd, FB_GET_VAR_INFO, &var) < 0) {
        printf("fbufopen: Get FB var info failed!\n");
        dev_close(fd);
        return -1;
    }
    if (dev_ioctl(fd, FB_PUT_VAR_INFO, &var) < 0) {
        printf("fbufopen: Put FB var info failed!\n");
        dev_close(fd);
        return -1;
    }
    guint32 mem = 0;
    if (dev_ioctl(fd, FB_GET_MEM_ADDR, &mem) < 0) {
        dev_close(fd);
        return -1;
    }
    // Counts the virtual height, not just the visible rows: 1024 x 1536 at 16 bits is 3145728
    // bytes. Both globals describe the frame buffer opened last.
    g_fb_size = gint(guint32(var.xres) * var.yres_virtual * var.bits_per_pixel / 8);
    g_fb_area = mem;
    *addr = mem;
    return fd;
}

// Returns 0 for a bad index or a failed open. A failure leaves the record unopened, so the next
// call tries again.
int _get_framebuf_fd(int index) {
    if (index < 0 || index > 3) return 0;
    FbDesc &d = gFBDescs[index];
    if (d.fd == 0) {
        guint32 addr = 0;
        int fd = _fbufopen(d.name, &addr);
        if (fd <= 0) return 0;
        d.fd = fd;
        d.addr = addr;
    }
    return d.fd;
}

// Never opens the device; 0 means _get_framebuf_fd has to be called first.
guint32 _get_framebuf_adr(int index) {
    if (index < 0 || index > 3) return 0;
    return gFBDescs[index].addr;
}

int _getIPUid(int index) {
    if (index < 0 || index > 1) return 0;
    IpuDesc &d = gIPUDesc[index];
    if (d.fd == 0) {
        int fd = dev_open(d.name, O_RDWR);
        if (fd <= 0) return 0;
        d.fd = fd;
    }
    return d.fd;
}

// Copies one chroma plane, U or V, at half the luma size both ways. With width 640, crop_left 16
// and crop_top 8 the start is 8 + 8 * 640 / 4 = 1288, which is 4 chroma rows of 320 plus 8. The
// amount copied comes from the destination's crop.
void mm_gst_isink_copy_frame_i420_uv(guint8 *dst, const MmIsinkFrameSetting *ds,
                                     const guint8 *src, const MmIsinkFrameSetting *ss) {
    src += ss->crop_left / 2 + (ss->crop_top * ss->width) / 4;
    dst += ds->crop_left / 2 + (ds->crop_top * ds->width) / 4;
    const gint rows = (ds->crop_bottom - ds->crop_top) / 2;
    const gint cols = (ds->crop_right - ds->crop_left) / 2;
    for (gint r = 0; r < rows; r++) {
        memcpy(dst, src, gsize(cols));
        src += ss->width / 2;
        dst += ds->width / 2;
    }
}
