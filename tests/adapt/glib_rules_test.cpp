// The system's rules for GLib's threads, atomics and temporary names.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "adapt/adapt.h"
#include "threads.h"

namespace {

// ---- thread priority ----

struct Seen {
    // -1000 lies outside the priorities and nice values a thread can have, so a field that still
    // holds it shows that record_self never ran.
    int priority = -1000;
    int nice = -1000;
    std::string name;
};

// Runs in the new thread and reads that thread's own values. It returns its argument so that the
// joiner can check that the result comes through unchanged.
gpointer record_self(gpointer data) {
    auto *seen = static_cast<Seen *>(data);
    seen->priority = tkse_ref_thread_priority(0);
    seen->nice = threads::nice_of(0);
    seen->name = threads::trim(ts::read_file("/proc/thread-self/comm"));
    return data;
}

TEST(GlibThread, EveryAskedPriorityRunsAt99) {
    const struct {
        const char *what;
        int priority;
    } rows[] = {{"low", G_THREAD_PRIORITY_LOW},
                {"normal", G_THREAD_PRIORITY_NORMAL},
                {"high", G_THREAD_PRIORITY_HIGH},
                {"urgent", G_THREAD_PRIORITY_URGENT}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Seen seen;
        GError *err = nullptr;
        GThread *t = pbk_g_thread_create_full(r.what, record_self, &seen, 0, TRUE, FALSE,
                                              r.priority, &err);
        ASSERT_NE(t, nullptr) << (err ? err->message : "");
        // The join also orders the thread's writes to seen before the reads below.
        EXPECT_EQ(g_thread_join(t), &seen);
        EXPECT_EQ(seen.priority, 99);
        EXPECT_EQ(seen.nice, 0);
        EXPECT_EQ(seen.name, r.what);
    }
    // A stack size below the host's minimum still gives a working thread.
    Seen small;
    GThread *t = pbk_g_thread_create_full(nullptr, record_self, &small, 1, TRUE, TRUE,
                                          G_THREAD_PRIORITY_NORMAL, nullptr);
    ASSERT_NE(t, nullptr);
    g_thread_join(t);
    EXPECT_EQ(small.priority, 99);
}

int g_criticals = 0;
// Stands in for GLib's default log handler. Only criticals are counted, but a message of any level
// that lacks the word "priority" fails the test.
void count_critical(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
    if (level & G_LOG_LEVEL_CRITICAL) ++g_criticals;
    EXPECT_NE(strstr(message, "priority"), nullptr) << message;
}

TEST(GlibThread, PriorityOutsideGlibsFourIsRefused) {
    g_log_set_default_handler(count_critical, nullptr);
    // One step outside each end of GLib's range, then 99: the level that accepted threads run at
    // is itself no valid request.
    for (int priority : {G_THREAD_PRIORITY_LOW - 1, G_THREAD_PRIORITY_URGENT + 1, 99}) {
        SCOPED_TRACE(priority);
        const size_t before = threads::list().size();
        Seen seen;
        g_criticals = 0;
        EXPECT_EQ(pbk_g_thread_create_full("refused", record_self, &seen, 0, TRUE, FALSE, priority,
                                           nullptr),
                  nullptr);
        EXPECT_EQ(g_criticals, 1);
        // Gives a thread started by mistake time to write to seen or to show in the thread list;
        // checking at once could miss it.
        g_usleep(20 * 1000);
        EXPECT_EQ(seen.priority, -1000);  // never ran
        EXPECT_EQ(threads::list().size(), before);
    }
    // The handler is global to the process, so later tests would otherwise log into the counter.
    g_log_set_default_handler(g_log_default_handler, nullptr);
}

// A creator that lowered its own priority without the privilege to raise it
// again: the thread is still created and runs at what it inherited.
TEST(GlibThread, NotPermittedStillCreated) {
    Seen seen;
    // The lowering happens in a thread of its own, which ends here, so the test's main thread
    // keeps its priority. A failed assertion inside leaves only the lambda; seen then still holds
    // -1000 and the checks below fail too.
    std::thread([&] {
        ASSERT_TRUE(ts::drop_nice_privilege());
        ASSERT_EQ(tkse_set_thread_priority(1), 0);
        GThread *t = pbk_g_thread_create_full("lowered", record_self, &seen, 0, TRUE, FALSE,
                                              G_THREAD_PRIORITY_URGENT, nullptr);
        ASSERT_NE(t, nullptr);
        g_thread_join(t);
    }).join();
    EXPECT_EQ(seen.priority, TKSE_THREAD_PRI_DEFAULT);
    // The two readings differ: the priority reads as the default, while the nice value is the one
    // that belongs to the creator's priority 1.
    EXPECT_EQ(seen.nice, tkse_thread_priority_nice(1));
}

// ---- atomic lock ----

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// The holder keeps the word at 2 (taken, but not the value a waiter
// writes), so each attempt of a waiter shows as a 1 that the holder counts
// and turns back into 2. It holds the word until it has seen 20 attempts,
// two of them well under 2 ms apart, or until a deadline.
TEST(AtomicLock, WaiterSleepsInStepsOf1msAndCompletesAfterRelease) {
    constexpr int kAttempts = 20;
    constexpr int64_t kCloseUs = 1800, kDeadlineUs = 10 * 1000 * 1000;
    ASSERT_EQ(atomic_spin, 0);
    atomic_spin = 2;
    volatile gint value = 40;
    std::atomic<int64_t> done_at{0};
    std::thread waiter([&] {
        pbk_atomic_int_add(&value, 2);
        done_at = now_us();
    });
    // An attempt seen at one check came after the check before it: the time
    // from the check before one attempt to the end of the check that saw the
    // next is at least the real gap between the two.
    int attempts = 0;
    int64_t shortest_gap = INT64_MAX, after_check_before_last = 0, before_first = 0;
    const int64_t start = now_us();
    int64_t previous_check = start;
    for (int64_t now; (now = now_us()) - start < kDeadlineUs &&
                      (attempts < kAttempts || shortest_gap >= kCloseUs);
         previous_check = now) {
        gint seen = 1;
        if (__atomic_compare_exchange_n(&atomic_spin, &seen, 2, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            if (attempts++ > 0)
                shortest_gap = std::min(shortest_gap, now_us() - after_check_before_last);
            else
                before_first = previous_check;
            after_check_before_last = previous_check;
        }
    }
    EXPECT_EQ(done_at.load(), 0);
    EXPECT_EQ(value, 40);
    const int64_t released = now_us();
    __atomic_store_n(&atomic_spin, 0, __ATOMIC_SEQ_CST);
    waiter.join();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(atomic_spin, 0);
    // One attempt per 1 ms sleep at most: no spinning.
    const int64_t held_ms = (released - start) / 1000;
    EXPECT_LE(attempts, (released - before_first) / 1000 + 1);
    EXPECT_GE(attempts, kAttempts);
    // Each sleep is 1 ms, not 2: some two attempts are well under 2 ms apart.
    EXPECT_LT(shortest_gap, kCloseUs);
    EXPECT_LT(done_at - released, 50 * 1000);
    printf("%d attempts in %lld ms, the closest at most %lld us apart; done %lld us after release\n",
           attempts, static_cast<long long>(held_ms), static_cast<long long>(shortest_gap),
           static_cast<long long>(done_at - released));
}

TEST(AtomicLock, Operations) {
    volatile gint i = 5;
    EXPECT_EQ(pbk_atomic_int_exchange_and_add(&i, 3), 5);
    EXPECT_EQ(i, 8);
    pbk_atomic_int_add(&i, -10);
    EXPECT_EQ(i, -2);
    EXPECT_FALSE(pbk_atomic_int_compare_and_exchange(&i, 7, 1));
    EXPECT_EQ(i, -2);
    EXPECT_TRUE(pbk_atomic_int_compare_and_exchange(&i, -2, 1));
    EXPECT_EQ(i, 1);
    int a = 0, b = 0;
    volatile gpointer p = &a;
    EXPECT_FALSE(pbk_atomic_pointer_compare_and_exchange(&p, &b, nullptr));
    EXPECT_EQ(p, &a);
    EXPECT_TRUE(pbk_atomic_pointer_compare_and_exchange(&p, &a, &b));
    EXPECT_EQ(p, &b);
    // The failed compares must have released the lock as well, not only the successful ones.
    EXPECT_EQ(atomic_spin, 0);

    // Four threads adding at once lose nothing.
    volatile gint sum = 0;
    std::thread adders[4];
    for (auto &t : adders)
        t = std::thread([&] {
            for (int n = 0; n < 2000; ++n) pbk_atomic_int_add(&sum, 1);
        });
    for (auto &t : adders) t.join();
    EXPECT_EQ(sum, 8000);
}

// ---- temporary names ----

class TempName : public ::testing::Test {
protected:
    std::string path(const std::string &name) { return dir.path + "/" + name; }
    ts::TempDir dir;
};

bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

TEST_F(TempName, SixCharactersOfTheAlphabet) {
    std::set<std::string> names;
    for (int n = 0; n < 50; ++n) {
        std::string t = path("fileXXXXXX");
        // The name is written into the string in place, so each round needs a fresh template.
        int fd = pbk_mkstemp_full(&t[0], O_RDWR, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
        const std::string tail = t.substr(t.size() - 6);
        EXPECT_EQ(t.substr(0, t.size() - 6), path("file"));
        for (char c : tail) EXPECT_TRUE(upper_or_digit(c)) << t;
        struct stat st;
        ASSERT_EQ(stat(t.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        names.insert(tail);
    }
    EXPECT_EQ(names.size(), 50u);  // each call a new name
}

TEST_F(TempName, TemplateForms) {
    const struct {
        const char *tmpl;
        int err;          // 0: created
        size_t replaced;  // offset of the six replaced characters
    } rows[] = {
        {"fileXXXXX", EINVAL, 0},
        {"file", EINVAL, 0},
        {"aXXXXXXbXXXXXX", 0, 8},
        {"fileXXXXXXX", 0, 5},  // seven X: the last six
        {"XXXXXX", 0, 0},
        {"no-such-dir/fileXXXXXX", ENOENT, 16},  // another error: at once
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.tmpl);
        const std::string given = path(r.tmpl);
        std::string t = given;
        errno = 0;
        const int fd = pbk_mkstemp_full(&t[0], O_RDWR, 0600);
        // Offset in the full path: with a directory of 7 characters, the row with 8 gives 7 + 1
        // for the slash + 8 = 16.
        const size_t at = dir.path.size() + 1 + r.replaced;
        if (r.err) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, r.err);
        } else {
            ASSERT_GE(fd, 0);
            close(fd);
        }
        // A malformed template must come back unchanged. The ENOENT row goes on to the checks
        // below, since its six characters were replaced before the open failed.
        if (r.err == EINVAL) {
            EXPECT_EQ(t, given);
            continue;
        }
        EXPECT_EQ(t.substr(0, at), given.substr(0, at));
        EXPECT_EQ(t.substr(at + 6), given.substr(at + 6));
        for (size_t i = at; i < at + 6; ++i) EXPECT_TRUE(upper_or_digit(t[i])) << t;
    }
}

// The name of attempt n from a seed, as the rule makes it.
std::string name_of(unsigned long seed, int n) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Attempts lie 7777 apart, and the name is the value in base 36, lowest digit first. Seed
    // 123456789 gives J5DSBC for attempt 0; attempt 1 is 123464566 and gives K5JSBC.
    unsigned long v = seed + 7777UL * n;
    std::string s;
    for (int i = 0; i < 6; ++i, v /= 36) s += letters[v % 36];
    return s;
}

gint64 g_clock_us = 0;
gint64 fixed_clock() { return g_clock_us; }

// The seed is (microseconds XOR seconds) plus a counter that starts at 0 in
// the process and grows by one at each call.
TEST_F(TempName, SeedFromTheClockAndTheCallCounter) {
    constexpr unsigned long sec = 1700000000, usec = 987654;  // XOR, OR and + all differ
    pbk_mkstemp_clock_hook = fixed_clock;
    g_clock_us = gint64(sec) * G_USEC_PER_SEC + gint64(usec);
    for (unsigned long call = 0; call < 3; ++call) {
        std::string t = path("sXXXXXX");
        const int fd = pbk_mkstemp_full(&t[0], O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(t, path("s" + name_of((usec ^ sec) + call, 0))) << call;
    }
    // Another time, the counter still counting.
    g_clock_us = 3 * G_USEC_PER_SEC + 5;
    std::string t = path("sXXXXXX");
    const int fd = pbk_mkstemp_full(&t[0], O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(t, path("s" + name_of((5 ^ 3) + 3, 0)));
    pbk_mkstemp_clock_hook = nullptr;
}

TEST_F(TempName, AllHundredNamesExist) {
    // At 0 s and 1000 us the first call's seed is 1000; at 999 us the second
    // call's (counter 1) is 1000 again.
    constexpr unsigned long seed = 1000;
    pbk_mkstemp_clock_hook = fixed_clock;
    g_clock_us = 1000;
    for (int n = 0; n < 99; ++n) ts::write_file(path("f" + name_of(seed, n)), "");
    // 99 taken: the hundredth attempt creates its name.
    std::string t = path("fXXXXXX");
    int fd = pbk_mkstemp_full(&t[0], O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(t, path("f" + name_of(seed, 99)));
    // All 100 taken: EEXIST, the template holding the last name tried.
    g_clock_us = 999;
    t = path("fXXXXXX");
    errno = 0;
    EXPECT_EQ(pbk_mkstemp_full(&t[0], O_RDWR, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(t, path("f" + name_of(seed, 99)));
    pbk_mkstemp_clock_hook = nullptr;
}

}  // namespace
