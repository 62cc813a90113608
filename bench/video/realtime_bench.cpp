// Real-time playback of a 20 s 1080p30 ".mp4" through qplay (command 18, to
// its end) against gst-launch-1.0 playbin doing the same decode, scale and
// conversion to the 1280 x 720 window on the same sound card: CPU time and
// peak memory of each process. Also command 18 to the first picture in the
// frame buffer, and a play-at to its picture on the screen.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_media.h"
#include "engine/pbk.h"
#include "platform/device.h"
#include "platform/tkse.h"
#include "service/service.h"
#include "testsupport.h"
#include "vcard.h"
#include "video_support.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Usage {
    double cpu_s = 0, peak_mb = 0;
};

// A child process whose resource use is read when it is reaped.
struct Proc {
    pid_t pid = -1;
    Proc(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
        pid = fork();
        if (pid == 0) {
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0), dup2(nul, 1), dup2(nul, 2);
            for (auto &e : env) putenv(strdup(e.c_str()));
            std::vector<char *> a;
            for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
    }
    // Waits for the end (kill first when asked); the process's whole use.
    Usage reap(bool kill_first, int *status = nullptr) {
        if (pid <= 0) return {};
        if (kill_first) kill(pid, SIGKILL);
        int st = 0;
        rusage ru{};
        wait4(pid, &st, 0, &ru);
        pid = -1;
        if (status) *status = st;
        return {double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
                ru.ru_maxrss / 1024.0};
    }
    ~Proc() {
        if (pid > 0) reap(true);
    }
};

// Commands to the service from this process, with a completion flag.
struct Commander {
    PBK_CMD_MSG *msg = static_cast<PBK_CMD_MSG *>(Smalloc(sizeof(PBK_CMD_MSG)));
    int32_t *cells = static_cast<int32_t *>(Smalloc(2 * sizeof(int32_t)));
    int flag = tkse_cre_flg(0, 0);
    ~Commander() {
        tkse_del_flg(flag);
        Sfree(msg);
        Sfree(cells);
    }
    static int service_pid() {
        TC name[8];
        eucstotcs(name, "qplay", 8);
        int32_t pid = 0;
        return tkse_get_nam(name, &pid) < 0 ? -1 : pid;
    }
    bool send(int code, std::vector<int32_t> args = {}, const std::string &path = "",
              int wait_ms = 30000) {
        int pid = service_pid();
        if (pid < 0 || !msg || !cells || flag <= 0) return false;
        memset(msg, 0, sizeof *msg);
        msg->msg_type = MS_TYPE1;
        msg->msg_size = PBK_CMD_BODY_SIZE;
        msg->cmd_code = code;
        for (size_t i = 0; i < args.size() && i < 6; i++) msg->cmd_args[i] = args[i];
        snprintf(msg->cmd_path, sizeof msg->cmd_path, "%s", path.c_str());
        msg->flag_id = flag;
        msg->flag_pattern = 1;
        return tkse_snd_msg(pid, msg, 0) >= 0 &&
               tkse_wai_flg(flag, 1, TKSE_WAI_OR | TKSE_WAI_CLR, wait_ms, nullptr) == 0;
    }
    int status() {
        cells[0] = -1;
        int32_t a0 = int32_t(reinterpret_cast<uintptr_t>(&cells[0]));
        int32_t a1 = int32_t(reinterpret_cast<uintptr_t>(&cells[1]));
        return send(pbk_c_GetPlayerStatus, {a0, a1}, "", 2000) ? cells[0] : -1;
    }
};

struct Bench {
    ts::TempDir dir;
    vc::Card card = vc::make_card(dir.path);
    Usage qplay, playbin;
    double first_picture_ms = -1;
};
Bench *g_bench;

// Starts qplay and waits until it answers.
bool start_qplay(Proc **out, Commander &c) {
    *out = new Proc({QPLAY_BIN}, g_bench->card.env());
    for (int i = 0; i < 500; i++) {
        if (Commander::service_pid() >= 0 && c.status() >= 0) return true;
        usleep(20 * 1000);
    }
    return false;
}

bool ipu_task_logged() {
    char path[512];
    if (!dev_log_path("soc_ipua", path, sizeof path)) return false;
    return ts::read_file(path).find("0x490055 ") != std::string::npos;
}

