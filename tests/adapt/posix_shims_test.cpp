// The POSIX answers library, loaded privately so that the test process keeps
// the host's own functions: every row of the table and the edge cases.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "testsupport.h"

namespace {

class Shims : public ::testing::Test {
protected:
    void SetUp() override {
        lib = dlopen(PBK_POSIX_SHIMS, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    void TearDown() override {
        if (lib) dlclose(lib);
    }
    // The library's own definition of name.
    template <typename F>
    F fn(const char *name) {
        void *sym = dlsym(lib, name);
        EXPECT_NE(sym, nullptr) << name;
        Dl_info info{};
        EXPECT_TRUE(dladdr(sym, &info) && strstr(info.dli_fname, "pbk_posix_shims")) << name;
        return reinterpret_cast<F>(sym);
    }
    void *lib = nullptr;
};

// A byte pattern that the calls must leave as it is.
template <typename T>
struct Untouched {
    Untouched() { memset(&value, 0xa5, sizeof value); }
    bool intact() const {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&value);
        return std::all_of(p, p + sizeof value, [](unsigned char c) { return c == 0xa5; });
    }
    T value;
};

constexpr int kErrno = 4242;  // no call may change errno

TEST_F(Shims, FixedAnswers) {
    char in_text[] = "abc", out_text[8] = "xyz";
    char *in = in_text, *out = out_text;
    size_t in_left = 3, out_left = 8;
    errno = kErrno;
    static const char target_set[] = "UTF-8";
    iconv_t cd = fn<iconv_t (*)(const char *, const char *)>("iconv_open")(target_set, "ISO-8859-1");
    EXPECT_EQ(reinterpret_cast<const char *>(cd), target_set);  // its first argument
    auto conv = fn<size_t (*)(iconv_t, char **, size_t *, char **, size_t *)>("iconv");
    EXPECT_EQ(conv(cd, &in, &in_left, &out, &out_left), 0u);
    EXPECT_EQ(conv(nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(in, in_text);
    EXPECT_EQ(out, out_text);
    EXPECT_EQ(in_left, 3u);
    EXPECT_EQ(out_left, 8u);
    EXPECT_STREQ(out_text, "xyz");
    EXPECT_EQ(fn<int (*)(iconv_t)>("iconv_close")(cd), 0);

    Untouched<struct utsname> uts;
    EXPECT_EQ(fn<int (*)(struct utsname *)>("uname")(&uts.value), -14);
    EXPECT_TRUE(uts.intact());

    auto langinfo = fn<char *(*)(nl_item)>("nl_langinfo");
    const char *codeset = langinfo(CODESET);
    ASSERT_NE(codeset, nullptr);
    EXPECT_EQ(codeset[0], 'A');
    EXPECT_EQ(codeset[1], '\0');
    for (nl_item item : {nl_item(CODESET), nl_item(D_T_FMT), nl_item(RADIXCHAR), nl_item(YESEXPR),
                         nl_item(-1)})
        EXPECT_EQ(langinfo(item), codeset);

    Untouched<char[64]> host;
    EXPECT_EQ(fn<int (*)(char *, size_t)>("gethostname")(host.value, sizeof host.value), -1);
    EXPECT_TRUE(host.intact());

    EXPECT_EQ(fn<char *(*)(int)>("strsignal")(SIGTERM), nullptr);
    fn<void (*)()>("setpwent")();
    fn<void (*)()>("endpwent")();

    Untouched<struct passwd> pw;
    Untouched<char[256]> buf;
    Untouched<struct passwd *> result;
    EXPECT_EQ(fn<int (*)(const char *, struct passwd *, char *, size_t, struct passwd **)>(
                  "getpwnam_r")("root", &pw.value, buf.value, sizeof buf.value, &result.value),
              1);
    EXPECT_EQ(fn<int (*)(uid_t, struct passwd *, char *, size_t, struct passwd **)>("getpwuid_r")(
                  0, &pw.value, buf.value, sizeof buf.value, &result.value),
              1);
    EXPECT_TRUE(pw.intact() && buf.intact() && result.intact());
    EXPECT_EQ(fn<struct passwd *(*)(uid_t)>("getpwuid")(0), nullptr);

    // A real symbolic link is not seen as one, and reads as empty.
    ts::TempDir dir;
    const std::string link = dir.path + "/link";
    ASSERT_EQ(symlink("/etc/hostname", link.c_str()), 0);
    Untouched<struct stat> st;
    EXPECT_EQ(fn<int (*)(const char *, struct stat *)>("lstat")(link.c_str(), &st.value), 1);
    EXPECT_TRUE(st.intact());
    Untouched<char[64]> target;
    EXPECT_EQ(fn<ssize_t (*)(const char *, char *, size_t)>("readlink")(link.c_str(), target.value,
                                                                         sizeof target.value),
              0);
    EXPECT_TRUE(target.intact());

    Untouched<struct rlimit> lim;
    EXPECT_EQ(fn<int (*)(int, struct rlimit *)>("getrlimit")(RLIMIT_NOFILE, &lim.value), 1);
    EXPECT_TRUE(lim.intact());

    pthread_t self = pthread_self(), other = 0;
    std::thread([&] { other = pthread_self(); }).join();
    auto equal = fn<int (*)(pthread_t, pthread_t)>("pthread_equal");
    EXPECT_EQ(equal(self, self), 1);
    EXPECT_EQ(equal(self, other), 0);
    EXPECT_EQ(errno, kErrno);
}

TEST_F(Shims, DebugConsoleLineWritesNothing) {
    auto put = fn<int (*)(const unsigned char *)>("tm_putstring");
    ts::TempDir dir;
    const std::string out = dir.path + "/out";
    fflush(stdout);
    fflush(stderr);
    const int saved1 = dup(1), saved2 = dup(2);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    const int rc = put(reinterpret_cast<const unsigned char *>("console line\n"));
    dup2(saved1, 1);
    dup2(saved2, 2);
    close(fd);
    close(saved1);
    close(saved2);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ts::read_file(out), "");
}

using PpollFn = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);

int64_t now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

// A pipe that nothing writes to: each poll runs to its time-out.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2];
};

TEST_F(Shims, PpollTimeoutInMilliseconds) {
    auto pp = fn<PpollFn>("ppoll");
    Pipe p;
    struct pollfd pfd = {p.fd[0], POLLIN, 0};
    // 0 s and 999999 ns truncate to 0 ms: an immediate answer (the fastest
    // of a few, to see past a busy host's scheduling).
    const timespec under_1ms = {0, 999999};
    int64_t fastest = INT64_MAX;
    for (int n = 0; n < 5; ++n) {
        const int64_t t0 = now_us();
        EXPECT_EQ(pp(&pfd, 1, &under_1ms, nullptr), 0);
        fastest = std::min(fastest, now_us() - t0);
    }
    EXPECT_LT(fastest, 800);
    // 2 s and 999999 ns: 2000 ms.
    const timespec two_s = {2, 999999};
    const int64_t t0 = now_us();
    EXPECT_EQ(pp(&pfd, 1, &two_s, nullptr), 0);
    const int64_t waited = now_us() - t0;
    EXPECT_GE(waited, 2000 * 1000);
    EXPECT_LT(waited, 2500 * 1000);
    // The poll's answer itself: a readable descriptor.
    ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    EXPECT_EQ(pp(&pfd, 1, &two_s, nullptr), 1);
    EXPECT_TRUE(pfd.revents & POLLIN);
}

TEST_F(Shims, PpollWithoutTimeoutWaitsForTheDescriptor) {
    auto pp = fn<PpollFn>("ppoll");
    Pipe p;
    struct pollfd pfd = {p.fd[0], POLLIN, 0};
    std::thread writer([&] {
        usleep(1200 * 1000);
        EXPECT_EQ(write(p.fd[1], "x", 1), 1);
    });
    const int64_t t0 = now_us();
    EXPECT_EQ(pp(&pfd, 1, nullptr, nullptr), 1);
    EXPECT_GE(now_us() - t0, 1100 * 1000);
    writer.join();
}

std::atomic<int> g_usr1{0};
void on_usr1(int) { ++g_usr1; }

sigset_t blocked_now() {
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    return cur;
}

// Signals sent to this thread while it polls show which mask was in force.
TEST_F(Shims, PpollMaskInForceDuringThePollOnly) {
    auto pp = fn<PpollFn>("ppoll");
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    Pipe p;
    struct pollfd pfd = {p.fd[0], POLLIN, 0};
    const pthread_t self = pthread_self();
    auto signal_in = [&](int ms) {
        return std::thread([=] {
            usleep(ms * 1000);
            pthread_kill(self, SIGUSR1);
        });
    };
    sigset_t usr1, none;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigemptyset(&none);

    // SIGUSR1 blocked outside, unblocked by the poll's mask: the signal
    // interrupts the poll; afterwards it is blocked again.
    pthread_sigmask(SIG_SETMASK, &usr1, nullptr);
    g_usr1 = 0;
    std::thread s1 = signal_in(200);
    errno = 0;
    const timespec three_s = {3, 0};
    EXPECT_EQ(pp(&pfd, 1, &three_s, &none), -1);
    EXPECT_EQ(errno, EINTR);
    s1.join();
    EXPECT_EQ(g_usr1, 1);
    sigset_t after = blocked_now();
    EXPECT_TRUE(sigismember(&after, SIGUSR1));

    // The opposite: blocked during the poll (which times out with the signal
    // pending), delivered as soon as the previous mask is back.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    g_usr1 = 0;
    std::thread s2 = signal_in(100);
    const timespec half_s = {0, 500 * 1000 * 1000};
    EXPECT_EQ(pp(&pfd, 1, &half_s, &usr1), 0);
    s2.join();
    EXPECT_EQ(g_usr1, 1);
    after = blocked_now();
    EXPECT_FALSE(sigismember(&after, SIGUSR1));

    // No mask given: the mask is not changed.
    pthread_sigmask(SIG_SETMASK, &usr1, nullptr);
    const timespec zero = {0, 0};
    EXPECT_EQ(pp(&pfd, 1, &zero, nullptr), 0);
    after = blocked_now();
    EXPECT_TRUE(sigismember(&after, SIGUSR1));
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    signal(SIGUSR1, SIG_DFL);
}

}  // namespace
