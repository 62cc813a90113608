// Named semaphores and shared-memory objects: files under the platform root,
// shared between processes, kept apart between roots.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ipc.h"
#include "platform_fixture.h"

namespace {

using Ipc = PlatformTest;

// Runs f in a child process; its exit status.
template <class F>
int in_child(F f) {
    pid_t c = fork();
    // _exit leaves at once, without running the exit handlers or flushing the output buffers
    // inherited from the test runner.
    if (c == 0) _exit(f());
    int st = 0;
    waitpid(c, &st, 0);
    // A child killed by a signal gives 128, so a crash cannot pass for the 0 the callers expect.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

TEST_F(Ipc, SemaphoreIsAFileOfTheRootSharedByProcesses) {
    sem_t *s = dev_sem_open("/nsem/vss_lock", O_CREAT, 0666, 1);
    ASSERT_NE(s, SEM_FAILED) << strerror(errno);
    struct stat st;
    ASSERT_EQ(stat((root.path + "/fs/nsem/vss_lock").c_str(), &st), 0);
    // The initial value 5 is ignored because the semaphore exists; the count stays 1, as the wait
    // below shows by bringing it to 0.
    EXPECT_EQ(dev_sem_open("/nsem/vss_lock", O_CREAT, 0666, 5), s) << "one semaphore per name";
    ASSERT_EQ(sem_wait(s), 0);
    int v = -1;
    sem_getvalue(s, &v);
    EXPECT_EQ(v, 0);

    // Another process finds it taken, then free once posted; its post counts here.
    EXPECT_EQ(in_child([] {
                  sem_t *c = dev_sem_open("/nsem/vss_lock", 0);
                  // Only EAGAIN, meaning the semaphore is taken, yields 0; the other codes tell
                  // which step went wrong.
                  return c == SEM_FAILED ? 2 : sem_trywait(c) == 0 ? 3 : errno == EAGAIN ? 0 : 4;
              }),
              0);
    ASSERT_EQ(sem_post(s), 0);
    EXPECT_EQ(in_child([] {
                  sem_t *c = dev_sem_open("/nsem/vss_lock", O_CREAT, 0666, 1);
                  if (c == SEM_FAILED || sem_trywait(c) != 0) return 2;
                  // The count goes from 1 to 0 with the trywait and up to 2 with the two posts,
                  // the value the parent then reads.
                  return sem_post(c) == 0 && sem_post(c) == 0 ? 0 : 3;
              }),
              0);
    sem_getvalue(s, &v);
    EXPECT_EQ(v, 2);

    EXPECT_EQ(dev_sem_open("/nsem/vss_lock", O_CREAT | O_EXCL, 0666, 1), SEM_FAILED);
    EXPECT_EQ(errno, EEXIST);
    // Two closes match the two opens made in this process; the opens in the children do not count
    // here.
    EXPECT_EQ(dev_sem_close(s), 0);
    EXPECT_EQ(dev_sem_close(s), 0);
    EXPECT_EQ(dev_sem_close(s), -1) << "both opens are closed";
    EXPECT_EQ(dev_sem_unlink("/nsem/vss_lock"), 0);
    EXPECT_EQ(dev_sem_open("/nsem/vss_lock", 0), SEM_FAILED);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Ipc, SharedMemoryObjectIsAFileOfTheRoot) {
    int fd = dev_shm_open("/shmem/vss_shmem", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0) << strerror(errno);
    // A new object is empty, and touching a mapping beyond its end would raise SIGBUS, so it is
    // sized first.
    ASSERT_EQ(ftruncate(fd, 13356), 0);
    void *m = mmap(nullptr, 13356, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    static_cast<char *>(m)[4448] = 1;
    // Reading the file back shows that a write through the mapping reaches it.
    EXPECT_EQ(ts::read_file(root.path + "/fs/shmem/vss_shmem").size(), 13356u);
    EXPECT_EQ(ts::read_file(root.path + "/fs/shmem/vss_shmem")[4448], 1);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    munmap(m, 13356);
    close(fd);
    // The name outlives the unmapping and the close, so an exclusive create still finds it.
    EXPECT_EQ(dev_shm_open("/shmem/vss_shmem", O_RDWR | O_CREAT | O_EXCL, 0666), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dev_shm_open("/shmem/none", O_RDWR, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dev_shm_unlink("/shmem/vss_shmem"), 0);
}

TEST_F(Ipc, NamesAreOnePlainComponentUnderTheirPrefix) {
    for (const char *bad : {"/nsem/", "/nsem/a/b", "/nsem/..", "/nsem/.", "/vss_lock", "nsem/x",
                            "/shmem/x", ""}) {
        // Cleared each round so that EINVAL left by the previous name cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(dev_sem_open(bad, O_CREAT, 0666, 1), SEM_FAILED) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(dev_sem_open(nullptr, 0), SEM_FAILED);
    for (const char *bad : {"/shmem/", "/shmem/a/b", "/shmem/..", "/nsem/x", "/x"}) {
        errno = 0;
        EXPECT_EQ(dev_shm_open(bad, O_RDWR | O_CREAT, 0666), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    // The name is valid here; it is the write-only mode that is refused, as shm_open takes only
    // read-only or read-write.
    EXPECT_EQ(dev_shm_open("/shmem/x", O_WRONLY | O_CREAT, 0666), -1);
    // One above SEM_VALUE_MAX is the smallest initial value that must be rejected.
    EXPECT_EQ(dev_sem_open("/nsem/x", O_CREAT, 0666, unsigned(SEM_VALUE_MAX) + 1u), SEM_FAILED);
}

}  // namespace