// Command 18 in the default area: ms from sending it to the first IPU task
// that drew into the frame buffer.
double play_to_first_picture(Commander &c, const std::string &file, benchmark::State &state) {
    char log[512];
    if (dev_log_path("soc_ipua", log, sizeof log)) unlink(log);
    auto t0 = Clock::now();
    if (!c.send(pbk_c_SetupAndPlay, {0, 0, 1280, 800, 0, 0}, file))
        state.SkipWithError("command 18 failed");
    while (!ipu_task_logged() && ms_since(t0) < 10000) usleep(500);
    return ms_since(t0);
}

void BM_QplayRealTime(benchmark::State &state) {
    const std::string &file = bench::medium();
    if (file.empty()) return state.SkipWithError("no medium");
    for (auto _ : state) {
        Commander c;
        Proc *p = nullptr;
        if (!start_qplay(&p, c)) return state.SkipWithError("qplay did not come up");
        auto t0 = Clock::now();
        g_bench->first_picture_ms = play_to_first_picture(c, file, state);
        while (c.status() != PBK_STATUS_STOPPED && ms_since(t0) < 60000) usleep(250 * 1000);
        g_bench->qplay = p->reap(true);
        delete p;
    }
    state.counters["cpu_s"] = g_bench->qplay.cpu_s;
    state.counters["peak_mb"] = g_bench->qplay.peak_mb;
    state.counters["first_picture_ms"] = g_bench->first_picture_ms;
}

void BM_PlaybinRealTime(benchmark::State &state) {
    const std::string &file = bench::medium();
    if (file.empty()) return state.SkipWithError("no medium");
    for (auto _ : state) {
        Proc p({"gst-launch-1.0", "-q", "playbin", "uri=file://" + file,
                "video-sink=videoscale ! video/x-raw,width=1280,height=720 ! videoconvert ! "
                "video/x-raw,format=BGR ! fakesink sync=true",
                "audio-sink=alsasink device=vcard"},
               g_bench->card.env());
        int st = 0;
        g_bench->playbin = p.reap(false, &st);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("playbin failed");
    }
    const Usage &q = g_bench->qplay, &b = g_bench->playbin;
    state.counters["cpu_s"] = b.cpu_s;
    state.counters["peak_mb"] = b.peak_mb;
    if (b.cpu_s > 0 && q.cpu_s > 0) {
        state.counters["qplay_cpu_ratio"] = q.cpu_s / b.cpu_s;
        state.counters["qplay_peak_ratio"] = q.peak_mb / b.peak_mb;
    }
}

// Seek-to (pause, then play from) a whole second: from the command's answer
// to that second's picture in the window (0, 40, 1280, 720).
void BM_QplaySeekToPicture(benchmark::State &state) {
    const std::string &file = bench::medium();
    if (file.empty()) return state.SkipWithError("no medium");
    std::vector<double> ms;
    for (auto _ : state) {
        Commander c;
        Proc *p = nullptr;
        if (!start_qplay(&p, c)) return state.SkipWithError("qplay did not come up");
        c.send(pbk_c_SetupAndPlay, {0, 0, 1280, 800, 0, 0}, file);
        usleep(1000 * 1000);
        for (int target : {10, 4, 15, 7, 12}) {
            if (!c.send(pbk_c_SeekTo, {target})) {
                state.SkipWithError("seek-to failed");
                break;
            }
            auto t0 = Clock::now();
            int n = -1;
            while (ms_since(t0) < 2000) {
                n = vt::shown_frame({0, 40, 1280, 720}, 1920, 1080);
                if (n >= target * 30 && n < target * 30 + 15) break;
                usleep(500);
            }
            ms.push_back(ms_since(t0));
            usleep(500 * 1000);
        }
        p->reap(true);
        delete p;
    }
    if (ms.empty()) return;
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    state.counters["mean_ms"] = sum / double(ms.size());
}

// Command 18 to the first picture in the frame buffer, over several fresh
// service processes (the first play of a file carries the build and preroll).
void BM_QplayFirstPicture(benchmark::State &state) {
    const std::string &file = bench::medium();
    if (file.empty()) return state.SkipWithError("no medium");
    std::vector<double> ms;
    for (auto _ : state) {
        for (int run = 0; run < 5; run++) {
            Commander c;
            Proc *p = nullptr;
            if (!start_qplay(&p, c)) return state.SkipWithError("qplay did not come up");
            ms.push_back(play_to_first_picture(c, file, state));
            p->reap(true);
            delete p;
        }
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["min_ms"] = ms.front();
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}

BENCHMARK(BM_QplayRealTime)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlaybinRealTime)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_QplaySeekToPicture)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_QplayFirstPicture)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    ts::TempRoot root;  // a private platform root for qplay and this process
    Bench bench;
    g_bench = &bench;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
