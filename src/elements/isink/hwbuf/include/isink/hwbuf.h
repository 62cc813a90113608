// Physically contiguous frame memory and the mark of a buffer that lies in it.
//
// Hardware buffers come from the IPU driver ("/dev/soc_ipua") in sizes
// rounded up to 4096 bytes. Released buffers of a size stay in that size's
// zone for reuse while other buffers of the size are in use; when none is,
// the zone's memory goes back to the driver. One address serves the CPU, the
// VPU and the IPU.
//
// GstBufMeta marks a GstBuffer whose data is such memory: it gives the
// physical address and the owner's record behind the data. The video sink's
// pool hands out marked buffers; a decoder tests each buffer it acquires with
// gst_buffer_get_buf_meta() and gives meta->physical_address to the VPU.
//
//     GstBufMeta *m = gst_buffer_get_buf_meta(buf);
//     if (m) register_frame(m->physical_address, ...);
//
// A decoder that wraps memory of its own marks it the same way with
// gst_buffer_new_buf_meta_wrapped().
#pragma once

#include <gst/gst.h>
#include <stdint.h>

G_BEGIN_DECLS

// ---------------------------------------------------------------------------
// Hardware buffers.

typedef struct mm_hwbuf_zone mm_hwbuf_zone;

// One hardware buffer (the allocator's record; read its fields, never write).
typedef struct mm_hwbuffer {
    uint32_t addr;                  // the buffer's address (same as the next two)
    uint32_t vaddr;                 // CPU address
    uint32_t paddr;                 // physical address
    struct mm_hwbuffer *prev;       // the zone's list of all its buffers
    struct mm_hwbuffer *next;
    struct mm_hwbuffer *free_next;  // the zone's free list
    mm_hwbuf_zone *zone;
} mm_hwbuffer;

// A buffer of at least size bytes (rounded up to 4096), or NULL (then the
// outs are not written). When the driver runs out of memory the idle
// buffers of the other sizes are freed and the request is made once more.
mm_hwbuffer *mm_new_hw_buffer(int size, uint32_t *paddr, void **vaddr);
// Gives a buffer back; NULL is ignored.
void mm_free_hw_buffer(mm_hwbuffer *buf);
// Diagnostics: the number of zones (buffer sizes) the allocator holds.
int mm_hw_zone_count(void);

// ---------------------------------------------------------------------------
// GstBufMeta: the boxed record of the mark (12 bytes on the device; native
// sizes here, GType being a pointer-sized word).

typedef struct {
    GType meta_type;            // GST_TYPE_BUFFER_META: marks the record
    uint32_t physical_address;  // physical address of the buffer's data
    gpointer private_data;      // the owner's record: a hardware buffer, an
                                // external frame or a decoder frame
} GstBufMeta;

GType gst_buffer_meta_get_type(void);
#define GST_TYPE_BUFFER_META (gst_buffer_meta_get_type())

// A new zeroed record with meta_type set.
GstBufMeta *gst_buffer_meta_new(void);
// A copy of the record; NULL gives NULL.
GstBufMeta *gst_buffer_meta_copy(const GstBufMeta *meta);
// Frees the record; NULL is ignored.
void gst_buffer_meta_free(GstBufMeta *meta);

// ---------------------------------------------------------------------------
// The mark on a GstBuffer: a GstMeta (API "GstBufMetaAPI") that points at
// the record. The buffer does not own the record: the owner's release
// function frees it when the buffer's memory goes. The mark is kept by a
// copy of the buffer only while the copy shares that memory.

GType gst_buf_meta_api_get_type(void);
#define GST_BUF_META_API_TYPE (gst_buf_meta_api_get_type())
const GstMetaInfo *gst_buf_meta_get_info(void);
#define GST_BUF_META_INFO (gst_buf_meta_get_info())

// Marks buffer with meta; FALSE when the buffer cannot take it.
gboolean gst_buffer_add_buf_meta(GstBuffer *buffer, GstBufMeta *meta);
// The record of a marked buffer, or NULL.
GstBufMeta *gst_buffer_get_buf_meta(GstBuffer *buffer);

// A new buffer whose memory is [data, data + maxsize) with size bytes in use
// (size <= maxsize), marked with meta; release(meta) runs when the memory's
// last reference goes (the owner's release). NULL on bad arguments, and then
// release is not called.
GstBuffer *gst_buffer_new_buf_meta_wrapped(gpointer data, gsize maxsize, gsize size,
                                           GstBufMeta *meta, GDestroyNotify release);

G_END_DECLS
