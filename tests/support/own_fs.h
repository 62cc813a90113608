// A test run again on a file system of its own: a mount of the given type
// (a small tmpfs, a ramfs) in a private mount namespace, made without
// privileges in a user namespace where the host allows one, and with the
// plain namespaces of a privileged user otherwise. The run has a process-id
// namespace of its own too, so whatever it starts ends with it.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace ts {

// Set in the run on the own file system: the directory it is mounted on.
constexpr const char *kOwnFsVar = "PBK_OWN_FS";

namespace own_fs_detail {

inline bool write_text(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// In the forked child: the namespaces and the mount. "" or why not.
inline std::string enter(const std::string &dir, const std::string &type, const std::string &options) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) == 0) {
        // The same ids inside: files keep their owner.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::string("cannot map ids in a user namespace: ") + strerror(errno);
    } else {
        std::string user = strerror(errno);
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
            return "neither a user namespace (" + user + ") nor mount and process-id namespaces (" +
                   strerror(errno) + ") may be made here";
    }
    // Nothing mounted here reaches the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + strerror(errno);
    if (mount(type.c_str(), dir.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return "cannot mount a " + type + " (" + options + "): " + strerror(errno);
    return "";
}

}  // namespace own_fs_detail

// Runs test (a full name, "Suite.Name") of this program again with a new
// file system of type (mount options) mounted on dir, which the run finds
// in kOwnFsVar. Its exit status, or -1 with the reason in *why when this
// host allows no such mount.
inline int rerun_on_own_fs(const std::string &test, const std::string &dir, const std::string &type,
                           const std::string &options, const std::vector<std::string> &env,
                           std::string *why) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *why = strerror(errno);
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string err = own_fs_detail::enter(dir, type, options);
        // The run is the first process of the new process-id namespace: when
        // it ends, so does everything it started. It gets a /proc of its own.
        pid_t run = err.empty() ? fork() : -1;
        if (run == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                err = std::string("cannot mount /proc: ") + strerror(errno);
            } else {
                setenv(kOwnFsVar, dir.c_str(), 1);
                for (const std::string &e : env) putenv(strdup(e.c_str()));
                std::string filter = "--gtest_filter=" + test;
                char *argv[] = {const_cast<char *>("own-fs"), &filter[0], nullptr};
                execv("/proc/self/exe", argv);
                err = std::string("cannot run the test again: ") + strerror(errno);
            }
        }
        if (run > 0) {
            close(p[1]);
            int st = 0;
            while (waitpid(run, &st, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        }
        if (run < 0 && err.empty()) err = std::string("cannot fork: ") + strerror(errno);
        ssize_t w = write(p[1], err.data(), err.size());
        (void)w;
        _exit(127);
    }
    if (pid < 0) {
        *why = std::string("cannot fork: ") + strerror(errno);
        close(p[0]);
        close(p[1]);
        return -1;
    }
    close(p[1]);
    char buf[512];
    ssize_t n;
    why->clear();
    while ((n = read(p[0], buf, sizeof buf)) > 0) why->append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!why->empty()) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The running test's full name.
inline std::string current_test() {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(t->test_suite_name()) + "." + t->name();
}

// Expects test to pass when run again on its own file system; skips the
// running test where the host allows no such mount.
inline void expect_passes_on_own_fs(const std::string &test, const std::string &type, const std::string &options,
                                    const std::vector<std::string> &env = {}) {
    TempDir dir;
    std::string why;
    int st = rerun_on_own_fs(test, dir.path, type, options, env, &why);
    if (st < 0) GTEST_SKIP() << "no " << type << " of its own here: " << why;
    EXPECT_EQ(st, 0) << test << " on a " << type << " (" << options << ")";
}

}  // namespace ts
