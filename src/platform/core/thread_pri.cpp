// Thread priorities on the device's scale, mapped onto host nice values and
// recorded per thread.
#include <errno.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/tkse.h"

namespace {

std::mutex &record_lock() {
    static auto *m = new std::mutex;  // never destroyed: threads may end after exit starts
    return *m;
}
std::unordered_map<pid_t, int> &records() {
    static auto *r = new std::unordered_map<pid_t, int>;
    return *r;
}

// Drops the caller's record when its thread ends, so a later thread that
// gets the same id starts at the default.
struct ThreadRecord {
    bool held = false;
    ~ThreadRecord() {
        if (!held) return;
        std::lock_guard<std::mutex> hold(record_lock());
        records().erase(gettid());
    }
};
thread_local ThreadRecord self_record;

}  // namespace

int tkse_thread_priority_nice(int pri) {
    if (pri < TKSE_THREAD_PRI_MIN || pri > TKSE_THREAD_PRI_MAX) return TKSE_E_PAR;
    const int span = TKSE_THREAD_PRI_MAX - TKSE_THREAD_PRI_MIN;
    return ((TKSE_THREAD_PRI_MAX - pri) * 19 + span / 2) / span;
}

int tkse_set_thread_priority(int pri) {
    const int nice = tkse_thread_priority_nice(pri);
    if (nice < 0) return nice;
    // On Linux PRIO_PROCESS with a thread id sets that thread alone.
    const pid_t tid = gettid();
    if (setpriority(PRIO_PROCESS, tid, nice) < 0)
        return errno == EACCES || errno == EPERM ? TKSE_E_PERM : TKSE_E_SYS;
    std::lock_guard<std::mutex> hold(record_lock());
    records()[tid] = pri;
    self_record.held = true;
    return TKSE_E_OK;
}

int tkse_ref_thread_priority(int tid) {
    if (tid == 0) tid = gettid();
    if (tid < 0) return TKSE_E_NOEXS;
    {
        std::lock_guard<std::mutex> hold(record_lock());
        auto it = records().find(tid);
        if (it != records().end()) return it->second;
    }
    struct stat st;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    return stat(task.c_str(), &st) == 0 ? TKSE_THREAD_PRI_DEFAULT : TKSE_E_NOEXS;
}
