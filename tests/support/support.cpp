/*
 * Starts programs as child processes, captures what they print in temporary files, and polls
 * against deadlines until a condition shows. A spawned child runs on under a handle whose
 * destructor ends it, while run() blocks until its command is over; the qplay helpers build on
 * run(). Captured text comes back through read_file(). TKSE_ROOT is shared through the
 * environment, so a TempRoot must exist before a child that should inherit it is started.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ts {

std::string media(const std::string &name) { return std::string(PBK_MEDIA_DIR) + "/" + name; }
std::string bin(const std::string &name) { return std::string(PBK_BIN_DIR) + "/" + name; }

static std::string make_temp(const char *tag) {
    std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    return buf.data();
}

TempRoot::TempRoot() : path(make_temp("tkse-test")) { setenv("TKSE_ROOT", path.c_str(), 1); }
TempRoot::~TempRoot() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

TempDir::TempDir() : path(make_temp("pbk-dir")) {}
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The pointers refer into v's strings, so v must outlive the result; execv needs the closing null.
static std::vector<char *> cvec(const std::vector<std::string> &v) {
    std::vector<char *> r;
    for (auto &s : v) r.push_back(const_cast<char *>(s.c_str()));
    r.push_back(nullptr);
    return r;
}

Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            int out_fd) {
    Child c;
    char tmpl[] = "/tmp/pbk-child-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    c.log = tmpl;
    pid_t pid = fork();
    if (pid == 0) {
        // As a shell starts it: every signal at its default action, none blocked.
        for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
        // A blocked-signal mask survives execv, so it has to be cleared here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 clears close-on-exec on the copy, so out_fd itself may carry that flag.
        dup2(out_fd >= 0 ? out_fd : fd, 1);
        dup2(fd, 2);
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        // putenv keeps the pointer it is given, hence the strdup.
        for (auto &e : env) putenv(strdup(e.c_str()));
        auto a = cvec(argv);
        execv(a[0], a.data());
        // _exit keeps the forked copy from flushing the parent's stdio buffers or running its exit
        // handlers.
        _exit(127);
    }
    close(fd);
    c.pid = pid;
    return c;
}

int Child::wait(int ms) {
    if (pid <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            // Once reaped, the id may be reused; -1 keeps later calls from signalling a stranger.
            // The status is thus handed out once.
            pid = -1;
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        // Tested after waitpid, so wait(0) is a single non-blocking check, as the fixture's
        // alive() uses it.
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::kill_now() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

int Child::terminate(int ms) {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int st = wait(ms);
    if (st == -1) kill_now();
    return st;
}

Child::~Child() {
    kill_now();
    if (!log.empty()) unlink(log.c_str());
}

std::string Child::output() const { return read_file(log); }

// Rereads the whole log each round, so text written in several pieces is still found.
bool Child::wait_output(const std::string &text, int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

int run(const std::vector<std::string> &argv, std::string *out, std::string *err,
        const std::vector<std::string> &env) {
    // Files rather than pipes: the child cannot stall on a full pipe while the parent sits in
    // waitpid.
    char o[] = "/tmp/pbk-run-XXXXXX", e[] = "/tmp/pbk-err-XXXXXX";
    int fo = mkstemp(o), fe = mkstemp(e);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fo, 1);
        dup2(fe, 2);
        for (auto &v : env) putenv(strdup(v.c_str()));
        auto a = cvec(argv);
        execv(a[0], a.data());
        _exit(127);
    }
    close(fo);
    close(fe);
    int st = 0;
    waitpid(pid, &st, 0);
    if (out) *out = read_file(o);
    if (err) *err = read_file(e);
    unlink(o);
    unlink(e);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string qplay_cmd(const std::vector<std::string> &args, int timeout_ms) {
    std::vector<std::string> argv{bin("pbkctl"), "--to", "qplay", "--timeout",
                                  std::to_string(timeout_ms)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (run(argv, &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool qplay_wait_ready() {
    // 500 pauses of 20 ms make 10 s; time spent in the queries comes on top.
    for (int i = 0; i < 500; i++) {
        if (qplay_cmd({"13", "@", "@"}, 1000).rfind("ok", 0) == 0) return true;
        usleep(20 * 1000);
    }
    return false;
}

int thread_id() { return int(syscall(SYS_gettid)); }

bool wait_asleep(int tid, int ms) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return wait_until(
        [&] {
            // "tid (name) S ...": the name may hold spaces and parentheses.
            const std::string s = read_file(stat);
            // Searching from the back finds the parenthesis closing the name: "7 (a) b) S" matches
            // at the second one. An unreadable file gives "" and counts as not asleep.
            const size_t end = s.rfind(')');
            return end != std::string::npos && s.compare(end, 3, ") S") == 0;
        },
        ms, 1);
}

bool wait_pid_bound(int pid, int ms) {
    const char *root = getenv("TKSE_ROOT");
    sockaddr_un a = {};
    // snprintf returns the untruncated length, so a path too long for sun_path is refused instead
    // of polled in cut form.
    a.sun_family = AF_UNIX;
    if (!root || snprintf(a.sun_path, sizeof a.sun_path, "%s/msg/%d.sock", root, pid) >=
                     int(sizeof a.sun_path))
        return false;
    // A socket file left by an earlier holder of the id refuses the connection.
    return wait_until(
        [&] {
            int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Connecting a datagram socket sends nothing, so the probe leaves no message in the
            // queue.
            bool bound = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            if (s >= 0) close(s);
            return bound;
        },
        ms);
}

// A file that cannot be opened reads as "".
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

bool drop_nice_privilege() {
    // Zeroes the hard limit as well as the soft one, for the whole process; the capability change
    // below covers just the calling thread.
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NICE, &none) < 0) return false;
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};  // 0: this thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // Reads the current sets first, so that capset changes one capability and keeps the rest.
    if (syscall(SYS_capget, &head, data) < 0) return false;
    // Each word holds 32 capabilities: number 23 is bit 23 of word 0.
    const unsigned word = CAP_SYS_NICE / 32, bit = 1u << (CAP_SYS_NICE % 32);
    data[word].effective &= ~bit;
    // Were it left in the permitted set, the thread could make it effective again.
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    return syscall(SYS_capset, &head, data) == 0;
}

}  // namespace ts
