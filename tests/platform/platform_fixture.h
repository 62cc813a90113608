// Shared by the platform tests: a fresh root per test and the peer process.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "own_fs.h"
#include "testsupport.h"

constexpr uintptr_t kAsanShadow = 0x7fff8000;

inline uint32_t fnv1a(const void *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ ((const uint8_t *)p)[i]) * 16777619u;
    return h;
}

class PlatformTest : public ::testing::Test {
protected:
    ts::TempRoot root;

    // Run on a file system of its own (ts::rerun_on_own_fs), the root lies there.
    PlatformTest() {
        if (const char *fs = getenv(ts::kOwnFsVar)) setenv("TKSE_ROOT", (std::string(fs) + "/root").c_str(), 1);
    }

    // Command line of tkse_peer (spawn it in place: ts::Child must not be copied).
    static std::vector<std::string> peer_argv(const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv = {ts::bin("tkse_peer")};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Waits until the peer has registered its name.
    static bool ready(const ts::Child &c) { return c.wait_output("ready pid=", 5000); }
};
