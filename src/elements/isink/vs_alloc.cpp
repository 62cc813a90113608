// Video surfaces: memory from the hardware buffer allocator, reached through
// its shared library, opened by name on first use.
#include <dlfcn.h>
#include <stdio.h>

#include "vss_priv.h"

namespace {

// The allocator's two operations (isink/hwbuf.h): the buffer record is
// opaque here.
typedef void *(*new_hw_buffer_fn)(int size, uint32_t *paddr, void **vaddr);
typedef void (*free_hw_buffer_fn)(void *buf);

void *g_dll = nullptr;
new_hw_buffer_fn g_new_hw_buffer = nullptr;
free_hw_buffer_fn g_free_hw_buffer = nullptr;

// Clears the function pointers with the handle, since they point into the library being unloaded.
void close_dll() {
    if (g_dll) dlclose(g_dll);
    g_dll = nullptr;
    g_new_hw_buffer = nullptr;
    g_free_hw_buffer = nullptr;
}

}  // namespace

// Ends with the handle and both functions set, or with all three null. After a failure g_dll is
// null, so the next _dBufferRealloc tries to load the library again.
void open_allocator_dll(void) {
    g_dll = dlopen("libgstsoc-0.10.so", RTLD_LAZY);
    if (!g_dll) {
        printf("Can not open dll, %s.\n", dlerror());
        return;
    }
    g_new_hw_buffer = reinterpret_cast<new_hw_buffer_fn>(dlsym(g_dll, "mm_new_hw_buffer"));
    if (!g_new_hw_buffer) {
        printf("Can load symbl for mm_new_hw_buffer, %s\n", dlerror());
        close_dll();
        return;
    }
    g_free_hw_buffer = reinterpret_cast<free_hw_buffer_fn>(dlsym(g_dll, "mm_free_hw_buffer"));
    if (!g_free_hw_buffer) {
        printf("Can load symbl for mm_free_hw_buffer, %s\n", dlerror());
        close_dll();
    }
}

// The old memory is released before the new is requested, so its contents are lost and earlier
// addresses become invalid. A null handle, not the size, tells that the allocation failed.
void _dBufferRealloc(vs_dbuffer *buf, int size) {
    if (!g_dll) open_allocator_dll();
    if (buf->handle && g_free_hw_buffer) g_free_hw_buffer(buf->handle);
    buf->handle = nullptr;
    buf->paddr = 0;
    buf->vaddr = nullptr;
    if (g_new_hw_buffer) buf->handle = g_new_hw_buffer(size, &buf->paddr, &buf->vaddr);
    // Drops whatever a failed call may have written to the addresses.
    if (!buf->handle) buf->paddr = 0, buf->vaddr = nullptr;
    buf->size = size;
}

void _dBufferFree(vs_dbuffer *buf) {
    if (buf->handle && g_free_hw_buffer) g_free_hw_buffer(buf->handle);
    buf->handle = nullptr;
    buf->size = 0;
}
