// The decoder's timestamp manager: input sequences and the timestamps it
// hands out, in both schemes and both modes.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "tsmanager.h"

namespace {

// Timestamps are in nanoseconds, so this is one millisecond.
constexpr TSM_TIMESTAMP kMs = 1000000;
constexpr TSM_TIMESTAMP kNone = TSM_TIMESTAMP_NONE;
constexpr TSM_TIMESTAMP kAvg = 33333333;  // 30 frames a second

enum class Op { Receive, Receive2, Valid2, Take, TakeKey, Peek };

// One call on the manager. The meaning of ts depends on op: an input for the receiving calls, the
// expected result for the taking and peeking ones.
struct Step {
    Op op;
    TSM_TIMESTAMP ts;  // Receive, Receive2: the input; Take, TakeKey, Peek: expected
    int size = 0;      // Receive2, Valid2: bytes
    int key = 0;       // Valid2, TakeKey: frame key 1..n (0: none)
};
// These short builders let a case read as a script of calls; fields that an operation does not use
// stay 0.
Step R(TSM_TIMESTAMP ts) { return {Op::Receive, ts}; }
Step R2(TSM_TIMESTAMP ts, int size) { return {Op::Receive2, ts, size}; }
Step V2(int size, int key) { return {Op::Valid2, 0, size, key}; }
Step T(TSM_TIMESTAMP expect) { return {Op::Take, expect}; }
Step TK(int key, TSM_TIMESTAMP expect) { return {Op::TakeKey, expect, 0, key}; }
Step Q(TSM_TIMESTAMP expect) { return {Op::Peek, expect}; }

// start and mode go to resyncTSManager before the first step. In the cases below, mode 0 sorts the
// input and fills gaps, while mode 1 hands the input back in arrival order, including missing
// timestamps.
struct Case {
    const char *name;
    TSM_TIMESTAMP start;
    int mode;
    std::vector<Step> steps;
};

// With a start of 0, a manager that ignored the start would give the same results; this one tells
// them apart.
constexpr TSM_TIMESTAMP S = 5000 * kMs;  // a start other than 0

const Case kCases[] = {
    {"reorder", 0, 0, {R(0), R(100 * kMs), R(33 * kMs), R(67 * kMs),
                       T(0), T(33 * kMs), T(67 * kMs), T(100 * kMs)}},
    {"gaps filled from the average", 0, 0, {R(0), R(kNone), R(kNone), R(100 * kMs),
                                            T(0), T(kAvg), T(2 * kAvg), T(100 * kMs)}},
    {"no timestamps at all", S, 0, {R(kNone), R(kNone), R(kNone), R(kNone),
                                    T(S), T(S + kAvg), T(S + 2 * kAvg), T(S + 3 * kAvg)}},
    {"all received before the first take", 0, 0,
     {R(0), R(33 * kMs), R(67 * kMs), R(10 * kMs), R(43 * kMs),
      T(0), T(10 * kMs), T(33 * kMs), T(43 * kMs), T(67 * kMs)}},
    // The held slot gets position + average, the intervals 33 and 34 ms having
    // replaced two history slots: (32 x 33333333 - 2 x 33333333 + 67 ms) / 32.
    {"forward jump held back once", 0, 0,
     {R(0), R(33 * kMs), R(67 * kMs), R(20000 * kMs), R(20033 * kMs), R(20067 * kMs),
      T(0), T(33 * kMs), T(67 * kMs), T(67 * kMs + 33343749), T(20033 * kMs), T(20067 * kMs)}},
    {"backward jump accepted at once", 0, 0, {R(20000 * kMs), R(1000 * kMs),
                                              T(1000 * kMs), T(20000 * kMs)}},
    {"candidate not later than position", 0, 0, {R(0), T(0), R(100 * kMs), T(100 * kMs),
                                                 R(50 * kMs), T(100 * kMs)}},
    {"peek counts one more timestamp without a value", 0, 0,
     {R(0), R(100 * kMs), T(0), Q(kAvg), Q(kAvg), T(100 * kMs)}},
    {"in order, none included, no clamping", 0, 1,
     {R(0), R(500 * kMs), R(kNone), R(1500 * kMs), T(0), T(500 * kMs), T(kNone), T(1500 * kMs)}},
    {"no input: start, then start plus the average", S, 0, {T(S), T(S + kAvg), T(S + 2 * kAvg)}},
    {"nothing pending after timed input gives none", 0, 0,
     {R(kNone), R(100 * kMs), T(0), T(100 * kMs), T(kNone)}},
    {"first timed input alone still extrapolates", 0, 0, {R(100 * kMs), T(100 * kMs),
                                                          T(100 * kMs + kAvg)}},
    {"keyed: one buffer, three frames", S, 0,
     {R2(S, 3000), V2(1000, 1), V2(1000, 2), V2(1000, 3),
      TK(1, S), TK(2, S + kAvg), TK(3, S + 2 * kAvg)}},
    {"keyed: two buffers with one timestamp, one frame", S, 0,
     {R2(S, 500), R2(S, 500), V2(1000, 1), TK(1, S)}},
    {"keyed: taken by key in display order", 0, 0,
     {R2(0, 1000), R2(100 * kMs, 1000), R2(33 * kMs, 1000), R2(67 * kMs, 1000),
      V2(1000, 1), V2(1000, 2), V2(1000, 3), V2(1000, 4),
      TK(1, 0), TK(3, 33 * kMs), TK(4, 67 * kMs), TK(2, 100 * kMs)}},
    {"keyed: size 0 is the plain receive", 0, 0, {R2(40 * kMs, 0), T(40 * kMs)}},
    // The second take stops at frame 2's entry: the smaller 33 ms behind it
    // belongs to frame 3, which then gets the position.
    {"keyed: the scan stops at the key", 0, 0,
     {R2(0, 1000), R2(100 * kMs, 1000), R2(33 * kMs, 1000), V2(1000, 1), V2(1000, 2),
      V2(1000, 3), TK(1, 0), TK(2, 100 * kMs), TK(3, 100 * kMs)}},
    // 500 ms was due by the fourth take: it comes out there, before the last gap.
    {"a timestamp past its due goes before a gap", 0, 0,
     {R(0), R(500 * kMs), R(kNone), R(kNone), R(kNone),
      T(0), T(kAvg), T(2 * kAvg), T(500 * kMs), T(500 * kMs + kAvg)}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the case's name instead of its raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class TsmCases : public ::testing::TestWithParam<Case> {};

TEST_P(TsmCases, TakesFollowTheInput) {
    const Case &c = GetParam();
    TSManager *t = createTSManager(1024);
    ASSERT_NE(t, nullptr);
    resyncTSManager(t, c.start, c.mode);
    // Only the addresses of these elements serve as frame keys; their contents play no part. A
    // step's key must stay below 8.
    int keys[8] = {};
    int n = 0;
    for (const Step &s : c.steps) {
        // Steps are numbered from 0 in failure messages. The checks in the loop are EXPECTs, so a
        // wrong timestamp does not skip the remaining steps or the destroy call.
        SCOPED_TRACE(::testing::Message() << "step " << n++);
        switch (s.op) {
        case Op::Receive: TSManagerReceive(t, s.ts); break;
        case Op::Receive2: TSManagerReceive2(t, s.ts, s.size); break;
        case Op::Valid2: TSManagerValid2(t, s.size, &keys[s.key]); break;
        case Op::Take: EXPECT_EQ(TSManagerSend(t), s.ts); break;
        case Op::TakeKey: EXPECT_EQ(TSManagerSend2(t, &keys[s.key]), s.ts); break;
        // A peek answers as if one more untimed frame had arrived: with 0 taken and 100 ms pending
        // it gives the average, and the next take still gives 100 ms.
        case Op::Peek: EXPECT_EQ(TSManagerQuery(t), s.ts); break;
        }
    }
    destroyTSManager(t);
}

INSTANTIATE_TEST_SUITE_P(Tsm, TsmCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores, so other
                             // characters are replaced; case names must still differ afterwards.
                             // The cast is needed because isalnum is undefined for negative
                             // values.
                             for (const char *p = i.param.name; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST(Tsm, FrameRates) {
    // Intervals are cut to whole nanoseconds: 161/2 is 80.5 frames a second, and 2000000000 / 161
    // gives 12422360. A rate of 81, or a zero in either part, gives the 30 frames a second
    // interval.
    struct {
        int n, d;
        TSM_TIMESTAMP interval;
    } rates[] = {{25, 1, 40000000},       {30000, 1001, 33366666}, {161, 2, 12422360},
                 {81, 1, kAvg},           {0, 1, kAvg},            {1, 0, kAvg}};
    TSManager *t = createTSManager(16);
    for (auto &r : rates) {
        // Setting 40 ms first shows that an unusable rate brings back the default interval and
        // does not just leave the previous one.
        setTSManagerFrameRate(t, 25, 1);
        setTSManagerFrameRate(t, r.n, r.d);
        EXPECT_EQ(getTSManagerFrameInterval(t), r.interval) << r.n << "/" << r.d;
    }
    destroyTSManager(t);
}

// Zero or a negative size gives 128 slots: 127 timestamps pending at most.
TEST(Tsm, RingSizeDefaultsTo128) {
    for (int size : {0, -5}) {
        TSManager *t = createTSManager(size);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->capacity, 128);
        // Three more timestamps than fit are sent. The takes below return the first 127, so the
        // late ones are dropped and do not overwrite pending ones.
        for (int i = 0; i < 130; ++i) TSManagerReceive(t, i * kAvg);
        for (int i = 0; i < 127; ++i) ASSERT_EQ(TSManagerSend(t), i * kAvg) << i;
        EXPECT_EQ(TSManagerSend(t), kNone);
        destroyTSManager(t);
    }
}

// Up to four long intervals in a row stay out of the history; the fifth goes in.
TEST(Tsm, LongIntervalsEnterTheHistoryFromTheFifth) {
    TSManager *t = createTSManager(64);
    TSManagerReceive(t, 0);
    TSManagerSend(t);
    for (int i = 1; i <= 4; ++i) {
        // Each step is 100 ms, about three times the average, so it counts as a long interval.
        TSManagerReceive(t, i * 100 * kMs);
        EXPECT_EQ(TSManagerSend(t), i * 100 * kMs);
        EXPECT_EQ(getTSManagerFrameInterval(t), kAvg) << i;
    }
    TSManagerReceive(t, 500 * kMs);
    TSManagerSend(t);
    // One of the 32 history slots now holds 100 ms: (31 x 33333333 + 100000000) / 32 = 35416666.
    EXPECT_EQ(getTSManagerFrameInterval(t), (32 * kAvg - kAvg + 100 * kMs) / 32);
    // A clamped candidate enters an interval of 0.
    TSManagerReceive(t, 450 * kMs);
    // 450 ms lies before the position of 500 ms, so the position is handed out again. Its interval
    // of 0 replaces a second slot, and the average falls to 34374999.
    EXPECT_EQ(TSManagerSend(t), 500 * kMs);
    EXPECT_EQ(getTSManagerFrameInterval(t), (32 * kAvg - 2 * kAvg + 100 * kMs) / 32);
    destroyTSManager(t);
}

// A peek leaves every field and the ring as they were.
TEST(Tsm, PeekChangesNothing) {
    TSManager *t = createTSManager(32);
    resyncTSManager(t, 0, 0);
    for (TSM_TIMESTAMP ts : {0LL, 100LL * kMs, -1LL, 33LL * kMs}) TSManagerReceive(t, ts);
    // One take first, so that the peeks meet a manager in mid-run with timestamps still pending.
    TSManagerSend(t);
    // This copy shares the ring pointer with the manager, so the ring's entries need a copy of
    // their own.
    TSManager before = *t;
    std::vector<TSMEntry> ring(t->ring, t->ring + t->capacity);
    // The address of before is just a key that no frame was recorded under; such a query must
    // agree with the plain one.
    TSM_TIMESTAMP a = TSManagerQuery(t), b = TSManagerQuery2(t, &before);
    EXPECT_EQ(a, b);
    EXPECT_EQ(memcmp(&before, t, sizeof before), 0);
    EXPECT_EQ(memcmp(ring.data(), t->ring, ring.size() * sizeof(TSMEntry)), 0);
    destroyTSManager(t);
}

// A resync empties the ring and the input list and keeps the history.
TEST(Tsm, ResyncStartsARun) {
    TSManager *t = createTSManager(32);
    // 40 ms differs from the default interval, so the takes below can show that the history
    // outlives the resync.
    setTSManagerFrameRate(t, 25, 1);
    TSManagerReceive2(t, 7 * kMs, 100);
    TSManagerReceive2(t, 8 * kMs, 100);
    TSManagerReceive(t, 9 * kMs);
    // Only input given with a size enters the list; the plain receive of 9 ms is not counted.
    EXPECT_EQ(getTSManagerPreBufferCnt(t), 2);
    resyncTSManager(t, kNone, 0);
    EXPECT_EQ(getTSManagerPreBufferCnt(t), 0);
    EXPECT_EQ(getTSManagerPosition(t), 0);  // a start of none keeps the position
    // The pending 7, 8 and 9 ms are gone: the run starts at position 0 and continues with 0 + 40
    // ms.
    EXPECT_EQ(TSManagerSend(t), 0);
    EXPECT_EQ(TSManagerSend(t), 40 * kMs);
    // Flushed bytes record nothing; the record is recycled.
    TSManagerReceive2(t, 1 * kMs, 100);
    TSManagerFlush2(t, 100);
    EXPECT_EQ(getTSManagerPreBufferCnt(t), 0);
    destroyTSManager(t);
}

// Calls without a result need only return without touching the null pointer. Those with one give
// none for a timestamp and 0 for an interval, position or count.
TEST(Tsm, NullManager) {
    TSManagerReceive(nullptr, 0);
    TSManagerReceive2(nullptr, 0, 10);
    TSManagerValid2(nullptr, 10, nullptr);
    TSManagerFlush2(nullptr, 10);
    resyncTSManager(nullptr, 0, 0);
    setTSManagerFrameRate(nullptr, 25, 1);
    destroyTSManager(nullptr);
    EXPECT_EQ(TSManagerSend(nullptr), kNone);
    EXPECT_EQ(TSManagerQuery2(nullptr, nullptr), kNone);
    EXPECT_EQ(getTSManagerFrameInterval(nullptr), 0);
    EXPECT_EQ(getTSManagerPosition(nullptr), 0);
    EXPECT_EQ(getTSManagerPreBufferCnt(nullptr), 0);
}

}  // namespace
