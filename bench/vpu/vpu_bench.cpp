// CPU time per 1080p frame: the stand-in (through the client, every thread
// of the process counted) against "ffmpeg -threads 1 ... -f null".
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "vpu_testkit.h"

namespace {

const std::string kFile = std::string(PBK_MEDIA_DIR) + "/v1080_high.mp4";

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const vk::Stream &stream() {
    static vk::Stream st;
    static bool loaded = vk::load_stream(kFile, &st);
    (void)loaded;
    return st;
}

// CPU seconds per frame of one ffmpeg decode; 0 when it fails.
double ffmpeg_run() {
    double before = cpu_seconds(RUSAGE_CHILDREN);
    std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i '" + kFile + "' -an -f null - >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return 0.0;
    return (cpu_seconds(RUSAGE_CHILDREN) - before) / (double)stream().samples.size();
}

void BM_FfmpegSingleThread(benchmark::State &state) {
    for (auto _ : state) {
        double per = ffmpeg_run();
        if (per == 0) state.SkipWithError("ffmpeg failed");
        state.counters["cpu_ms_per_frame"] = 1000 * per;
    }
}

// Each iteration decodes the file once with ffmpeg and once through the
// stand-in, back to back, so that both see the same load on a shared
// machine; the ratio compares the best run of each.
void BM_VpuDecode1080p(benchmark::State &state) {
    const vk::Stream &st = stream();
    if (st.samples.empty()) {
        state.SkipWithError("no media");
        return;
    }
    double best = 1e9, best_ffmpeg = 1e9;
    for (auto _ : state) {
        state.PauseTiming();
        double reference = ffmpeg_run();
        state.ResumeTiming();
        if (reference > 0) best_ffmpeg = std::min(best_ffmpeg, reference);
        double before = cpu_seconds(RUSAGE_SELF);
        vk::Session s;
        vk::RunOptions opt;
        opt.hold = 2;
        vk::Run run = vk::run_stream(s, st, opt);
        best = std::min(best, (cpu_seconds(RUSAGE_SELF) - before) / (double)st.samples.size());
        if (!run.ok) state.SkipWithError("decode failed");
    }
    state.counters["cpu_ms_per_frame"] = 1000 * best;
    if (best_ffmpeg < 1e9) {
        state.counters["ffmpeg_cpu_ms_per_frame"] = 1000 * best_ffmpeg;
        state.counters["ratio_to_ffmpeg"] = best / best_ffmpeg;
    }
}

BENCHMARK(BM_FfmpegSingleThread)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VpuDecode1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
    // A private platform root for the device and its memory.
    char dir[] = "/tmp/vpu-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("TKSE_ROOT", dir, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
