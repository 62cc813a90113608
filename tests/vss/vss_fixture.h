// Shared by the display-control and surface tests: a private root with a
// configuration file, and a look at the block as another process sees it.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "isink/vss.h"
#include "isink/vss_block.h"
#include "platform/device.h"
#include "platform/ipc.h"
#include "platform/tkse.h"
#include "testsupport.h"

namespace vt {

struct VssTest : ::testing::Test {
    ts::TempRoot root;

    void SetUp() override {
        tkse_root();  // settles the root and its device file system
        mkdir((root.path + "/fs/sdc").c_str(), 0755);
    }
    void config(const std::string &text) { ts::write_file(root.path + "/fs/sdc/vssconfig", text); }

    // The block as it stands in the root's shared-memory object (a copy).
    vss_block block() {
        vss_block b;
        memset(&b, 0, sizeof b);
        std::string s = ts::read_file(root.path + "/fs/shmem/vss_shmem");
        EXPECT_EQ(s.size(), sizeof b);
        memcpy(&b, s.data(), std::min(s.size(), sizeof b));
        return b;
    }
    // The block mapped shared, as a second user would map it.
    vss_block *map_block() {
        int fd = dev_shm_open("/shmem/vss_shmem", O_RDWR, 0);
        if (fd < 0) return nullptr;
        void *m = mmap(nullptr, sizeof(vss_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return m == MAP_FAILED ? nullptr : static_cast<vss_block *>(m);
    }
    // Current value of the block's semaphore, or -1 when there is none.
    int sem_value() {
        sem_t *s = dev_sem_open("/nsem/vss_lock", 0);
        if (s == SEM_FAILED) return -1;
        int v = -1;
        sem_getvalue(s, &v);
        dev_sem_close(s);
        return v;
    }
    // Frame buffer n's resolution (the stand-in starts at 1280 x 800).
    void fb_resolution(int n, uint32_t w, uint32_t h) {
        int fd = dev_open(std::string("/dev/fb").append(1, char('a' + n)).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        fb_var_info v{};
        ASSERT_EQ(dev_ioctl(fd, FBIO_GET_VSCREENINFO, &v), 0);
        v.xres = v.xres_virtual = w;
        v.yres = h;
        v.yres_virtual = 3 * h;
        v.yoffset = 0;
        ASSERT_EQ(dev_ioctl(fd, FBIO_PUT_VSCREENINFO, &v), 0);
        dev_close(fd);
    }
};

// Runs f in a forked child (a process that has not reached the block);
// its exit status.
template <class F>
int in_child(F f) {
    fflush(stdout);
    pid_t c = fork();
    if (c == 0) {
        int r = f();
        fflush(stdout);
        _exit(r);
    }
    int st = 0;
    waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace vt
