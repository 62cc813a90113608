// The system's queue: default limits and the leaky wait, over a real queue
// between a test source pad and a test sink pad that holds the buffers it
// receives until released (or until a flush starts).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "adapt/adapt.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A 100 ms sleep has to show as at least 95 ms and a push without it as less than 90 ms, so no
// single measurement can pass as both.
constexpr auto wait_min = milliseconds(95);
constexpr auto wait_max = milliseconds(250);  // one 100 ms sleep, with room for a loaded host
constexpr auto no_wait_max = milliseconds(90);

class Queue : public ::testing::Test {
protected:
    void SetUp() override {
        GError *err = nullptr;
        ASSERT_TRUE(pbk_adapt_gst_init(&err)) << (err ? err->message : "");
    }

    // Builds upstream pad -> queue -> holding sink pad and starts the queue.
    void start(int leaky, guint64 max_time) {
        queue = gst_element_factory_make("queue", nullptr);
        ASSERT_NE(queue, nullptr);
        // The factory hands out a floating reference; sinking it makes the fixture the owner, and
        // the unref in stop() gives that reference back.
        gst_object_ref_sink(queue);
        g_object_set(queue, "leaky", leaky, "max-size-time", max_time, nullptr);

        sink = gst_pad_new("sink", GST_PAD_SINK);
        // The pad callbacks are static and find their fixture through this pad data, so it has to
        // be set before the first event or buffer arrives.
        g_object_set_data(G_OBJECT(sink), "fixture", this);
        gst_pad_set_chain_function(sink, held_chain);
        gst_pad_set_event_function(sink, held_event);
        // An inactive pad refuses data with GST_FLOW_FLUSHING, so the sink pad is activated before
        // the queue starts its streaming thread.
        gst_pad_set_active(sink, TRUE);
        GstPad *qsrc = gst_element_get_static_pad(queue, "src");
        ASSERT_EQ(gst_pad_link(qsrc, sink), GST_PAD_LINK_OK);
        gst_object_unref(qsrc);

        src = gst_pad_new("src", GST_PAD_SRC);
        GstPad *qsink = gst_element_get_static_pad(queue, "sink");
        ASSERT_EQ(gst_pad_link(src, qsink), GST_PAD_LINK_OK);
        gst_object_unref(qsink);
        gst_pad_set_active(src, TRUE);
        ASSERT_EQ(gst_element_set_state(queue, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);

        // The sticky events go ahead of the first buffer, in the order stream-start, caps,
        // segment.
        gst_pad_push_event(src, gst_event_new_stream_start("queue-test"));
        GstCaps *caps = gst_caps_new_empty_simple("application/x-test");
        gst_pad_push_event(src, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        GstSegment seg;
        // A fresh TIME segment starts at 0 with rate 1, so running time equals PTS and the queue's
        // time level can be compared exactly with the PTS values pushed.
        gst_segment_init(&seg, GST_FORMAT_TIME);
        gst_pad_push_event(src, gst_event_new_segment(&seg));
    }

    void TearDown() override { stop(); }

    // Also called by the tests that loop over several set-ups, to bring the fixture back to its
    // initial state. Before the first start() the pointers are null and are skipped.
    void stop() {
        // The hold has to end first: going to NULL waits for the queue's streaming thread, which
        // may be blocked in held_chain, and neither would ever finish.
        release();
        if (queue) gst_element_set_state(queue, GST_STATE_NULL);
        for (GstPad *p : {src, sink})
            if (p) gst_pad_set_active(p, FALSE);
        for (GstObject *o : {GST_OBJECT(queue), GST_OBJECT(src), GST_OBJECT(sink)})
            if (o) gst_object_unref(o);
        queue = nullptr;
        src = sink = nullptr;
        // The streaming thread has ended by now, so the shared fields are reset without the mutex.
        hold = true;
        flushing = false;
        answer = GST_FLOW_OK;
        seen.clear();
    }

    // gst_pad_push takes over the buffer even when it fails, so nothing is left to unref. The
    // buffer carries no duration, so its PTS alone moves the time level.
    GstFlowReturn push(GstClockTime pts) {
        GstBuffer *buf = gst_buffer_new_allocate(nullptr, 16, nullptr);
        GST_BUFFER_PTS(buf) = pts;
        return gst_pad_push(src, buf);
    }

    // Pushes one buffer and waits until the sink holds it: the queue's time
    // level is measured from it.
    void push_first_and_hold() {
        // This buffer leaves the queue at PTS 0 and blocks in held_chain. It no longer counts as
        // queued, and a next buffer at PTS 1 s makes the level exactly 1 s.
        ASSERT_EQ(push(0), GST_FLOW_OK);
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !seen.empty(); }));
    }

    // Lasts beyond the held buffer: hold stays false until stop(), so later buffers pass straight
    // through.
    void release() {
        std::lock_guard<std::mutex> lk(m);
        hold = false;
        cv.notify_all();
    }

    guint level_buffers() {
        guint n = 0;
        g_object_get(queue, "current-level-buffers", &n, nullptr);
        return n;
    }
    guint64 level_time() {
        guint64 t = 0;
        g_object_get(queue, "current-level-time", &t, nullptr);
        return t;
    }
    bool seen_pts(GstClockTime pts) {
        std::lock_guard<std::mutex> lk(m);
        for (GstClockTime t : seen)
            if (t == pts) return true;
        return false;
    }

    // Runs on the queue's streaming thread. It records the PTS before it blocks, which is what
    // push_first_and_hold() waits for. The chain function owns the buffer and unrefs it whatever
    // the result.
    static GstFlowReturn held_chain(GstPad *pad, GstObject *, GstBuffer *buf) {
        auto *f = static_cast<Queue *>(g_object_get_data(G_OBJECT(pad), "fixture"));
        std::unique_lock<std::mutex> lk(f->m);
        f->seen.push_back(GST_BUFFER_PTS(buf));
        f->cv.notify_all();
        // The wait gives up the mutex, so release(), held_event and seen_pts() can take it while a
        // buffer is held.
        f->cv.wait(lk, [&] { return !f->hold || f->flushing; });
        const GstFlowReturn ret = f->flushing ? GST_FLOW_FLUSHING : f->answer;
        lk.unlock();
        gst_buffer_unref(buf);
        return ret;
    }

    // A flush start has to wake a blocked held_chain, or the streaming thread would stay stuck
    // there. The handler owns the event and must unref it.
    static gboolean held_event(GstPad *pad, GstObject *, GstEvent *event) {
        auto *f = static_cast<Queue *>(g_object_get_data(G_OBJECT(pad), "fixture"));
        {
            std::lock_guard<std::mutex> lk(f->m);
            if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) f->flushing = true;
            if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) f->flushing = false;
            f->cv.notify_all();
        }
        gst_event_unref(event);
        return TRUE;
    }

    ts::TempRoot root;
    GstElement *queue = nullptr;
    GstPad *src = nullptr;
    GstPad *sink = nullptr;
    // Guards hold, flushing and seen, which the test thread shares with the queue's streaming
    // thread.
    std::mutex m;
    std::condition_variable cv;
    bool hold = true;
    bool flushing = false;
    GstFlowReturn answer = GST_FLOW_OK;  // of the sink to a released buffer
    std::vector<GstClockTime> seen;
};

