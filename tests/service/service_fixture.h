// A real qplay process under a private platform root, driven through pbkctl.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tkse.h"
#include "service/service.h"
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

// A command message in shared memory, built here rather than by pbkctl.
inline PBK_CMD_MSG *new_msg(int code) {
    auto *m = static_cast<PBK_CMD_MSG *>(Smalloc(sizeof(PBK_CMD_MSG)));
    if (!m) return nullptr;
    memset(m, 0, sizeof *m);
    m->msg_type = MS_TYPE1;
    m->msg_size = PBK_CMD_BODY_SIZE;
    m->cmd_code = code;
    return m;
}

// Process id registered under "qplay", or a negative result.
inline int service_pid() {
    TC name[8];
    eucstotcs(name, "qplay", 8);
    int32_t pid = 0;
    int r = tkse_get_nam(name, &pid);
    return r < 0 ? r : pid;
}

// Sends m to the service with a flag of its own and waits for completion.
inline bool send_raw(PBK_CMD_MSG *m, int wait_ms = 5000) {
    const int pid = service_pid();
    if (pid < 0) return false;
    const int flg = tkse_cre_flg(0, 0);
    m->flag_id = flg;
    m->flag_pattern = 4;
    bool done = tkse_snd_msg(pid, m, 0) >= 0 &&
                tkse_wai_flg(flg, 4, TKSE_WAI_OR, wait_ms, nullptr) == 0;
    tkse_del_flg(flg);
    return done;
}

// A pbkctl listener under process id 2 for count messages, once its id is
// bound (the child is still checked by the caller).
inline std::unique_ptr<ts::Child> listen_as_2(int count, int timeout_ms) {
    std::unique_ptr<ts::Child> l(new ts::Child(
        ts::spawn({ts::bin("pbkctl"), "listen", "--as", "2", "--count", std::to_string(count),
                   "--timeout", std::to_string(timeout_ms)})));
    EXPECT_TRUE(ts::wait_pid_bound(2, 10000)) << l->output();
    return l;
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
    // A service still running is ended as an init system ends it: it must
    // exit 0 (in the sanitizer build, also with no leak found).
    void TearDown() override {
        if (!alive()) return;
        const int status = child->terminate(30000);
        EXPECT_EQ(status, 0) << "qplay on SIGTERM:\n" << child->output();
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
