// CPU time of the video road without clock sync, filesrc -> qtdemux ->
// vpudec -> mm_isink on a 20 s 1080p30 high-profile file (every thread of
// the process counted, the VPU and IPU stand-ins included), against
// single-threaded ffmpeg doing the same work: decode, then a fast-bilinear
// scale to 1280 x 720 BGR24.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adapt/adapt.h"
#include "bench_media.h"

namespace {

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of one single-threaded ffmpeg run of the same work; < 0 on a failure.
double run_ffmpeg(const std::string &file) {
    double before = cpu_seconds(RUSAGE_CHILDREN);
    std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -filter_threads 1 -i '" + file +
                      "' -an -vf scale=1280:720:flags=fast_bilinear,format=bgr24 -f null -";
    if (system(cmd.c_str()) != 0) return -1;
    return cpu_seconds(RUSAGE_CHILDREN) - before;
}

// One run of the road to its end of stream; false on an error.
bool run_road(const std::string &file) {
    GstElement *pipeline = gst_pipeline_new("road");
    GstElement *src = gst_element_factory_make("filesrc", nullptr);
    GstElement *demux = gst_element_factory_make("qtdemux", nullptr);
    GstElement *dec = gst_element_factory_make("vpudec", nullptr);
    GstElement *sink = gst_element_factory_make("mm_isink", nullptr);
    if (!src || !demux || !dec || !sink) return false;
    g_object_set(src, "location", file.c_str(), nullptr);
    // Without QoS reports, which would set a drop level: every frame is drawn.
    g_object_set(sink, "sync", FALSE, "qos", FALSE, "disp_mode", 1, "axis-left", 0, "axis-top", 40,
                 "disp-width", 1280, "disp-height", 720, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, demux, dec, sink, nullptr);
    gst_element_link(src, demux);
    gst_element_link(dec, sink);
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, gpointer d) {
                         GstCaps *caps = gst_pad_query_caps(pad, nullptr);
                         if (g_str_has_prefix(
                                 gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/")) {
                             GstPad *peer = gst_element_get_static_pad(GST_ELEMENT(d), "sink");
                             gst_pad_link(pad, peer);
                             gst_object_unref(peer);
                         }
                         gst_caps_unref(caps);
                     }),
                     dec);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

// Each iteration runs ffmpeg and the road back to back, so both see the
// same machine load; the median of the paired ratios is reported.
void BM_VideoRoadUnsynced(benchmark::State &state) {
    const std::string &file = bench::medium();
    if (file.empty()) return state.SkipWithError("no medium");
    std::vector<double> roads, ffmpegs, ratios;
    for (auto _ : state) {
        double ff = run_ffmpeg(file);
        if (ff <= 0) return state.SkipWithError("ffmpeg failed");
        double before = cpu_seconds(RUSAGE_SELF);
        if (!run_road(file)) return state.SkipWithError("the road failed");
        double road = cpu_seconds(RUSAGE_SELF) - before;
        roads.push_back(road);
        ffmpegs.push_back(ff);
        ratios.push_back(road / ff);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["cpu_s"] = median(roads);
    state.counters["ffmpeg_cpu_s"] = median(ffmpegs);
    state.counters["ratio_to_ffmpeg"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_VideoRoadUnsynced)->Unit(benchmark::kSecond)->Iterations(5);
}  // namespace

int main(int argc, char **argv) {
    // A private platform root for the devices and their memory.
    char dir[] = "/tmp/video-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("TKSE_ROOT", dir, 1);
    if (!pbk_adapt_gst_init(nullptr)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
