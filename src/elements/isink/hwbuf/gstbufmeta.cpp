// GstBufMeta: the boxed record and its mark on a GstBuffer.
#include "isink/hwbuf.h"

namespace {

// The mark as carried by a buffer.
struct GstBufMetaMark {
    // Must stay the first member: GStreamer hands out a GstMeta pointer and the code here casts it
    // straight to GstBufMetaMark.
    GstMeta meta;
    // Borrowed; the function that releases the buffer's memory also disposes of the record.
    GstBufMeta *record;
};

// GStreamer leaves the memory of a meta that has an init function as it is, so record must be set
// here or a fresh mark would hold a stray pointer.
gboolean mark_init(GstMeta *meta, gpointer, GstBuffer *) {
    reinterpret_cast<GstBufMetaMark *>(meta)->record = nullptr;
    return TRUE;
}

// A copy keeps the mark only when it shares the marked memory: a deep copy
// or a copy of part of the data lies elsewhere.
gboolean mark_transform(GstBuffer *dest, GstMeta *meta, GstBuffer *src, GQuark type,
                        gpointer data) {
    // Only copies are handled; for other transforms, such as scaling, the mark is not carried
    // over.
    if (!GST_META_TRANSFORM_IS_COPY(type)) return FALSE;
    auto *copy = static_cast<GstMetaTransformCopy *>(data);
    // The counts are tested first because peeking at block 0 of an empty buffer is an error.
    // Comparing the GstMemory pointers tells a shared block from a duplicate. TRUE without a mark
    // means that nothing went wrong.
    if (copy->region || gst_buffer_n_memory(dest) == 0 || gst_buffer_n_memory(src) == 0 ||
        gst_buffer_peek_memory(dest, 0) != gst_buffer_peek_memory(src, 0))
        return TRUE;
    return gst_buffer_add_buf_meta(dest, reinterpret_cast<GstBufMetaMark *>(meta)->record);
}

}  // namespace

extern "C" {

GType gst_buffer_meta_get_type(void) {
    // Zero means not registered yet. One thread gets past g_once_init_enter and the others wait
    // there until g_once_init_leave publishes the type.
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType t = g_boxed_type_register_static(
            "GstBufMeta", reinterpret_cast<GBoxedCopyFunc>(gst_buffer_meta_copy),
            reinterpret_cast<GBoxedFreeFunc>(gst_buffer_meta_free));
        g_once_init_leave(&type, t);
    }
    return type;
}

GstBufMeta *gst_buffer_meta_new(void) {
    GstBufMeta *meta = g_slice_new0(GstBufMeta);
    meta->meta_type = GST_TYPE_BUFFER_META;
    return meta;
}

// A shallow copy: both records then name the same private_data, which is not duplicated.
GstBufMeta *gst_buffer_meta_copy(const GstBufMeta *meta) {
    return meta ? static_cast<GstBufMeta *>(g_slice_copy(sizeof *meta, meta)) : nullptr;
}

// Fits only records that came from the slice allocator, as in new and copy above. What
// private_data points at is left alone.
void gst_buffer_meta_free(GstBufMeta *meta) {
    if (meta) g_slice_free(GstBufMeta, meta);
}

GType gst_buf_meta_api_get_type(void) {
    static gsize type = 0;
    static const gchar *tags[] = {nullptr};
    if (g_once_init_enter(&type)) {
        GType t = gst_meta_api_type_register("GstBufMetaAPI", tags);
        g_once_init_leave(&type, t);
    }
    return type;
}

const GstMetaInfo *gst_buf_meta_get_info(void) {
    static const GstMetaInfo *info = nullptr;
    if (g_once_init_enter(&info)) {
        const GstMetaInfo *i =
            gst_meta_register(GST_BUF_META_API_TYPE, "GstBufMetaMark", sizeof(GstBufMetaMark),
                              mark_init, nullptr, mark_transform);
        g_once_init_leave(&info, i);
    }
    return info;
}

// The buffer must be writable, as for any gst_buffer_add_meta call.
gboolean gst_buffer_add_buf_meta(GstBuffer *buffer, GstBufMeta *meta) {
    if (!buffer || !meta) return FALSE;
    auto *mark = reinterpret_cast<GstBufMetaMark *>(
        gst_buffer_add_meta(buffer, GST_BUF_META_INFO, nullptr));
    if (!mark) return FALSE;
    mark->record = meta;
    return TRUE;
}

// The result is borrowed and must not be used once the buffer's memory is released.
GstBufMeta *gst_buffer_get_buf_meta(GstBuffer *buffer) {
    if (!buffer) return nullptr;
    auto *mark =
        reinterpret_cast<GstBufMetaMark *>(gst_buffer_get_meta(buffer, GST_BUF_META_API_TYPE));
    return mark ? mark->record : nullptr;
}

GstBuffer *gst_buffer_new_buf_meta_wrapped(gpointer data, gsize maxsize, gsize size,
                                           GstBufMeta *meta, GDestroyNotify release) {
    // With maxsize 4096, a size of 3000 or 0 passes and 5000 is refused. The test comes before the
    // wrapping, so a refused call leaves data and meta with the caller.
    if (!data || !meta || size > maxsize || maxsize == 0) return nullptr;
    // Flags of 0 leave the memory shareable, so a plain buffer copy takes a reference on it
    // instead of duplicating it. The release therefore hangs on the memory and not on the buffer,
    // which may go earlier.
    GstMemory *mem =
        gst_memory_new_wrapped(GstMemoryFlags(0), data, maxsize, 0, size, meta, release);
    if (!mem) return nullptr;
    GstBuffer *buf = gst_buffer_new();
    gst_buffer_append_memory(buf, mem);
    gst_buffer_add_buf_meta(buf, meta);
    return buf;
}

}  // extern "C"