TEST_F(Queue, NewQueueDefaultsAndType) {
    GstElement *q = gst_element_factory_make("queue", nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(pbk_queue_get_type(), 0u);
    EXPECT_EQ(G_OBJECT_TYPE(q), pbk_queue_get_type());
    EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(q), g_type_from_name("GstQueue")));

    guint buffers = 0, bytes = 0;
    guint64 time = 0;
    g_object_get(q, "max-size-buffers", &buffers, "max-size-bytes", &bytes, "max-size-time", &time,
                 nullptr);
    EXPECT_EQ(buffers, 1000u);
    // 50 * 1024 * 1024 bytes; the time limit below is 10 s in nanoseconds.
    EXPECT_EQ(bytes, 52428800u);
    EXPECT_EQ(time, 10000000000ull);

    // Instance values could be set while an object is built, so the defaults declared in the
    // class's property specs are checked separately.
    GObjectClass *klass = G_OBJECT_GET_CLASS(q);
    EXPECT_EQ(G_PARAM_SPEC_UINT(g_object_class_find_property(klass, "max-size-buffers"))->default_value,
              1000u);
    EXPECT_EQ(G_PARAM_SPEC_UINT(g_object_class_find_property(klass, "max-size-bytes"))->default_value,
              52428800u);
    EXPECT_EQ(G_PARAM_SPEC_UINT64(g_object_class_find_property(klass, "max-size-time"))->default_value,
              10000000000ull);
    gint leaky = -1;
    g_object_get(q, "leaky", &leaky, nullptr);
    EXPECT_EQ(leaky, 0);
    gst_object_unref(q);
}

