// Thread priorities on the device's scale: the host mapping, the per-thread
// record, lowering without privilege and the refusal to raise again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/tkse.h"
#include "testsupport.h"

namespace {

int nice_of_self() {
    const std::string stat = ts::read_file("/proc/thread-self/stat");
    const char *p = stat.c_str() + stat.rfind(')') + 1;
    for (int field = 3; field < 19; ++field) {  // nice is field 19
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    return atoi(p);
}

TEST(ThreadPriority, MappingOntoNiceValues) {
    const struct {
        int pri, nice;
    } rows[] = {{99, 0}, {98, 0}, {50, 10}, {2, 19}, {1, 19}, {0, TKSE_E_PAR}, {100, TKSE_E_PAR},
                {-1, TKSE_E_PAR}};
    for (const auto &r : rows) EXPECT_EQ(tkse_thread_priority_nice(r.pri), r.nice) << r.pri;
    for (int p = TKSE_THREAD_PRI_MIN; p < TKSE_THREAD_PRI_MAX; ++p)
        EXPECT_GE(tkse_thread_priority_nice(p), tkse_thread_priority_nice(p + 1)) << p;
}

// Each case in a fresh thread, which starts at the default and nice 0.
TEST(ThreadPriority, RecordedPerThreadAndApplied) {
    int tid = 0;
    std::thread([&] {
        tid = gettid();
        EXPECT_EQ(tkse_ref_thread_priority(0), TKSE_THREAD_PRI_DEFAULT);
        EXPECT_EQ(tkse_set_thread_priority(99), 0);
        EXPECT_EQ(tkse_ref_thread_priority(0), 99);
        EXPECT_EQ(tkse_ref_thread_priority(tid), 99);
        EXPECT_EQ(nice_of_self(), 0);
        EXPECT_EQ(tkse_set_thread_priority(50), 0);
        EXPECT_EQ(nice_of_self(), tkse_thread_priority_nice(50));
        EXPECT_EQ(tkse_set_thread_priority(100), TKSE_E_PAR);
        EXPECT_EQ(tkse_set_thread_priority(0), TKSE_E_PAR);
        EXPECT_EQ(tkse_ref_thread_priority(0), 50);
    }).join();
    // Another thread's record is not this one's, and an ended thread has none.
    EXPECT_EQ(tkse_ref_thread_priority(0), TKSE_THREAD_PRI_DEFAULT);
    EXPECT_EQ(tkse_ref_thread_priority(tid), TKSE_E_NOEXS);
    EXPECT_EQ(tkse_ref_thread_priority(-1), TKSE_E_NOEXS);
}

TEST(ThreadPriority, RaisingAgainNeedsPrivilege) {
    std::thread([] {
        ASSERT_TRUE(ts::drop_nice_privilege());
        EXPECT_EQ(tkse_set_thread_priority(99), 0);  // nice 0 already: no raise
        EXPECT_EQ(tkse_set_thread_priority(20), 0);
        EXPECT_EQ(tkse_set_thread_priority(99), TKSE_E_PERM);
        EXPECT_EQ(tkse_ref_thread_priority(0), 20);
        EXPECT_EQ(nice_of_self(), tkse_thread_priority_nice(20));
    }).join();
}

}  // namespace
