// mm_isink's buffer allocation: the allocation step (hardware buffers,
// ordinary buffers in realign mode, supplied external frames), the owners'
// release functions, and the pool offered upstream by the ALLOCATION query.
#include <string.h>

#include "mm_gst_isink_priv.h"

void mm_gst_isink_free_hwbuffer(gpointer data) {
    GstBufMeta *meta = static_cast<GstBufMeta *>(data);
    if (!meta) return;
    mm_free_hw_buffer(static_cast<mm_hwbuffer *>(meta->private_data));
    gst_buffer_meta_free(meta);
}

void mm_gst_isink_free_external_frame(gpointer data) {
    GstBufMeta *meta = static_cast<GstBufMeta *>(data);
    if (!meta) return;
    auto *frame = static_cast<MmIsinkExternalFrame *>(meta->private_data);
    GstElement *element = frame->isink;
    frame->isink = nullptr;
    mm_gst_isink_push_free_frame(MM_GST_ISINK(element), frame);
    gst_object_unref(element);
    gst_buffer_meta_free(meta);
}

namespace {

// A buffer without memory still releases its frame when it goes.
void release_on_finalize(gpointer meta, GstMiniObject *) { mm_gst_isink_free_external_frame(meta); }

}  // namespace

GstBuffer *mm_gst_isink_wrap_external_frame(MmGstISink *sink, MmIsinkExternalFrame *frame,
                                            guint size) {
    frame->isink = GST_ELEMENT(gst_object_ref(sink));
    GstBufMeta *meta = gst_buffer_meta_new();
    meta->physical_address = frame->paddr;
    meta->private_data = frame;
    if (size > 0 && frame->vaddr)
        return gst_buffer_new_buf_meta_wrapped(frame->vaddr, size, size, meta,
                                               mm_gst_isink_free_external_frame);
    GstBuffer *buf = gst_buffer_new();
    gst_buffer_add_buf_meta(buf, meta);
    gst_mini_object_weak_ref(GST_MINI_OBJECT(buf), release_on_finalize, meta);
    return buf;
}

GstFlowReturn mm_gst_isink_buffer_alloc(MmGstISink *sink, guint size, GstCaps *caps,
                                        GstBuffer **out) {
    if (!sink->setting_done) mm_gst_isink_init_setting(sink, caps);
    *out = nullptr;

    if (!sink->use_external_buffer) {
        // 1.x wraps memory only up to its own size, so a request larger
        // than the frame gets a buffer of its own size.
        const guint64 bytes = MAX(guint64(size), guint64(sink->frame_size));
        uint32_t paddr = 0;
        void *vaddr = nullptr;
        mm_hwbuffer *hw = bytes <= G_MAXINT ? mm_new_hw_buffer(int(bytes), &paddr, &vaddr) : nullptr;
        if (!hw) {
            GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate hardware buffer");
            return GST_FLOW_ERROR;
        }
        if (sink->clear_flag) memset(vaddr, sink->clear_value, size_t(sink->frame_size));
        GstBufMeta *meta = gst_buffer_meta_new();
        meta->physical_address = paddr;
        meta->private_data = hw;
        *out = gst_buffer_new_buf_meta_wrapped(vaddr, gsize(bytes), size, meta,
                                               mm_gst_isink_free_hwbuffer);
        if (!*out) {
            mm_gst_isink_free_hwbuffer(meta);
            GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate hardware buffer");
            return GST_FLOW_ERROR;
        }
        return GST_FLOW_OK;
    }

    if (sink->realign) {
        *out = gst_buffer_new_allocate(nullptr, size, nullptr);
        if (!*out) {
            GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate buffer");
            return GST_FLOW_ERROR;
        }
        return GST_FLOW_OK;
    }

    MmIsinkExternalFrame *frame = mm_gst_isink_pop_free_frame(sink);
    if (!frame) {
        GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate buffer");
        return GST_FLOW_ERROR;
    }
    *out = mm_gst_isink_wrap_external_frame(sink, frame, size);
    return GST_FLOW_OK;
}

// ---------------------------------------------------------------------------
// The pool: every buffer comes from the allocation step, and a returned
// buffer is freed at once, so a size's hardware memory goes back to the
// driver as soon as none of its buffers is in use. It allocates as many
// buffers as the peer holds (no maximum).

