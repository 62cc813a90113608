// One 1920 x 1088 frame (crop 1920 x 1080) into a 1280 x 720 window of a
// 1280 x 800 "BGR3" frame buffer through IPU_ROT_IC_TASK, per input format
// and rotation code (turned codes fill a 720 x 720 window).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/ipudev.h"
#include "platform/device.h"

namespace {

const uint32_t kFormats[] = {IPU_PIX_NV12, IPU_PIX_I420, IPU_PIX_YUYV, IPU_PIX_422P, IPU_PIX_RGBP, IPU_PIX_RGB4};

size_t frame_bytes(uint32_t fmt, size_t w, size_t h) {
    switch (fmt) {
    case IPU_PIX_NV12: case IPU_PIX_I420: return w * h * 3 / 2;
    case IPU_PIX_RGB4: return w * h * 4;
    default: return w * h * 2;
    }
}

void BM_Task(benchmark::State &state) {
    uint32_t fmt = kFormats[state.range(0)];
    int rot = int(state.range(1));
    int ipu = dev_open("/dev/soc_ipua", O_RDWR), fb = dev_open("/dev/fbb", O_RDWR);
    uint32_t out = 0, in = uint32_t(frame_bytes(fmt, 1920, 1088));
    if (ipu < 0 || fb < 0 || dev_ioctl(fb, FB_GET_MEM_ADDR, &out) < 0 ||
        dev_ioctl(ipu, IPU_MEM_ALLOC, &in) < 0 || dev_ioctl(ipu, IPU_MEM_MAP, &in) < 0) {
        state.SkipWithError("devices unavailable");
        return;
    }
    uint8_t *p = reinterpret_cast<uint8_t *>(uintptr_t(in));
    for (size_t i = 0; i < frame_bytes(fmt, 1920, 1088); i++) p[i] = uint8_t(i * 7 + (i >> 11));
    ipu_task t;
    memset(&t, 0, sizeof t);
    t.input = {1920, 1088, fmt, {0, 0, 1920, 1080}, in};
    t.output.width = 1280, t.output.height = 800, t.output.format = IPU_PIX_BGR3;
    t.output.rotate = uint8_t(rot);
    t.output.crop = rot & 4 ? ipu_crop{280, 40, 720, 720} : ipu_crop{0, 40, 1280, 720};
    t.output.paddr = out;
    t.priority = 1, t.timeout = 100;
    for (auto _ : state)
        if (dev_ioctl(ipu, IPU_ROT_IC_TASK, &t) != 0) state.SkipWithError("task refused");
    std::string label(reinterpret_cast<const char *>(&fmt), 4);
    state.SetLabel(label + " rot " + std::to_string(rot));
    dev_ioctl(ipu, IPU_MEM_FREE, &in);
    dev_close(ipu);
    dev_close(fb);
}

void Args(benchmark::internal::Benchmark *b) {
    for (int f = 0; f < int(sizeof kFormats / sizeof *kFormats); f++)
        for (int rot : {0, 3, 4, 7}) b->Args({f, rot});
}
BENCHMARK(BM_Task)->Apply(Args)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!root.empty()) std::filesystem::remove_all(root);
    return 0;
}