struct WaitCase {
    const char *name;
    int leaky;
    // In nanoseconds; 0 switches the queue's time limit off.
    guint64 max_time;
    guint64 level;        // time level before the measured buffer
    bool fill_buffers;    // fill to max-size-buffers instead (level stays below)
    bool release_after;   // let the sink drain once the measured push blocks
    bool waits;
    int buffers_after;    // queued buffers after the measured push, -1: any
};

// The held first buffer is not in the counts. One at the level plus the measured one gives 2; at
// the maximum, downstream leaking drops the older and upstream leaking the new one, which leaves
// 1. The queue that is not leaky blocks until drained, and how much is left then depends on
// timing, hence -1.
const WaitCase wait_cases[] = {
    {"leaky 0 at the maximum", 0, GST_SECOND, GST_SECOND, false, true, false, -1},
    {"max-size-time 0", 2, 0, 2 * GST_SECOND, false, false, false, 2},
    {"1 ns below the maximum", 2, GST_SECOND, GST_SECOND - 1, false, false, false, 2},
    {"downstream leaky at the maximum", 2, GST_SECOND, GST_SECOND, false, false, true, 1},
    {"upstream leaky at the maximum", 1, GST_SECOND, GST_SECOND, false, false, true, 1},
    {"downstream leaky full by buffers", 2, 10 * GST_SECOND, 0, true, false, false, 1000},
};

TEST_F(Queue, LeakyWaitTable) {
    for (const WaitCase &c : wait_cases) {
        SCOPED_TRACE(c.name);
        stop();

        start(c.leaky, c.max_time);
        push_first_and_hold();
        GstClockTime last = 0;
        if (c.fill_buffers) {
            // The PTS run from 1 ms to 1000 ms, so the queue is full at 1000 buffers while its
            // time level is 1 s, well below the 10 s maximum.
            for (int i = 1; i <= 1000; ++i) ASSERT_EQ(push(last = i * GST_MSECOND), GST_FLOW_OK);
            ASSERT_EQ(level_buffers(), 1000u);
            ASSERT_LT(level_time(), c.max_time);
        } else {
            ASSERT_EQ(push(last = c.level), GST_FLOW_OK);
            ASSERT_EQ(level_time(), c.level);
        }

        // Stays empty and not joinable unless the case drains the sink. The pusher's id is taken
        // in the lambda's capture, so it names this test thread and not the releaser.
        std::thread releaser;
        if (c.release_after)
            releaser = std::thread([this, pusher = ts::thread_id()] {
                EXPECT_TRUE(ts::wait_asleep(pusher, 5000));
                release();
            });
        auto t0 = Clock::now();
        // Fullness is judged before the new buffer is added: at 1 ns below the maximum this push
        // still finds room, although it takes the level past the limit.
        GstFlowReturn ret = push(last + GST_MSECOND);
        auto took = Clock::now() - t0;
        if (releaser.joinable()) releaser.join();

        EXPECT_EQ(ret, GST_FLOW_OK);
        if (c.waits) {
            EXPECT_GE(took, wait_min);
            EXPECT_LT(took, wait_max);
        } else {
            EXPECT_LT(took, no_wait_max);
        }
        if (c.buffers_after >= 0) {
            EXPECT_EQ(level_buffers(), guint(c.buffers_after));
        }
    }
}

