// Fixture of the video sink tests: a private platform root, the framework
// with the stock core elements and test source from their files, and the
// sink's plugin registered in this process; helpers over the device logs.
#pragma once
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "ipu_fixture.h"
#include "isink/isink.h"
#include "testsupport.h"

namespace isinktest {

inline bool register_plugins() {
    static bool ok = [] {
        setenv("GST_REGISTRY_DISABLE", "yes", 1);
        gst_init(nullptr, nullptr);
        for (const char *name : {"libgstcoreelements.so", "libgstvideotestsrc.so"}) {
            GstPlugin *p = gst_plugin_load_file(
                (std::string(PBK_STOCK_PLUGINSDIR) + "/" + name).c_str(), nullptr);
            if (!p) return false;
            gst_object_unref(p);
        }
        return bool(gst_plugin_register_static(
            GST_VERSION_MAJOR, GST_VERSION_MINOR, "isinksoc", "IPU-based video codec",
            mm_gst_isink_plugin_init, "3.0.5", "LGPL", "gst-soc-plugins",
            "SoC GStreamer Multimedia Plugins", "https://soc.example"));
    }();
    return ok;
}

// The words of a log line after its code.
inline std::vector<long> words(const std::string &line) {
    std::istringstream in(line);
    std::string code;
    in >> code;
    std::vector<long> w;
    long v;
    while (in >> v) w.push_back(v);
    return w;
}

// Log lines of a device with the given request code ("0x490055"), as words.
inline std::vector<std::vector<long>> requests(const char *dev, const char *code) {
    std::vector<std::vector<long>> out;
    for (const std::string &l : ipt::log_lines(dev))
        if (l.rfind(std::string(code) + " ", 0) == 0 || l == code) out.push_back(words(l));
    return out;
}

inline size_t count(const char *dev, const char *code) { return requests(dev, code).size(); }

class IsinkTest : public ::testing::Test {
protected:
    // Started before the members of derived fixtures are made.
    IsinkTest() : started(register_plugins()) {}
    void SetUp() override { ASSERT_TRUE(started); }
    ts::TempRoot root;
    bool started;
};

}  // namespace isinktest
