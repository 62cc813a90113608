// One 1920 x 1088 frame (crop 1920 x 1080) into a 1280 x 720 window of a
// 1280 x 800 "BGR3" frame buffer through IPU_ROT_IC_TASK, per input format
// and rotation code (turned codes fill a 720 x 720 window).
//
// Baseline: libswscale alone on the same frames, straight into the same
// window with the stand-in's flags and coefficients, run next to each
// format's upright task. At the end: paired ratios (task over baseline),
// each format's median and the median and range of all pairs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/device.h"
#include "platform/ipudev.h"

namespace {

// Fills a mapped input buffer with a byte pattern, describes one conversion as an ipu_task and
// times only the ioctl that runs it. Args pairs each index into this table with four rotation
// codes, which BM_Task reads back through state.range. main settles TKSE_ROOT before any benchmark
// opens a device.
const uint32_t kFormats[] = {IPU_PIX_NV12, IPU_PIX_I420, IPU_PIX_YUYV, IPU_PIX_422P, IPU_PIX_RGBP, IPU_PIX_RGB4};

size_t frame_bytes(uint32_t fmt, size_t w, size_t h) {
    switch (fmt) {
    case IPU_PIX_NV12: case IPU_PIX_I420: return w * h * 3 / 2;
    case IPU_PIX_RGB4: return w * h * 4;
    // Two bytes a pixel, so 4,177,920 for 1920 x 1088.
    default: return w * h * 2;
    }
}

std::string name(uint32_t fmt) { return std::string(reinterpret_cast<const char *>(&fmt), 4); }

AVPixelFormat av_format(uint32_t fmt) {
    switch (fmt) {
    case IPU_PIX_NV12: return AV_PIX_FMT_NV12;
    case IPU_PIX_I420: return AV_PIX_FMT_YUV420P;
    case IPU_PIX_YUYV: return AV_PIX_FMT_YUYV422;
    case IPU_PIX_422P: return AV_PIX_FMT_YUV422P;
    case IPU_PIX_RGBP: return AV_PIX_FMT_RGB565LE;
    default: return AV_PIX_FMT_BGR0;  // RGB4
    }
}

// The planes of a 1920 x 1088 frame at addr.
void planes(uint32_t fmt, uint32_t addr, const uint8_t *p[4], int stride[4]) {
    const uint8_t *base = reinterpret_cast<const uint8_t *>(uintptr_t(addr));
    const size_t luma = 1920 * 1088;
    switch (fmt) {
    case IPU_PIX_NV12:
        p[0] = base, p[1] = base + luma, stride[0] = stride[1] = 1920;
        break;
    case IPU_PIX_I420:
        p[0] = base, p[1] = base + luma, p[2] = base + luma * 5 / 4;
        stride[0] = 1920, stride[1] = stride[2] = 960;
        break;
    case IPU_PIX_422P:
        p[0] = base, p[1] = base + luma, p[2] = base + luma * 3 / 2;
        stride[0] = 1920, stride[1] = stride[2] = 960;
        break;
    default:
        p[0] = base, stride[0] = int(1920 * (frame_bytes(fmt, 1920, 1088) / luma));
        break;
    }
}

// One input frame in IPU memory and the frame buffer: the task, and the
// baseline's libswscale context on the same frames.
struct Job {
    int ipu = -1, fb = -1;
    uint32_t in = 0, out = 0;
    ipu_task t;
    SwsContext *ctx = nullptr;
    const uint8_t *src[4] = {};
    int sstride[4] = {};
    uint8_t *dst[4] = {};
    int dstride[4] = {1280 * 3};

