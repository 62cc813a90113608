// Timestamp manager: the ring of pending timestamps, both schemes, the
// interval history and the jump rules.
#include "tsmanager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Nanoseconds per frame. The interval history starts from this value, and setTSManagerFrameRate
// falls back to it for a rate it does not accept.
constexpr TSM_TIMESTAMP kDefaultInterval = 33333333;  // 30 frames a second
constexpr TSM_TIMESTAMP kJumpLimit = 10000000000LL;   // 10 s
constexpr int kDefaultRing = 128;

// Name of the environment variable read by createTSManager. The level parsed from it is shared by
// every manager in the process: 1 prints overruns, 2 adds jitter, 3 adds each timestamp, 4 adds
// the byte sizes of the keyed scheme.
const char *debug_env = "ME_DEBUG";
const char *debug = nullptr;
int debug_level = 0;

// Hours, minutes, seconds and nanoseconds of a timestamp for "%u:%02u:%02u.%09u".
struct TimeParts {
    unsigned h, m, s, ns;
};
// Splits for printing only. 3723000000005 becomes 1:02:03.000000005; none prints as
// 99:99:99.999999999 so that it stands out in a trace.
TimeParts parts(TSM_TIMESTAMP ts) {
    if (!TSM_TIMESTAMP_IS_VALID(ts)) return {99, 99, 99, 999999999};
    return {(unsigned)(ts / 3600000000000LL), (unsigned)((ts / 60000000000LL) % 60),
            (unsigned)((ts / 1000000000LL) % 60), (unsigned)(ts % 1000000000LL)};
}
#define TSM_TIME_FMT "%u:%02u:%02u.%09u"
#define TSM_TIME_ARGS(p) (p).h, (p).m, (p).s, (p).ns

// The shifts stand for division by 32 and 64, so they hold only while TSM_HISTORY_SIZE is 32.
// history_sum must equal the sum of the history array at all times.
TSM_TIMESTAMP average(const TSManager *t) { return t->history_sum >> 5; }
TSM_TIMESTAMP half_interval(const TSManager *t) { return t->history_sum >> 6; }

// Counts the stored entries, not the missing ones. The capacity is added first so that a wrapped
// ring does not go negative: write 2, read 126, capacity 128 gives 4.
int pending_slots(const TSManager *t) {
    return (t->write_index - t->read_index + t->capacity) % t->capacity;
}

