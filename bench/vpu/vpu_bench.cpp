// CPU time per 1080p frame: the stand-in (through the client, every thread
// of the process counted) against "ffmpeg -threads 1 ... -f null".
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// CPU seconds per frame of one ffmpeg decode, measured once.
double ffmpeg_per_frame() {
    static double per = [] {
        double before = cpu_seconds(RUSAGE_CHILDREN);
        std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i '" + kFile + "' -an -f null - >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return 0.0;
        return (cpu_seconds(RUSAGE_CHILDREN) - before) / (double)stream().samples.size();
    }();
    return per;
}

void BM_FfmpegSingleThread(benchmark::State &state) {
    for (auto _ : state) {
        double before = cpu_seconds(RUSAGE_CHILDREN);
        std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i '" + kFile + "' -an -f null - >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        state.counters["cpu_ms_per_frame"] =
            1000 * (cpu_seconds(RUSAGE_CHILDREN) - before) / (double)stream().samples.size();
    }
}

void BM_VpuDecode1080p(benchmark::State &state) {
    const vk::Stream &st = stream();
    if (st.samples.empty()) {
        state.SkipWithError("no media");
        return;
    }
    double reference = ffmpeg_per_frame();
    double cpu = 0;
    size_t frames = 0;
    for (auto _ : state) {
        double before = cpu_seconds(RUSAGE_SELF);
        vk::Session s;
        vk::RunOptions opt;
        opt.hold = 2;
        vk::Run run = vk::run_stream(s, st, opt);
        cpu += cpu_seconds(RUSAGE_SELF) - before;
        frames += st.samples.size();
        if (!run.ok) state.SkipWithError("decode failed");
    }
    double per = cpu / (double)frames;
    state.counters["cpu_ms_per_frame"] = 1000 * per;
    state.counters["ffmpeg_cpu_ms_per_frame"] = 1000 * reference;
    if (reference > 0) state.counters["ratio_to_ffmpeg"] = per / reference;
}

BENCHMARK(BM_FfmpegSingleThread)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VpuDecode1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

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
