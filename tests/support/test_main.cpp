// main of every test program. A process attaches to the platform once and
// keeps its id, root and engine for its life, so each test needs a process
// of its own: ctest runs one test per process; a program run directly with
// more than one test selected runs each selected test in a child process of
// its own (the same program with a filter naming that test), one after the
// other, and sums up.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr const char *kChildVar = "PBK_TEST_ISOLATED";

// Runs this program with args and one more argument; its exit status (128 +
// the signal when killed). With out, its standard output is captured there.
int run_self(const std::vector<std::string> &args, const std::string &extra, std::string *out) {
    int fds[2] = {-1, -1};
    if (out && pipe(fds) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (out) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
        }
        setenv(kChildVar, "1", 1);
        std::vector<std::string> a = args;
        a.push_back(extra);
        std::vector<char *> argv;
        for (auto &s : a) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    if (out) {
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
        close(fds[0]);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Full names of the tests the arguments select, from --gtest_list_tests.
std::vector<std::string> selected(const std::vector<std::string> &args) {
    std::string out;
    std::vector<std::string> names;
    if (run_self(args, "--gtest_list_tests", &out) != 0) return names;
    std::string suite;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        const size_t hash = line.find("  #");
        if (hash != std::string::npos) line.resize(hash);
        if (line.empty()) continue;
        if (line[0] != ' ') {
            suite = line;  // "Suite."
        } else {
            names.push_back(suite + line.substr(line.find_first_not_of(' ')));
        }
    }
    return names;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    if (getenv(kChildVar) || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    const std::vector<std::string> tests = selected(args);
    if (tests.size() <= 1) return RUN_ALL_TESTS();

    std::vector<std::string> failed;
    for (const std::string &t : tests) {
        if (run_self(args, "--gtest_filter=" + t, nullptr) != 0) failed.push_back(t);
    }
    printf("[==========] %zu tests, each in a process of its own\n", tests.size());
    printf("[  PASSED  ] %zu tests.\n", tests.size() - failed.size());
    if (failed.empty()) return 0;
    printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
    for (const std::string &t : failed) printf("[  FAILED  ] %s\n", t.c_str());
    return 1;
}