// A flush that starts during the wait: the buffer is dropped and the
// flushing result returned.
TEST_F(Queue, FlushDuringWaitDropsTheBuffer) {
    start(2, GST_SECOND);
    push_first_and_hold();
    ASSERT_EQ(push(GST_SECOND), GST_FLOW_OK);

    GstFlowReturn ret = GST_FLOW_OK;
    // Atomic because the test thread polls it while the pusher runs; ret can be a plain variable,
    // as it is read after the join.
    std::atomic<int> tid{0};
    auto t0 = Clock::now();
    std::thread pusher([&] {
        tid = ts::thread_id();
        ret = push(2 * GST_SECOND);
    });
    // The pusher's only sleep is the wait.
    EXPECT_TRUE(ts::wait_until([&] { return tid != 0; }, 5000));
    EXPECT_TRUE(ts::wait_asleep(tid, 5000));
    GstPad *qsink = gst_element_get_static_pad(queue, "sink");
    // Flush start is not serialized with the data flow, so it can enter the sink pad while the
    // pusher is still inside its push.
    EXPECT_TRUE(gst_pad_send_event(qsink, gst_event_new_flush_start()));
    pusher.join();
    auto took = Clock::now() - t0;

    EXPECT_EQ(ret, GST_FLOW_FLUSHING);
    // The flush does not cut the wait short: the push still lasts the full sleep and reports the
    // flush afterwards.
    EXPECT_GE(took, wait_min);
    EXPECT_TRUE(gst_pad_send_event(qsink, gst_event_new_flush_stop(TRUE)));
    gst_object_unref(qsink);
    release();
    EXPECT_FALSE(seen_pts(2 * GST_SECOND));
}

// A leaky queue at its maximum whose source side has stopped (the sink
// refused a buffer) refuses the next buffer at once, with that result.
TEST_F(Queue, StoppedSourceSideRefusesWithoutTheWait) {
    for (GstFlowReturn stopped : {GST_FLOW_NOT_LINKED, GST_FLOW_ERROR}) {
        SCOPED_TRACE(gst_flow_get_name(stopped));
        stop();
        start(2, GST_SECOND);
        push_first_and_hold();
        // Stays queued behind the held buffer and puts the time level at the maximum.
        ASSERT_EQ(push(GST_SECOND), GST_FLOW_OK);
        // Written before release(), whose lock makes the new value visible to the streaming thread
        // when it wakes.
        answer = stopped;
        release();
        GstPad *qsrc = gst_element_get_static_pad(queue, "src");
        // The refusal travels back on the streaming thread; without this poll the measured push
        // could arrive before the queue has noticed it.
        EXPECT_TRUE(ts::wait_until([&] { return gst_pad_get_last_flow_return(qsrc) == stopped; }, 5000));
        gst_object_unref(qsrc);
        ASSERT_EQ(level_time(), GST_SECOND);

        auto t0 = Clock::now();
        GstFlowReturn ret = push(GST_SECOND + GST_MSECOND);
        auto took = Clock::now() - t0;
        EXPECT_EQ(ret, stopped);
        EXPECT_LT(took, no_wait_max)
            << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
        // The buffer at 1 s is still there: it was not leaked to make room, and the refused one
        // was not added.
        EXPECT_EQ(level_buffers(), 1u);
    }
}

}  // namespace
