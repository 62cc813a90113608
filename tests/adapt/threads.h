// The threads of this process as the host and the platform see them.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tkse.h"
#include "testsupport.h"

namespace threads {

struct Task {
    int tid = 0;
    std::string name;  // the host's thread name (15 characters at most)
    int nice = 0;
    int priority = 0;  // the platform's record
};

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Host nice value of thread tid of this process (0: the caller).
inline int nice_of(int tid) {
    if (tid == 0) tid = gettid();
    const std::string stat = ts::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    // Fields after the name in parentheses start at field 3; nice is 19.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -100;
    const char *p = stat.c_str() + at + 1;
    for (int field = 3; field < 19; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    return atoi(p);
}

inline std::vector<Task> list() {
    std::vector<Task> out;
    DIR *d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        Task t;
        t.tid = atoi(e->d_name);
        t.name = trim(ts::read_file("/proc/self/task/" + std::string(e->d_name) + "/comm"));
        t.nice = nice_of(t.tid);
        t.priority = tkse_ref_thread_priority(t.tid);
        if (t.priority == TKSE_E_NOEXS) continue;  // ended meanwhile
        out.push_back(t);
    }
    closedir(d);
    return out;
}

}  // namespace threads
