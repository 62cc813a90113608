// A second process for the display-control tests.
//   vss_peer query            prints each device the query gives:
//                             "dev <i> <name> fb=<n> <w>x<h> modes=<m>"
//   vss_peer hold <fb> <ms>   holds the block's semaphore with device <fb>'s
//                             drawing flag set for <ms> milliseconds
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "isink/vss.h"
#include "isink/vss_block.h"
#include "platform/ipc.h"

#include <fcntl.h>
#include <sys/mman.h>

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "query") == 0) {
        VideoDeviceDesc d;
        for (int i = 0; queryVideoDevice(i, &d) == 0; ++i)
            printf("dev %d %s fb=%d %dx%d modes=%d\n", i, d.name, d.fb_num, d.max_width, d.max_height, d.mode_num);
        printf("done\n");
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "hold") == 0) {
        VideoDeviceDesc d;
        queryVideoDevice(0, &d);  // reaches (and fills) the block
        int fd = dev_shm_open("/shmem/vss_shmem", O_RDWR, 0);
        sem_t *s = dev_sem_open("/nsem/vss_lock", 0);
        if (fd < 0 || s == SEM_FAILED) return 2;
        auto *b = static_cast<vss_block *>(
            mmap(nullptr, sizeof(vss_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (b == MAP_FAILED) return 2;
        int fb = atoi(argv[2]);
        vss_device *dev = nullptr;
        for (vss_device &x : b->devices)
            if (x.fb_num == fb) dev = &x;
        if (!dev) return 3;
        sem_wait(s);
        dev->drawing = 1;
        printf("holding\n");
        usleep(useconds_t(atoi(argv[3])) * 1000);
        dev->drawing = 0;
        sem_post(s);
        printf("released\n");
        return 0;
    }
    fprintf(stderr, "usage: vss_peer query | hold FB MS\n");
    return 1;
}
