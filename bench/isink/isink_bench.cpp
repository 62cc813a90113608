// The render step of "mm_isink" per 1080p frame (a pool buffer in, one IPU
// task out) beside the IPU conversion of the same task made directly, in
// the same run: NV12 1920 x 1088 (crop 1920 x 1080) into a 1280 x 720
// window of frame buffer 1. "added_pct" is what the render step adds to the
// conversion; "RenderStepNoTask" is the sink's side alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gst/base/gstbasesink.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "isink/isink.h"
#include "platform/device.h"
#include "platform/ipudev.h"

namespace {

const char *const kCaps =
    "video/x-raw, format=(string)NV12, width=(int)1920, height=(int)1088, crop-bottom=(int)8, "
    "num-buffers-required=(int)4";
const guint kFrame = 1920 * 1088 * 3 / 2;

PBK_DISPLAY_SETTING g_area = {{0, 40, 1280, 720}, 0, 0};

struct SinkRig {
    GstElement *sink = nullptr;
    GstBufferPool *pool = nullptr;
    GstBuffer *frame = nullptr;
    bool ok = false;

    explicit SinkRig(int window_width) {
        sink = gst_element_factory_make("mm_isink", nullptr);
        if (!sink) return;
        gst_object_ref_sink(sink);
        GstBaseSinkClass *k = GST_BASE_SINK_GET_CLASS(sink);
        GstCaps *caps = gst_caps_from_string(kCaps);
        k->set_caps(GST_BASE_SINK(sink), caps);
        GstQuery *q = gst_query_new_allocation(caps, TRUE);
        if (k->propose_allocation(GST_BASE_SINK(sink), q) && gst_query_get_n_allocation_pools(q))
            gst_query_parse_nth_allocation_pool(q, 0, &pool, nullptr, nullptr, nullptr);
        gst_query_unref(q);
        if (pool) {
            GstStructure *config = gst_buffer_pool_get_config(pool);
            gst_buffer_pool_config_set_params(config, caps, kFrame, 0, 0);
            ok = gst_buffer_pool_set_config(pool, config) && gst_buffer_pool_set_active(pool, TRUE) &&
                 gst_buffer_pool_acquire_buffer(pool, &frame, nullptr) == GST_FLOW_OK;
        }
        gst_caps_unref(caps);
        if (ok) {
            GstMapInfo map;
            gst_buffer_map(frame, &map, GST_MAP_WRITE);
            for (gsize i = 0; i < map.size; i++) map.data[i] = guint8(i * 7 + (i >> 11));
            gst_buffer_unmap(frame, &map);
        }
        g_rect = &g_area;
        g_object_set(sink, "axis-left", 0, "axis-top", 40, "disp-width", window_width,
                     "disp-height", 720, "rotation", 0, "disp_mode", 1, nullptr);
        if (ok) render();  // the first frame also sets up the alpha window
    }
    ~SinkRig() {
        if (frame) gst_buffer_unref(frame);
        if (sink) {
            g_object_set(sink, "disp_mode", 0, nullptr);
            gst_element_set_state(sink, GST_STATE_NULL);
            gst_object_unref(sink);
        }
        if (pool) {
            gst_buffer_pool_set_active(pool, FALSE);
            gst_object_unref(pool);
        }
    }
    GstFlowReturn render() { return GST_BASE_SINK_GET_CLASS(sink)->render(GST_BASE_SINK(sink), frame); }
};

// The sink's side alone: a window too small for a task.
void BM_RenderStepNoTask(benchmark::State &state) {
    SinkRig rig(63);
    if (!rig.ok) {
        state.SkipWithError("sink unavailable");
        return;
    }
    for (auto _ : state)
        if (rig.render() != GST_FLOW_OK) state.SkipWithError("render failed");
}

// Per iteration, the task made directly on the pool buffer and then the
// render step with the same buffer, timed apart: interleaving keeps both
// under the same machine load.
void BM_RenderStepVsConversion(benchmark::State &state) {
    SinkRig rig(1280);
    int ipu = dev_open("/dev/soc_ipua", O_RDWR), fb = dev_open("/dev/fbb", O_RDWR);
    uint32_t out = 0;
    if (!rig.ok || ipu < 0 || fb < 0 || dev_ioctl(fb, FB_GET_MEM_ADDR, &out) < 0) {
        state.SkipWithError("devices unavailable");
        return;
    }
    ipu_task t;
    memset(&t, 0, sizeof t);
    t.input = {1920, 1088, IPU_PIX_NV12, {0, 0, 1920, 1080},
               gst_buffer_get_buf_meta(rig.frame)->physical_address};
    t.output.width = 1280, t.output.height = 800, t.output.format = IPU_PIX_BGR3;
    t.output.crop = {0, 40, 1280, 720};
    t.output.paddr = out;
    t.priority = 1, t.timeout = 100;
    double conversion = 0, render = 0;
    for (auto _ : state) {
        const gint64 t0 = g_get_monotonic_time();
        if (dev_ioctl(ipu, IPU_ROT_IC_TASK, &t) != 0) state.SkipWithError("task refused");
        const gint64 t1 = g_get_monotonic_time();
        if (rig.render() != GST_FLOW_OK) state.SkipWithError("render failed");
        const gint64 t2 = g_get_monotonic_time();
        conversion += double(t1 - t0);
        render += double(t2 - t1);
    }
    const double n = double(state.iterations());
    state.counters["conversion_ms"] = conversion / n / 1000;
    state.counters["render_step_ms"] = render / n / 1000;
    state.counters["added_pct"] = conversion > 0 ? (render - conversion) / conversion * 100 : 0;
    dev_close(ipu);
    dev_close(fb);
}

BENCHMARK(BM_RenderStepVsConversion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RenderStepNoTask)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    std::string root;
    if (!getenv("TKSE_ROOT")) {
        char tmpl[] = "/tmp/isink-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        root = tmpl;
        setenv("TKSE_ROOT", tmpl, 1);
    }
    setenv("GST_REGISTRY_DISABLE", "yes", 1);
    gst_init(nullptr, nullptr);
    if (!gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "isinksoc",
                                    "IPU-based video codec", mm_gst_isink_plugin_init, "3.0.5",
                                    "LGPL", "gst-soc-plugins", "SoC GStreamer Multimedia Plugins",
                                    "https://soc.example"))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!root.empty()) std::filesystem::remove_all(root);
    return 0;
}