// Takes one timestamp into the pending set. Mode 0 stores only real values and merely counts the
// missing ones, so there pending equals the stored slots plus missing_count. Mode 1 stores every
// value, none included, to keep the arrival order.
void receive(TSManager *t, TSM_TIMESTAMP ts, void *key) {
    // The first call of a run does not count here. A stream whose only timestamp sits on its first
    // buffer is therefore still treated as untimed, and send goes on extrapolating when nothing is
    // pending.
    if (TSM_TIMESTAMP_IS_VALID(ts) && t->receive_calls != 0) t->timed_input_seen = 1;
    t->receive_calls++;
    // One slot always stays free because equal indices mean an empty ring. A timestamp that
    // arrives beyond that is dropped.
    if (t->pending >= t->capacity - 1) {
        if (debug_level >= 1) printf("TSM:Too many timestamps recieved!! (cnt=%d)\n", t->pending);
        return;
    }
    t->pending++;
    if (t->order_mode == 0) {
        // The first real value of a run skips the jump check, since last_received still belongs to
        // the run before.
        if (TSM_TIMESTAMP_IS_VALID(ts) && t->await_first_receive) {
            t->await_first_receive = 0;
            t->last_received = ts;
        } else if (TSM_TIMESTAMP_IS_VALID(ts)) {
            // The value after a held one decides whether the jump was real. With 1 s received
            // last, 20 s is held; if 20.04 s follows, last_received moves there and it passes. If
            // 1.08 s follows, it is compared with 1 s and passes as usual. Either way the hold
            // ends.
            if (t->held_jump != 0) {
                if (ts >= t->held_jump) t->last_received = ts;
                t->held_jump = 0;
            }
            // The difference of two signed values, taken unsigned: ts is the larger.
            if (ts > t->last_received &&
                (uint64_t)ts - (uint64_t)t->last_received > (uint64_t)t->jump_limit) {
                // The held value itself is never stored: it becomes a missing timestamp, so its
                // frame gets an extrapolated one.
                t->held_jump = ts;
                ts = TSM_TIMESTAMP_NONE;
            }
        }
        if (!TSM_TIMESTAMP_IS_VALID(ts)) {
            t->missing_count++;
        } else {
            TSMEntry &e = t->ring[t->write_index];
            e.ts = ts;
            // The count of frames handed out at which this entry no longer yields to missing ones.
            // With 10 given, 3 stored and 1 missing it is 16. It must be computed before
            // write_index moves, or the entry would count itself.
            e.due = t->given_count + (uint64_t)pending_slots(t) + (uint64_t)t->missing_count + 2;
            e.key = key;
            t->last_received = ts;
            t->write_index = (t->write_index + 1) % t->capacity;
        }
    } else if (t->order_mode == 1) {
        t->ring[t->write_index].ts = ts;
        t->write_index = (t->write_index + 1) % t->capacity;
    }
    if (debug_level >= 3) {
        TimeParts p = parts(ts);
        printf("TSM:++Receive %d:" TSM_TIME_FMT ", invalid:%d, size:%d key %p\n", t->receive_calls,
               TSM_TIME_ARGS(p), t->missing_count, t->pending, key);
    }
}

void print_send(const TSManager *t, TSM_TIMESTAMP result, TSM_TIMESTAMP interval, void *key) {
    if (debug_level < 3) return;
    TimeParts r = parts(result), i = parts(interval), a = parts(average(t));
    printf("TSM:--Send %d:" TSM_TIME_FMT ", int:" TSM_TIME_FMT ", avg:" TSM_TIME_FMT " inkey %p\n",
           t->send_calls, TSM_TIME_ARGS(r), TSM_TIME_ARGS(i), TSM_TIME_ARGS(a), key);
}

// Mode 0: the smallest pending timestamp (the earliest of equals); with a
// key the scan ends at the first entry of that key. -1 when none is pending.
int find_candidate(const TSManager *t, void *key) {
    int best = -1;
    for (int i = t->read_index; i != t->write_index; i = (i + 1) % t->capacity) {
        // The comparison comes before the key test, so the entry of the key still takes part.
        // Entries behind it do not. A null key or one that is not found scans the whole ring.
        if (best < 0 || t->ring[i].ts < t->ring[best].ts) best = i;
        if (key && t->ring[i].key == key) break;
    }
    return best;
}

void add_interval(TSManager *t, TSM_TIMESTAMP interval) {
    // Gaps of at least twice the average are taken for lost frames or pauses and left out, but
    // only four in a row. The fifth enters the history, so a real drop in frame rate is still
    // learned.
    if (interval >= 2 * average(t) && t->long_gap_run <= 3) {
        t->long_gap_run++;
        return;
    }
    t->long_gap_run = 0;
    // The oldest interval leaves the sum as the new one enters, which keeps the average current
    // without adding up all 32 values.
    t->history_sum -= t->history[t->history_index];
    t->history[t->history_index] = interval;
    t->history_index = (t->history_index + 1) % TSM_HISTORY_SIZE;
    t->history_sum += interval;
}

