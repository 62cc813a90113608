// Every thread that GLib or the framework starts for the pipeline runs at
// the GLib thread priority while the engine plays a file; the engine's
// requesting thread and its trick-play thread keep the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "adapt/adapt.h"
#include "engine/pbk.h"
#include "pbk_player.h"
#include "threads.h"
#include "vcard.h"

namespace {

void on_event(int) {}

// Streaming threads that announced their start: element name -> host ids,
// with the priority each had right after the system's handler; and the
// threads that posted state changes, with the priorities they had after it.
struct Entered {
    std::mutex mu;
    std::map<std::string, std::map<int, int>> by_owner;
    std::map<int, std::set<int>> state_posters;
};
Entered g_entered;

// The system's handler, watched: records who entered in which thread and
// which threads posted state changes.
GstBusSyncReply watch_enter(GstBus *bus, GstMessage *msg, gpointer data) {
    GstBusSyncReply reply = pbk_adapt_bus_sync_handler(bus, msg, data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STATE_CHANGED ||
        GST_MESSAGE_TYPE(msg) == GST_MESSAGE_NEW_CLOCK) {
        std::lock_guard<std::mutex> l(g_entered.mu);
        g_entered.state_posters[gettid()].insert(tkse_ref_thread_priority(0));
    }
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STREAM_STATUS) {
        GstStreamStatusType type;
        GstElement *owner = nullptr;
        gst_message_parse_stream_status(msg, &type, &owner);
        if (type == GST_STREAM_STATUS_TYPE_ENTER && owner) {
            std::lock_guard<std::mutex> l(g_entered.mu);
            g_entered.by_owner[GST_OBJECT_NAME(owner)][gettid()] = tkse_ref_thread_priority(0);
        }
    }
    return reply;
}

std::string table(const std::vector<threads::Task> &tasks) {
    std::string s;
    for (const auto &t : tasks)
        s += "  " + std::to_string(t.tid) + " \"" + t.name + "\" priority " +
             std::to_string(t.priority) + " nice " + std::to_string(t.nice) + "\n";
    return s;
}

// GLib's thread that only spawns the pool workers, and pool workers that
// did no work for the pipeline while it was watched (idle ones).
bool excepted_pool_thread(const threads::Task &t) {
    if (t.name == "pool-spawner") return true;
    if (t.name.rfind("pool-", 0) != 0) return false;
    std::lock_guard<std::mutex> l(g_entered.mu);
    if (g_entered.state_posters.count(t.tid)) return false;
    for (const auto &entry : g_entered.by_owner)
        if (entry.second.count(t.tid)) return false;
    return true;
}

TEST(EngineThreads, PipelineThreadsRunAtTheGlibPriority) {
    ts::TempRoot root;
    ts::TempDir dir;
    vc::Card card = vc::make_card(dir.path);
    card.use();
    std::set<int> before;
    for (const auto &t : threads::list()) before.insert(t.tid);
    const int self = gettid();

    ASSERT_EQ(_PBK_Init(on_event), PBK_OK);
    ASSERT_EQ(PBK_SetVideoFile(ts::media("tone440_10s.m4a").c_str()), PBK_OK);
    // The build prerolls with the engine's own handler; the watch takes over
    // for the play.
    int total = -1;
    ASSERT_EQ(PBK_GetTotalPlayTime(&total), PBK_OK);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(g_pbk_player.gst_obj.pipeline));
    gst_bus_set_sync_handler(bus, watch_enter, nullptr, nullptr);
    gst_object_unref(bus);
    ASSERT_EQ(PBK_Play(), PBK_OK);
    g_usleep(1500 * 1000);
    const auto playing = threads::list();
    ASSERT_EQ(PBK_FastFoward(2), PBK_OK);
    g_usleep(700 * 1000);
    const auto fast = threads::list();
    ASSERT_EQ(PBK_Stop(), PBK_OK);
    PBK_Terminate();
    printf("threads while playing:\n%sthreads in fast forward:\n%s", table(playing).c_str(),
           table(fast).c_str());

    // The demuxer's task, the queue's task and the sink's ring-buffer thread
    // announced themselves and took the priority at once.
    {
        std::lock_guard<std::mutex> l(g_entered.mu);
        for (const auto &[owner, tids] : g_entered.by_owner)
            for (const auto &[tid, pri] : tids)
                printf("%s entered thread %d at priority %d\n", owner.c_str(), tid, pri);
        for (const char *owner : {"qt-demuxer", "audio_queue", "audio-output"}) {
            SCOPED_TRACE(owner);
            ASSERT_EQ(g_entered.by_owner.count(owner), 1u);
            for (const auto &[tid, pri] : g_entered.by_owner[owner]) {
                EXPECT_NE(tid, self);
                EXPECT_EQ(pri, PBK_GLIB_THREAD_PRIORITY) << tid;
            }
        }
    }

    std::string self_name;
    for (const auto &t : playing)
        if (t.tid == self) self_name = t.name;
    int main_loop = 0, trick = 0, trick_tid = 0, clock = 0;
    for (const auto *tasks : {&playing, &fast}) {
        for (const auto &t : *tasks) {
            SCOPED_TRACE(t.name + " " + std::to_string(t.tid));
            if (t.tid == self || before.count(t.tid)) {
                EXPECT_EQ(t.priority, TKSE_THREAD_PRI_DEFAULT);
                continue;
            }
            if (tasks == &fast && t.name == self_name &&
                std::none_of(playing.begin(), playing.end(),
                             [&](const threads::Task &p) { return p.tid == t.tid; })) {
                // The trick-play thread: a plain POSIX thread of the engine.
                ++trick;
                trick_tid = t.tid;
                EXPECT_EQ(t.priority, TKSE_THREAD_PRI_DEFAULT);
                EXPECT_EQ(t.nice, 0);
                continue;
            }
            // The framework's clock thread (no hook: it has what it
            // inherited) and GLib's pool threads that did no pipeline work.
            if (t.name == "GstSystemClock") {
                ++clock;
                printf("clock thread %d: priority %d nice %d\n", t.tid, t.priority, t.nice);
                continue;
            }
            if (excepted_pool_thread(t)) continue;
            if (t.name == "pbk-main-loop") ++main_loop;
            EXPECT_EQ(t.priority, PBK_GLIB_THREAD_PRIORITY);
            EXPECT_EQ(t.nice, tkse_thread_priority_nice(PBK_GLIB_THREAD_PRIORITY));
        }
    }
    if (clock == 0) printf("no clock thread was started\n");
    EXPECT_EQ(main_loop, 2);  // seen in both listings
    EXPECT_EQ(trick, 1);

    // The engine's own threads post state changes and keep the default;
    // every other thread that posts one (the bin's asynchronous state change
    // runs on a GLib pool worker) has the GLib priority.
    std::lock_guard<std::mutex> l(g_entered.mu);
    ASSERT_EQ(g_entered.state_posters.count(self), 1u);
    int workers = 0;
    for (const auto &[tid, pris] : g_entered.state_posters) {
        SCOPED_TRACE("state changes posted by " + std::to_string(tid));
        if (tid == self || tid == trick_tid) {
            EXPECT_EQ(pris, std::set<int>{TKSE_THREAD_PRI_DEFAULT});
            continue;
        }
        ++workers;
        EXPECT_EQ(pris, std::set<int>{PBK_GLIB_THREAD_PRIORITY});
    }
    EXPECT_GE(workers, 1);
}

}  // namespace