namespace {

struct MmGstISinkPool {
    GstBufferPool parent;
    GWeakRef sink;  // MmGstISink
    guint size;
    GstCaps *caps;
};
struct MmGstISinkPoolClass {
    GstBufferPoolClass parent_class;
};

GType mm_gst_isink_pool_get_type(void);
G_DEFINE_TYPE(MmGstISinkPool, mm_gst_isink_pool, GST_TYPE_BUFFER_POOL)

MmGstISinkPool *to_pool(GstBufferPool *p) { return reinterpret_cast<MmGstISinkPool *>(p); }

gboolean pool_set_config(GstBufferPool *bpool, GstStructure *config) {
    MmGstISinkPool *pool = to_pool(bpool);
    GstCaps *caps = nullptr;
    guint size = 0, min = 0, max = 0;
    if (!gst_buffer_pool_config_get_params(config, &caps, &size, &min, &max)) return FALSE;
    gst_caps_replace(&pool->caps, caps);
    pool->size = size;
    return GST_BUFFER_POOL_CLASS(mm_gst_isink_pool_parent_class)->set_config(bpool, config);
}

// Nothing is allocated ahead: a kept buffer would hold hardware memory.
gboolean pool_start(GstBufferPool *) { return TRUE; }

GstFlowReturn pool_alloc_buffer(GstBufferPool *bpool, GstBuffer **buffer,
                                GstBufferPoolAcquireParams *) {
    MmGstISinkPool *pool = to_pool(bpool);
    auto *sink = static_cast<MmGstISink *>(g_weak_ref_get(&pool->sink));
    if (!sink) return GST_FLOW_FLUSHING;
    GstFlowReturn ret = mm_gst_isink_buffer_alloc(sink, pool->size, pool->caps, buffer);
    gst_object_unref(sink);
    return ret;
}

void pool_release_buffer(GstBufferPool *bpool, GstBuffer *buffer) {
    // A tagged buffer is discarded by the base class, which frees it.
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_TAG_MEMORY);
    GST_BUFFER_POOL_CLASS(mm_gst_isink_pool_parent_class)->release_buffer(bpool, buffer);
}

void pool_finalize(GObject *object) {
    MmGstISinkPool *pool = reinterpret_cast<MmGstISinkPool *>(object);
    g_weak_ref_clear(&pool->sink);
    gst_caps_replace(&pool->caps, nullptr);
    G_OBJECT_CLASS(mm_gst_isink_pool_parent_class)->finalize(object);
}

void mm_gst_isink_pool_class_init(MmGstISinkPoolClass *klass) {
    GstBufferPoolClass *pc = GST_BUFFER_POOL_CLASS(klass);
    G_OBJECT_CLASS(klass)->finalize = pool_finalize;
    pc->set_config = pool_set_config;
    pc->start = pool_start;
    pc->alloc_buffer = pool_alloc_buffer;
    pc->release_buffer = pool_release_buffer;
}

void mm_gst_isink_pool_init(MmGstISinkPool *pool) {
    g_weak_ref_init(&pool->sink, nullptr);
    pool->size = 0;
    pool->caps = nullptr;
}

GstBufferPool *mm_gst_isink_pool_new(MmGstISink *sink) {
    auto *pool = static_cast<MmGstISinkPool *>(g_object_new(mm_gst_isink_pool_get_type(), nullptr));
    g_weak_ref_set(&pool->sink, sink);
    return GST_BUFFER_POOL(gst_object_ref_sink(pool));
}

}  // namespace

gboolean mm_gst_isink_propose_allocation(GstBaseSink *bsink, GstQuery *query) {
    MmGstISink *sink = MM_GST_ISINK(bsink);
    GstCaps *caps = nullptr;
    gboolean need_pool = FALSE;
    gst_query_parse_allocation(query, &caps, &need_pool);
    if (!caps) return FALSE;
    // A request before any caps: the settings come from the request's caps.
    if (!sink->setting_done) mm_gst_isink_init_setting(sink, caps);

    if (need_pool) {
        GstBufferPool *pool = mm_gst_isink_pool_new(sink);
        const guint size = guint(sink->frame_size);
        const guint min = guint(MAX(sink->buffers_required, 0));
        GstStructure *config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps, size, min, 0);
        if (!gst_buffer_pool_set_config(pool, config)) {
            gst_object_unref(pool);
            return FALSE;
        }
        gst_query_add_allocation_pool(query, pool, size, min, 0);
        GST_OBJECT_LOCK(sink);
        GstBufferPool *old = sink->pool;
        sink->pool = pool;
        GST_OBJECT_UNLOCK(sink);
        if (old) gst_object_unref(old);
    }
    gst_query_add_allocation_meta(query, GST_BUF_META_API_TYPE, nullptr);
    return TRUE;
}

void mm_gst_isink_release_pool(MmGstISink *sink) {
    GST_OBJECT_LOCK(sink);
    GstBufferPool *pool = sink->pool;
    sink->pool = nullptr;
    GST_OBJECT_UNLOCK(sink);
    if (!pool) return;
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
}
