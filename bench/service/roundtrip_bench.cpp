// Command round trip against a real qplay process: send code 13 with two
// result cells, the service carries it out and sets the completion flag.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tkse.h"
#include "engine/pbk.h"
#include "service/service.h"

namespace {

// Starts the service binary as a child process, looks up its id by name and times status commands
// sent to it. The constructor must run before find_service, because it sets the TKSE_ROOT that
// this process and the child share. One message, one flag and two result cells are reused for
// every round trip, and the destructor kills the child before deleting the root.
struct Service {
    std::string root;
    pid_t pid = -1;

    Service() {
        char tmpl[] = "/tmp/tkse-bench-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        root = tmpl;
        setenv("TKSE_ROOT", root.c_str(), 1);
        pid = fork();
        if (pid == 0) {
            int nul = open("/dev/null", O_WRONLY);
            if (nul >= 0) dup2(nul, 1);
            execl(QPLAY_BIN, QPLAY_BIN, (char *)nullptr);
            // Reached only when execl fails; _exit ends the child without running the exit
            // handlers copied from the parent.
            _exit(127);
        }
    }
    ~Service() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Waits for the service's name, then for the engine to answer.
int find_service() {
    TC name[16];
    eucstotcs(name, "qplay", 16);
    for (int i = 0; i < 1000; i++) {
        int32_t data;
        if (tkse_get_nam(name, &data) >= 0) return data;
        tkse_dly_tsk(10);
    }
    return -1;
}

void BM_StatusRoundTrip(benchmark::State &state) {
    // Static, since the library may call this function several times while choosing an iteration
    // count; one child serves all calls.
    static Service service;
    const int pid = find_service();
    if (pid < 0) {
        state.SkipWithError("qplay did not register");
        return;
    }
    auto *cells = static_cast<int32_t *>(Smalloc(8));
    auto *msg = static_cast<PBK_CMD_MSG *>(Smalloc(sizeof(PBK_CMD_MSG)));
    const int flg = tkse_cre_flg(0, 0);
    if (!cells || !msg || flg <= 0) {
        state.SkipWithError("no shared memory or flag");
        return;
    }
    memset(msg, 0, sizeof *msg);
    msg->msg_type = MS_TYPE1;
    msg->msg_size = PBK_CMD_BODY_SIZE;
    msg->cmd_code = pbk_c_GetPlayerStatus;
    // The cells' addresses travel as 32-bit arguments, so they must fit in 32 bits.
    msg->cmd_args[0] = int32_t(reinterpret_cast<uintptr_t>(&cells[0]));
    msg->cmd_args[1] = int32_t(reinterpret_cast<uintptr_t>(&cells[1]));
    msg->flag_id = flg;
    msg->flag_pattern = 1;

    auto once = [&] {
        // Resetting to -1 keeps the previous answer from passing as a new one.
        cells[0] = cells[1] = -1;
        if (tkse_snd_msg(pid, msg, 0) < 0) return false;
        // Clearing the flag on wake makes the next wait depend on the next completion.
        if (tkse_wai_flg(flg, 1, TKSE_WAI_OR | TKSE_WAI_CLR, 5000, nullptr) < 0) return false;
        return cells[0] == PBK_STATUS_STOPPED;
    };
    // The first command waits until the engine has started.
    if (!once()) {
        state.SkipWithError("no answer from qplay");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!once()) {
            state.SkipWithError("round trip failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                         .count());
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        // With 200 sorted samples the median is us[100] and the 99th percentile us[198].
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    tkse_del_flg(flg);
    Sfree(msg);
    Sfree(cells);
}
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