// Picks the next timestamp in mode 0 from the stored entries or from the extrapolated value. With
// take unset it computes the same answer but changes nothing in the manager.
TSM_TIMESTAMP send_reorder(TSManager *t, void *key, bool take, TSM_TIMESTAMP *interval_out) {
    TSM_TIMESTAMP expected = t->await_first_send ? t->position : t->position + average(t);
    TSM_TIMESTAMP result;
    int c = find_candidate(t, key);
    // No stored value is left, so whatever is pending has no timestamp and the extrapolated value
    // stands in for it.
    if (c < 0) {
        result = expected;
        if (take) t->missing_count--;
    } else if (t->missing_count != 0 && t->ring[c].ts >= expected + half_interval(t) &&
               t->given_count < t->ring[c].due) {
        result = expected;  // a frame without a timestamp comes first
        if (take) t->missing_count--;
    } else {
        result = t->ring[c].ts;
        if (take) {
            // The head entry moves into the freed slot so that removal needs no shifting. From
            // then on ring order may differ from arrival order.
            if (c != t->read_index) t->ring[c] = t->ring[t->read_index];
            t->read_index = (t->read_index + 1) % t->capacity;
        }
    }
    // The first frame has no predecessor, so neither the clamp nor the interval history applies to
    // it.
    if (t->await_first_send) {
        if (take) {
            t->position = result;
            t->given_count++;
            t->await_first_send = 0;
        }
        return result;
    }
    TSM_TIMESTAMP interval;
    // Output must not run backwards: a late value repeats the last position and its interval
    // counts as 0.
    if (result <= t->position) {
        result = t->position;
        interval = 0;
    } else {
        interval = result - t->position;
    }
    *interval_out = interval;
    if (debug_level >= 2) {
        TSM_TIMESTAMP limit = average(t) * 3 / 2;
        if (interval > limit) {
            TimeParts i = parts(interval), l = parts(limit);
            printf("TSM:Jitter1:" TSM_TIME_FMT " " TSM_TIME_FMT "\n", TSM_TIME_ARGS(i), TSM_TIME_ARGS(l));
        } else if (interval == 0) {
            TimeParts i = parts(interval);
            printf("TSM:Jitter:" TSM_TIME_FMT "\n", TSM_TIME_ARGS(i));
        }
    }
    if (!take) return result;
    add_interval(t, interval);
    t->position = result;
    t->given_count++;
    t->await_first_send = 0;
    return result;
}

// Common body of the send and query operations. A take consumes one pending timestamp; a peek
// raises both counters here and lowers them again before it returns, so the manager ends up as it
// was.
TSM_TIMESTAMP send(TSManager *t, void *key, bool take) {
    if (!t) return TSM_TIMESTAMP_NONE;
    if (take) {
        t->send_calls++;
    } else {  // a peek answers as if one more timestamp without a value were pending
        t->pending++;
        t->missing_count++;
    }
    TSM_TIMESTAMP result = TSM_TIMESTAMP_NONE, interval = 0;
    if (t->pending <= 0) {
        // More frames than timestamps. An untimed stream runs on the average alone, from start 0
        // at the default rate 0, 33333333, 66666666. Once timed input has been seen the answer is
        // none and position stays.
        if (!t->timed_input_seen) {
            result = t->await_first_send ? t->position : t->position + average(t);
            if (take) {
                t->await_first_send = 0;
                t->position = result;
            }
        }
        if (debug_level >= 1) printf("TSM:Too many timestamps send!!\n");
        return result;
    }
    if (take) t->pending--;
    if (t->order_mode == 0) {
        result = send_reorder(t, key, take, &interval);
    } else if (t->order_mode == 1) {
        // Mode 1 hands values out as they arrived: no clamp, no extrapolation, and none is passed
        // on as none.
        result = t->ring[t->read_index].ts;
        if (take) {
            t->read_index = (t->read_index + 1) % t->capacity;
            t->position = result;
        }
    }
    if (take) {
        print_send(t, result, interval, key);
    } else {
        t->pending--;
        t->missing_count--;
    }
    return result;
}