    Job(uint32_t fmt, int rot) {
        ipu = dev_open("/dev/soc_ipua", O_RDWR), fb = dev_open("/dev/fbb", O_RDWR);
        uint32_t size = uint32_t(frame_bytes(fmt, 1920, 1088));
        if (ipu < 0 || fb < 0 || dev_ioctl(fb, FB_GET_MEM_ADDR, &out) < 0 || dev_ioctl(ipu, IPU_MEM_ALLOC, &size) < 0 ||
            dev_ioctl(ipu, IPU_MEM_MAP, &size) < 0)
            return;
        in = size;
        uint8_t *p = reinterpret_cast<uint8_t *>(uintptr_t(in));
        for (size_t i = 0; i < frame_bytes(fmt, 1920, 1088); i++) p[i] = uint8_t(i * 7 + (i >> 11));
        memset(&t, 0, sizeof t);
        t.input = {1920, 1088, fmt, {0, 0, 1920, 1080}, in};
        t.output.width = 1280, t.output.height = 800, t.output.format = IPU_PIX_BGR3;
        t.output.rotate = uint8_t(rot);
        t.output.crop = rot & 4 ? ipu_crop{280, 40, 720, 720} : ipu_crop{0, 40, 1280, 720};
        t.output.paddr = out;
        t.priority = 1, t.timeout = 100;
        ctx = sws_getContext(1920, 1080, av_format(fmt), 1280, 720, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr,
                             nullptr, nullptr);
        if (ctx) {
            const int *bt601 = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(ctx, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);
        }
        planes(fmt, in, src, sstride);
        dst[0] = reinterpret_cast<uint8_t *>(uintptr_t(out)) + 40 * 1280 * 3;
        // First touch of the pages, and the stand-in's context.
        task();
        baseline();
    }
    ~Job() {
        sws_freeContext(ctx);
        if (in) dev_ioctl(ipu, IPU_MEM_FREE, &in);
        if (ipu >= 0) dev_close(ipu);
        if (fb >= 0) dev_close(fb);
    }
    bool ok() const { return in && ctx; }
    bool task() { return dev_ioctl(ipu, IPU_ROT_IC_TASK, &t) == 0; }
    void baseline() { sws_scale(ctx, src, sstride, 0, 1080, dst, dstride); }
};

void BM_Task(benchmark::State &state, uint32_t fmt, int rot) {
    Job j(fmt, rot);
    if (!j.ok()) {
        state.SkipWithError("devices unavailable");
        return;
    }
    for (auto _ : state)
        if (!j.task()) state.SkipWithError("task refused");
    state.SetLabel(name(fmt) + " rot " + std::to_string(rot));
}

void BM_Swscale(benchmark::State &state, uint32_t fmt) {
    Job j(fmt, 0);
    if (!j.ok()) {
        state.SkipWithError("devices or libswscale unavailable");
        return;
    }
    for (auto _ : state) j.baseline();
    state.SetLabel(name(fmt) + " swscale");
}

// Paired ratios: rounds of a few upright tasks and as many baseline
// conversions, in turn and in alternating order, so that both sides of a
// pair see the same load. Prints each format's median ratio, and the median
// and range of all pairs.
void pair_ratios(int rounds, int per_round) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> all;
    for (uint32_t fmt : kFormats) {
        Job j(fmt, 0);
        if (!j.ok()) continue;
        std::vector<double> ratios;
        for (int r = 0; r < rounds; r++) {
            double took[2];
            for (int k = 0; k < 2; k++) {
                bool task_side = (k == 0) == (r % 2 == 0);
                auto t0 = Clock::now();
                for (int i = 0; i < per_round; i++) task_side ? (void)j.task() : j.baseline();
                took[task_side ? 0 : 1] = std::chrono::duration<double>(Clock::now() - t0).count();
            }
            ratios.push_back(took[0] / took[1]);
        }
        all.insert(all.end(), ratios.begin(), ratios.end());
        std::sort(ratios.begin(), ratios.end());
        printf("%s task / swscale: median %.3f (range %.3f to %.3f)\n", name(fmt).c_str(), ratios[ratios.size() / 2],
               ratios.front(), ratios.back());
    }
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    printf("all pairs: median %.3f (range %.3f to %.3f, %zu pairs)\n", all[all.size() / 2], all.front(), all.back(),
           all.size());
}

void register_all() {
    auto setup = [](benchmark::internal::Benchmark *b) {
        b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
    };
    for (uint32_t fmt : kFormats) {
        setup(benchmark::RegisterBenchmark(("BM_Swscale/" + name(fmt)).c_str(), BM_Swscale, fmt));
        setup(benchmark::RegisterBenchmark(("BM_Task/" + name(fmt) + "/0").c_str(), BM_Task, fmt, 0));
    }
    for (uint32_t fmt : kFormats)
        for (int rot : {3, 4, 7})
            setup(benchmark::RegisterBenchmark(("BM_Task/" + name(fmt) + "/" + std::to_string(rot)).c_str(), BM_Task,
                                               fmt, rot));
}

}  // namespace

int main(int argc, char **argv) {
    // A private platform root unless one is given.
    std::string root;
    if (!getenv("TKSE_ROOT")) {
        char tmpl[] = "/tmp/ipu-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        root = tmpl;
        setenv("TKSE_ROOT", tmpl, 1);
    }
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    pair_ratios(31, 5);
    benchmark::Shutdown();
    if (!root.empty()) std::filesystem::remove_all(root);
    return 0;
}
