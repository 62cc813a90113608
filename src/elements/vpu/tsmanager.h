// Timestamp manager of the video decoder: takes the timestamp of every input
// buffer and hands out one increasing timestamp for every frame that leaves
// the decoder (shown or thrown away), filling gaps by extrapolation from the
// average of the last 32 intervals and holding back implausible forward
// jumps. Two schemes share one ring of pending timestamps: plain (one
// timestamp per input buffer, one per output frame) and keyed (input buffers
// queued with their sizes; a decoded frame's consumed bytes pick the
// timestamp, which is recorded under the frame's key and looked up by it).
//
// No locks and no threads: the decoder calls it from its streaming thread.
// Every operation but createTSManager accepts a null manager.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Signed nanoseconds; all bits set means none.
typedef int64_t TSM_TIMESTAMP;
#define TSM_TIMESTAMP_NONE ((TSM_TIMESTAMP)-1)
#define TSM_TIMESTAMP_IS_VALID(ts) ((ts) != TSM_TIMESTAMP_NONE)

#define TSM_HISTORY_SIZE 32
#define TSM_RECORDS_PER_BLOCK 512

// One ring slot.
typedef struct TSMEntry {
    TSM_TIMESTAMP ts;  // mode 1 may store none
    uint64_t due;      // given_count by which it is expected out (mode 0)
    void *key;         // frame of the keyed scheme; null in the plain scheme
} TSMEntry;

// One input buffer of the keyed scheme.
typedef struct TSMInputRecord {
    TSM_TIMESTAMP ts;
    struct TSMInputRecord *link;  // next record (queue or free list)
    unsigned used : 1;            // this buffer's timestamp has been handed on
    unsigned same : 1;            // the record before it had the same timestamp
    int32_t bytes_left;
} TSMInputRecord;

// Records come in blocks, freed only with the manager.
typedef struct TSMRecordBlock {
    struct TSMRecordBlock *next;
    TSMInputRecord records[TSM_RECORDS_PER_BLOCK];
} TSMRecordBlock;

typedef struct TSMInputList {
    TSMInputRecord *head, *tail;  // oldest first
    TSMInputRecord *free_records;
    TSMRecordBlock *blocks;
    int32_t record_count;
} TSMInputList;

typedef struct TSManager {
    int32_t await_first_send;
    int32_t await_first_receive;
    int32_t write_index;
    int32_t read_index;
    TSM_TIMESTAMP position;       // last timestamp handed out
    TSM_TIMESTAMP last_received;  // last timestamp stored in mode 0
    TSM_TIMESTAMP held_jump;      // held back as a possible jump; 0 none
    TSM_TIMESTAMP jump_limit;
    int32_t missing_count;  // pending timestamps without a value (mode 0)
    int32_t order_mode;     // 0 reorder, 1 in order
    int32_t capacity;
    int32_t history_index;
    TSM_TIMESTAMP history_sum;
    TSM_TIMESTAMP history[TSM_HISTORY_SIZE];
    TSMEntry *ring;
    uint64_t given_count;
    int32_t send_calls;
    int32_t receive_calls;
    int32_t pending;
    int32_t timed_input_seen;
    int32_t long_gap_run;
    TSMInputList input_list;
} TSManager;

// n < 1 gives 128 slots. Resynced at 0 in mode 0 with a 30 fps history.
TSManager *createTSManager(int ring_size);
void destroyTSManager(TSManager *tsm);
// Empties the manager and starts a new run; a start of none keeps position.
void resyncTSManager(TSManager *tsm, TSM_TIMESTAMP start, int mode);
void setTSManagerFrameRate(TSManager *tsm, int fps_n, int fps_d);

void TSManagerReceive(TSManager *tsm, TSM_TIMESTAMP ts);
void TSManagerReceive2(TSManager *tsm, TSM_TIMESTAMP ts, int size);
void TSManagerValid2(TSManager *tsm, int size, void *key);
void TSManagerFlush2(TSManager *tsm, int size);

TSM_TIMESTAMP TSManagerSend(TSManager *tsm);
TSM_TIMESTAMP TSManagerSend2(TSManager *tsm, void *key);
TSM_TIMESTAMP TSManagerQuery(TSManager *tsm);
TSM_TIMESTAMP TSManagerQuery2(TSManager *tsm, void *key);

TSM_TIMESTAMP getTSManagerFrameInterval(TSManager *tsm);
TSM_TIMESTAMP getTSManagerPosition(TSManager *tsm);
int getTSManagerPreBufferCnt(TSManager *tsm);

#ifdef __cplusplus
}
#endif