// Consumes bytes from the head of the input list; the timestamp of the
// record in which they end, or none when it has been handed on already.
TSM_TIMESTAMP consume(TSMInputList *l, int bytes, bool mark) {
    TSM_TIMESTAMP result = TSM_TIMESTAMP_NONE;
    // The last record touched supplies the result. With buffers of 100 and 50 bytes, consuming 120
    // removes the first, leaves 30 in the second and returns the second's timestamp. A size beyond
    // the queue stops at its end.
    while (bytes > 0 && l->head) {
        TSMInputRecord *r = l->head;
        result = r->used ? TSM_TIMESTAMP_NONE : r->ts;
        // Two frames out of one buffer must not share its timestamp: the second gets none and is
        // extrapolated later. A flush does not mark, so the buffer it ends in can still give its
        // timestamp to a later frame.
        if (mark) r->used = 1;
        if (r->bytes_left > bytes) {
            r->bytes_left -= bytes;
            break;
        }
        l->head = r->link;
        if (!l->head) l->tail = nullptr;
        else if (l->head->same) l->head->used = r->used;
        bytes -= r->bytes_left;
        l->record_count--;
        r->link = l->free_records;
        l->free_records = r;
    }
    return result;
}

}  // namespace

extern "C" {

TSManager *createTSManager(int ring_size) {
    auto *t = static_cast<TSManager *>(malloc(sizeof(TSManager)));
    debug = getenv(debug_env);
    if (debug) debug_level = atoi(debug);
    if (!t) return nullptr;
    memset(t, 0, sizeof *t);
    if (ring_size < 1) ring_size = kDefaultRing;
    t->capacity = ring_size;
    // Zeroed: a mode-1 peek may read a slot that was never written.
    t->ring = static_cast<TSMEntry *>(calloc((size_t)ring_size, sizeof(TSMEntry)));
    if (!t->ring) {
        free(t);
        return nullptr;
    }
    // Resync leaves the history and the jump limit alone, so both are set up here, once per
    // manager.
    resyncTSManager(t, 0, 0);
    t->history_index = 0;
    for (TSM_TIMESTAMP &h : t->history) h = kDefaultInterval;
    t->history_sum = kDefaultInterval * TSM_HISTORY_SIZE;
    t->jump_limit = kJumpLimit;
    return t;
}

void destroyTSManager(TSManager *tsm) {
    if (!tsm) return;
    // Queued and free records all live inside these blocks, so neither list needs walking.
    for (TSMRecordBlock *b = tsm->input_list.blocks; b;) {
        TSMRecordBlock *next = b->next;
        free(b);
        b = next;
    }
    free(tsm->ring);
    free(tsm);
}

void resyncTSManager(TSManager *tsm, TSM_TIMESTAMP start, int mode) {
    if (!tsm) return;
    TSMInputList &l = tsm->input_list;
    // Queued records go back to the free list; their memory is kept for the next run.
    while (l.head) {
        TSMInputRecord *r = l.head;
        l.head = r->link;
        r->link = l.free_records;
        l.free_records = r;
    }
    l.tail = nullptr;
    l.record_count = 0;
    tsm->await_first_send = 1;
    tsm->await_first_receive = 1;
    tsm->held_jump = 0;
    // The interval history is not reset, so the learned frame rate carries over into the new run.
    if (TSM_TIMESTAMP_IS_VALID(start)) tsm->position = start;
    tsm->write_index = tsm->read_index = 0;
    tsm->given_count = 0;
    tsm->send_calls = tsm->missing_count = tsm->pending = tsm->receive_calls = 0;
    tsm->timed_input_seen = tsm->long_gap_run = 0;
    tsm->order_mode = mode;
}

void setTSManagerFrameRate(TSManager *tsm, int fps_n, int fps_d) {
    TSM_TIMESTAMP interval = kDefaultInterval;
    // The division is whole, so 80999/1000 still passes and 81/1 does not. 24000/1001 gives
    // 41708333 ns.
    if (fps_n > 0 && fps_d > 0 && fps_n / fps_d <= 80)
        interval = (TSM_TIMESTAMP)fps_d * 1000000000LL / fps_n;
    if (!tsm) return;
    for (TSM_TIMESTAMP &h : tsm->history) h = interval;
    tsm->history_sum = interval * TSM_HISTORY_SIZE;
    if (debug && debug_level >= 3) {
        TimeParts p = parts(interval);
        printf("TSM:Set frame intrval:" TSM_TIME_FMT "\n", TSM_TIME_ARGS(p));
    }
}

void TSManagerReceive(TSManager *tsm, TSM_TIMESTAMP ts) {
    if (tsm) receive(tsm, ts, nullptr);
}

// Only queues the buffer with its size. Nothing becomes pending until TSManagerValid2 reports
// consumed bytes; a buffer without a size goes straight into the ring as in the plain scheme.
void TSManagerReceive2(TSManager *tsm, TSM_TIMESTAMP ts, int size) {
    if (debug_level >= 4) {
        TimeParts p = parts(ts);
        printf("TSM:receive2 " TSM_TIME_FMT " size %d\n", TSM_TIME_ARGS(p), size);
    }
    if (!tsm) return;
    if (size <= 0) {
        TSManagerReceive(tsm, ts);
        return;
    }
    TSMInputList &l = tsm->input_list;
    TSMInputRecord *r = l.free_records;
    if (r) {
        l.free_records = r->link;
    } else {
        auto *b = static_cast<TSMRecordBlock *>(malloc(sizeof(TSMRecordBlock)));
        if (!b) return;
        b->next = l.blocks;
        l.blocks = b;
        // Record 0 serves this call and the other 511 go on the free list, pushed backwards so
        // that they come off in ascending order.
        for (int i = TSM_RECORDS_PER_BLOCK - 1; i >= 1; --i) {
            b->records[i].link = l.free_records;
            l.free_records = &b->records[i];
        }
        r = &b->records[0];
    }
    r->used = 0;
    // Must be read before the new record is linked, while tail is still its predecessor.
    r->same = l.tail && l.tail->ts == ts;
    r->link = nullptr;
    r->bytes_left = size;
    r->ts = ts;
    if (l.tail) l.tail->link = r;
    else l.head = r;
    l.tail = r;
    l.record_count++;
}

// Called per decoded frame: the bytes it consumed choose a timestamp, which becomes pending under
// its key. When the buffer's value is already used, the frame counts as missing one.
void TSManagerValid2(TSManager *tsm, int size, void *key) {
    if (debug_level >= 4) printf("TSM:valid2 size %d\n", size);
    if (!tsm) return;
    receive(tsm, consume(&tsm->input_list, size, true), key);
}

// Drops bytes that yield no frame; nothing becomes pending.
void TSManagerFlush2(TSManager *tsm, int size) {
    if (tsm) consume(&tsm->input_list, size, false);
}

TSM_TIMESTAMP TSManagerSend(TSManager *tsm) { return send(tsm, nullptr, true); }
TSM_TIMESTAMP TSManagerSend2(TSManager *tsm, void *key) { return send(tsm, key, true); }
TSM_TIMESTAMP TSManagerQuery(TSManager *tsm) { return send(tsm, nullptr, false); }
TSM_TIMESTAMP TSManagerQuery2(TSManager *tsm, void *key) { return send(tsm, key, false); }

TSM_TIMESTAMP getTSManagerFrameInterval(TSManager *tsm) { return tsm ? average(tsm) : 0; }
TSM_TIMESTAMP getTSManagerPosition(TSManager *tsm) { return tsm ? tsm->position : 0; }
// Counts input buffers still queued by size, not the timestamps pending in the ring.
int getTSManagerPreBufferCnt(TSManager *tsm) { return tsm ? tsm->input_list.record_count : 0; }

}  // extern "C"
