// A real qplay process under a private platform root, driven through pbkctl.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace svc {

struct Ctl {
    int status;
    std::string out;
    std::string err;
};

// Runs pbkctl with the given arguments under the current TKSE_ROOT.
inline Ctl pbkctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{ts::bin("pbkctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    Ctl c;
    c.status = ts::run(argv, &c.out, &c.err);
    return c;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class Service : public testing::Test {
protected:
    // Starts qplay (optionally under another platform id or program name)
    // and waits until it answers a status query.
    void start(const std::vector<std::string> &env = {}, const std::string &prog = "") {
        std::string path = ts::bin("qplay");
        if (!prog.empty()) {
            path = dir.path + "/" + prog;
            ASSERT_EQ(symlink(ts::bin("qplay").c_str(), path.c_str()), 0);
        }
        // Constructed in place: a Child's destructor kills its process.
        child.reset(new ts::Child(ts::spawn({path}, env)));
        name = prog.empty() ? "qplay" : prog;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (pbkctl({"--to", name, "--timeout", "1000", "13", "@", "@"}).status == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "qplay did not come up (exit " << child->wait(0) << "):\n" << child->output();
    }

    Ctl cmd(std::vector<std::string> args) {
        args.insert(args.begin(), {"--to", name});
        return pbkctl(args);
    }
    std::string ok(const std::vector<std::string> &args) {
        Ctl c = cmd(args);
        EXPECT_EQ(c.status, 0) << c.err;
        return trim(c.out);
    }
    bool alive() { return child && child->pid > 0 && child->wait(0) == -1; }
    std::string output() const { return child ? child->output() : ""; }
    bool wait_output(const std::string &text, int ms) const {
        return child && child->wait_output(text, ms);
    }

    ts::TempRoot root;
    ts::TempDir dir;
    std::unique_ptr<ts::Child> child;
    std::string name = "qplay";
};

}  // namespace svc
