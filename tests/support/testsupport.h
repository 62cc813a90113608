// Shared test helpers. Each test case runs in its own process (ctest runs
// gtest_discover_tests entries one by one), so a fixture may point
// TKSE_ROOT at a fresh directory before the first platform call.
#pragma once
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ts {

// Path of a generated test medium (tests/media/make-media).
std::string media(const std::string &name);
// Path of a built program (all programs are built into <build>/bin).
std::string bin(const std::string &name);

// A fresh platform root for this process: created, exported as TKSE_ROOT,
// removed on destruction.
struct TempRoot {
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    std::string path;
};

// A fresh temporary directory, removed on destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// A child process with its standard output and error captured to a file.
struct Child {
    int pid = -1;
    std::string log;  // file holding stdout and stderr
    ~Child();          // kills and reaps the child if still running
    // Waits up to ms for the child to end; returns its exit status, or -1.
    int wait(int ms);
    void kill_now();
    // Sends SIGTERM and waits up to ms for the end: the exit status, or -1
    // (the child is then killed).
    int terminate(int ms);
    std::string output() const;
    // Waits up to ms until the output contains text.
    bool wait_output(const std::string &text, int ms) const;
};
// Starts argv[0] with the given environment additions ("K=V"), as a shell
// starts it (signals at their default actions), standard output and error
// to its log, or standard output to out_fd when that is given.
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
            int out_fd = -1);

// Runs a command to the end; returns its exit status and fills out with its
// standard output (and err with standard error, if given).
int run(const std::vector<std::string> &argv, std::string *out, std::string *err = nullptr,
        const std::vector<std::string> &env = {});

// One command to the service "qplay" through pbkctl, waiting up to
// timeout_ms for its flag: pbkctl's output line ("ok ..."), or "" when it
// failed.
std::string qplay_cmd(const std::vector<std::string> &args, int timeout_ms = 20000);
// Waits up to about 10 s until "qplay" answers a status query; false if it never does.
bool qplay_wait_ready();

// Checks cond every poll_ms until it holds or ms have passed; whether it held.
template <class Cond>
bool wait_until(Cond cond, int ms, int poll_ms = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

// Kernel id of the calling thread.
int thread_id();
// Waits up to ms until thread tid of this process is asleep in the kernel
// (blocked in a wait, a poll or a sleep); whether it was.
bool wait_asleep(int tid, int ms);

// Waits up to ms until platform process id pid under $TKSE_ROOT has bound its
// message queue, so that messages sent to it are delivered.
bool wait_pid_bound(int pid, int ms);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// Takes from the calling thread (and the threads it starts) the host
// privilege of raising a thread's priority again (CAP_SYS_NICE, and the
// process's RLIMIT_NICE), as an unprivileged user runs. False on failure.
bool drop_nice_privilege();

}  // namespace ts
