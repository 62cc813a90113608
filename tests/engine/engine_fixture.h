// Fixture for engine tests with a real pipeline: a private platform root,
// the engine started with a recording callback, stand-in elements.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine/pbk.h"
#include "pbk_player.h"
#include "standins.h"
#include "testsupport.h"

namespace enginetest {

// Collects the engine's event codes under a lock, so a test can wait for them whichever thread the
// callback runs on.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> got;
    void push(int e) {
        std::lock_guard<std::mutex> l(mu);
        got.push_back(e);
        cv.notify_all();
    }
    // Waits until n events arrived; returns the events so far.
    std::vector<int> wait(size_t n, int ms) {
        std::unique_lock<std::mutex> l(mu);
        // The predicate also counts events that came before the wait. A timeout is no failure: the
        // caller just gets fewer than n, so wait(1, 10) returning an empty list shows that nothing
        // was reported.
        cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
        return got;
    }
};
// The engine's callback receives only the event code and no user pointer, so the list has to be
// global.
inline Events g_events;
inline void on_event(int e) { g_events.push(e); }

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override { start(standin::ALL); }
    void start(unsigned elements) {
        ASSERT_EQ(_PBK_Init(on_event), PBK_OK);
        standin::register_elements(elements);
    }
    static int status() {
        // Start values that show up in the test's message if the call leaves its outputs alone.
        uint8_t s = 0xff;
        int mask = -1;
        PBK_GetPlayerStatus(&s, &mask);
        return s;
    }
    static int mask() {
        uint8_t s = 0xff;
        int m = -1;
        PBK_GetPlayerStatus(&s, &m);
        return m;
    }
    static GstState pipeline_state() {
        GstElement *p = g_pbk_player.gst_obj.pipeline;
        if (!p) return GST_STATE_VOID_PENDING;
        GstState cur = GST_STATE_VOID_PENDING;
        // Blocks for up to 5 s while a state change is pending; after a timeout cur is the state
        // held at that moment.
        gst_element_get_state(p, &cur, nullptr, 5 * GST_SECOND);
        return cur;
    }
    static int position_s() {
        int s = -1;
        EXPECT_EQ(PBK_GetCurrentPlayTime(&s), PBK_OK);
        return s;
    }
    static void set_file(const char *name) {
        ASSERT_EQ(PBK_SetVideoFile(ts::media(name).c_str()), PBK_OK) << name;
    }
    static void sleep_ms(int ms) { g_usleep(static_cast<gulong>(ms) * 1000); }
    ts::TempRoot root;
};

}  // namespace enginetest
