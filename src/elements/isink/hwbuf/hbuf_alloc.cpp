// The hardware buffer allocator: physically contiguous memory from the IPU
// driver, kept in one zone per buffer size while any buffer of the size is
// in use.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "isink/hwbuf.h"
#include "platform/device.h"
#include "platform/ipudev.h"

#define HWBUF_DEVICE "/dev/soc_ipua"
#define HWBUF_PAGE 4096u

// One zone per buffer size in use.
struct mm_hwbuf_zone {
    int total;               // buffers of the zone
    int free_count;          // of which on the free list
    mm_hwbuffer *free_head;  // free list (last released first)
    mm_hwbuffer *all_head;   // list of all its buffers
    uint32_t size;           // bytes, a multiple of 4096
    mm_hwbuf_zone *prev;
    mm_hwbuf_zone *next;
};

namespace {

struct HwAllocator {
    int fd;  // descriptor of HWBUF_DEVICE, 0 = not open
    mm_hwbuf_zone *zones;
};

HwAllocator g_hwallocator = {0, nullptr};
pthread_mutex_t g_hwallocator_lock = PTHREAD_MUTEX_INITIALIZER;

struct Lock {
    Lock() { pthread_mutex_lock(&g_hwallocator_lock); }
    ~Lock() { pthread_mutex_unlock(&g_hwallocator_lock); }
};

void print_ioctl_error(int line, int r) {
    printf("%s:%d ioctl error, return %d\n", "hwbuffer_allocator", line, r);
}

void mem_free(HwAllocator *a, mm_hwbuffer *b) {
    int r = dev_ioctl(a->fd, IPU_MEM_FREE, &b->vaddr);
    if (r < 0) print_ioctl_error(__LINE__, r);
}

void unlink_buffer(mm_hwbuf_zone *z, mm_hwbuffer *b) {
    if (b->prev) b->prev->next = b->next;
    else z->all_head = b->next;
    if (b->next) b->next->prev = b->prev;
}

void unlink_zone(HwAllocator *a, mm_hwbuf_zone *z) {
    if (z->prev) z->prev->next = z->next;
    else a->zones = z->next;
    if (z->next) z->next->prev = z->prev;
}

// Frees the memory of every buffer of the zone and the zone (all of them
// free, or none made).
void destroy_zone(HwAllocator *a, mm_hwbuf_zone *z) {
    for (mm_hwbuffer *b = z->all_head, *next; b; b = next) {
        next = b->next;
        mem_free(a, b);
        free(b);
    }
    unlink_zone(a, z);
    free(z);
}

// Frees the memory of the zone's idle buffers; a zone left empty goes too.
void recycle_zone(HwAllocator *a, mm_hwbuf_zone *z) {
    for (mm_hwbuffer *b = z->free_head, *next; b; b = next) {
        next = b->free_next;
        mem_free(a, b);
        unlink_buffer(z, b);
        free(b);
        z->total--;
        z->free_count--;
    }
    z->free_head = nullptr;
    if (z->total == 0) {
        unlink_zone(a, z);
        free(z);
    }
}

mm_hwbuffer *create_hwbuf(HwAllocator *a, mm_hwbuf_zone *zone) {
    auto *b = static_cast<mm_hwbuffer *>(calloc(1, sizeof(mm_hwbuffer)));
    if (!b) {
        printf("create_hwbuf error\n");
        return nullptr;
    }
    uint32_t word = 0;
    for (int attempt = 0;; attempt++) {
        word = zone->size;
        int r = dev_ioctl(a->fd, IPU_MEM_ALLOC, &word);
        if (r >= 0) {
            r = dev_ioctl(a->fd, IPU_MEM_MAP, &word);
            if (r >= 0) break;
            print_ioctl_error(__LINE__, r);
        } else {
            print_ioctl_error(__LINE__, r);
        }
        printf("create_hwbuf recycle\n");
        if (attempt == 1) {
            printf("create_hwbuf error\n");
            free(b);
            return nullptr;
        }
        for (mm_hwbuf_zone *z = a->zones, *next; z; z = next) {
            next = z->next;
            if (z != zone) recycle_zone(a, z);
        }
    }
    b->addr = b->vaddr = b->paddr = word;
    b->zone = zone;
    b->next = zone->all_head;
    if (zone->all_head) zone->all_head->prev = b;
    zone->all_head = b;
    zone->total++;
    return b;
}

}  // namespace

extern "C" mm_hwbuffer *mm_new_hw_buffer(int size, uint32_t *paddr, void **vaddr) {
    Lock lock;
    HwAllocator *a = &g_hwallocator;
    if (a->fd == 0) {
        int fd = dev_open(HWBUF_DEVICE, O_RDWR);
        if (fd <= 0) {
            printf("can not open memory device %s\n", HWBUF_DEVICE);
            printf("mm_new_hw_buffer error\n");
            return nullptr;
        }
        a->fd = fd;
    }
    // A size the driver's one-word request cannot carry is refused here.
    if (size <= 0) {
        printf("can not create hwbuf for size %d\n", size);
        printf("mm_new_hw_buffer error\n");
        return nullptr;
    }
    const uint32_t rounded = (uint32_t(size) + HWBUF_PAGE - 1) / HWBUF_PAGE * HWBUF_PAGE;

    mm_hwbuf_zone *zone = a->zones;
    while (zone && zone->size != rounded) zone = zone->next;
    if (!zone) {
        zone = static_cast<mm_hwbuf_zone *>(calloc(1, sizeof(mm_hwbuf_zone)));
        if (!zone) {
            printf("can not create zone for size %d\n", size);
            printf("mm_new_hw_buffer error\n");
            return nullptr;
        }
        zone->size = rounded;
        zone->next = a->zones;
        if (a->zones) a->zones->prev = zone;
        a->zones = zone;
    }

    mm_hwbuffer *b = zone->free_head;
    if (b) {
        zone->free_head = b->free_next;
        b->free_next = nullptr;
        zone->free_count--;
    } else {
        b = create_hwbuf(a, zone);
        if (!b) {
            printf("can not create hwbuf for size %d\n", size);
            printf("mm_new_hw_buffer error\n");
            if (zone->total == 0) destroy_zone(a, zone);  // recycling spares it
            return nullptr;
        }
    }
    if (paddr) *paddr = b->paddr;
    if (vaddr) *vaddr = reinterpret_cast<void *>(uintptr_t(b->vaddr));
    return b;
}

extern "C" void mm_free_hw_buffer(mm_hwbuffer *b) {
    if (!b) return;
    Lock lock;
    mm_hwbuf_zone *z = b->zone;
    b->free_next = z->free_head;
    z->free_head = b;
    z->free_count++;
    if (z->free_count == z->total) destroy_zone(&g_hwallocator, z);
}

// Process exit: the idle buffers go back to the driver. Buffers still in use
// keep their records and zones, so that a release after this one (a
// destructor that runs later) finds them.
extern "C" __attribute__((destructor)) void hwbuffer_deconstructor(void) {
    Lock lock;
    HwAllocator *a = &g_hwallocator;
    for (mm_hwbuf_zone *z = a->zones, *next; z; z = next) {
        next = z->next;
        recycle_zone(a, z);
    }
}

extern "C" int mm_hw_zone_count(void) {
    Lock lock;
    int n = 0;
    for (mm_hwbuf_zone *z = g_hwallocator.zones; z; z = z->next) n++;
    return n;
}
