// Global names: one registry file under root/names, rewritten whole under an
// flock. A line is "<owner id> <data> <opt> <name as 4 hex digits a code>".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "platform/tkse.h"

namespace core {
namespace {

// Maps names to 32-bit values for the processes that share the root. Each lookup or change takes
// the file lock through a Registry object, loads the whole file into a vector and searches it by
// hex key; changes are stored back before the object goes out of scope and unlocks. An entry
// counts only while its owner is alive: a lookup treats a dead owner's entry as absent, and a
// create replaces it.
constexpr size_t kNameMax = 255;  // codes

struct Entry {
    int owner;
    int32_t data;
    uint32_t opt;
    std::string key;
};

// Hex key of a name; empty when the name is null, empty or too long.
std::string name_key(const TC *name) {
    std::string k;
    if (!name) return k;
    size_t n = 0;
    while (name[n]) {
        // 255 codes pass; a 256th returns the empty key, which callers reject.
        if (++n > kNameMax) return std::string();
    }
    // Four digits and the terminator: code 0x41 becomes "0041".
    char b[5];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%04x", name[i]);
        k += b;
    }
    return k;
}

// Holds the registry lock for the scope.
struct Registry {
    int fd = -1;
    explicit Registry(int op) {
        fd = open(root_path("names/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            while (flock(fd, op) < 0 && errno == EINTR) {
            }
    }
    ~Registry() {
        if (fd >= 0) close(fd);
    }
    bool ok() const { return fd >= 0; }

    std::vector<Entry> load() const {
        std::vector<Entry> v;
        FILE *f = fopen(root_path("names/registry").c_str(), "re");
        if (!f) return v;
        // The longest key is 255 * 4 = 1020 digits, so a line with its three numbers fits, and so
        // does the key buffer.
        char line[1200];
        while (fgets(line, sizeof line, f)) {
            Entry e;
            char key[1100];
            if (sscanf(line, "%d %d %u %1099s", &e.owner, &e.data, &e.opt, key) == 4) {
                e.key = key;
                v.push_back(e);
            }
        }
        fclose(f);
        return v;
    }

    int store(const std::vector<Entry> &v) const {
        std::string tmp = root_path("names/registry.new");
        FILE *f = fopen(tmp.c_str(), "we");
        if (!f) return TKSE_E_SYS;
        for (auto &e : v) fprintf(f, "%d %d %u %s\n", e.owner, e.data, e.opt, e.key.c_str());
        bool ok = fflush(f) == 0;
        ok = fclose(f) == 0 && ok;
        if (!ok || rename(tmp.c_str(), root_path("names/registry").c_str()) < 0) return TKSE_E_SYS;
        return TKSE_E_OK;
    }
};

}  // namespace

void names_purge(int pid) {
    Registry r(LOCK_EX);
    if (!r.ok()) return;
    auto v = r.load();
    size_t n = v.size();
    // Going backwards, an erase shifts only entries already checked.
    for (size_t i = v.size(); i-- > 0;)
        if (v[i].owner == pid) v.erase(v.begin() + (long)i);
    if (v.size() != n) r.store(v);
}

}  // namespace core

extern "C" {

int tkse_cre_nam(const TC *name, int32_t data, uint32_t opt) {
    std::string key = core::name_key(name);
    if (key.empty()) return TKSE_E_PAR;
    // Attach before locking: a first attach runs names_purge(), which takes this lock on another
    // descriptor and would wait for ever on ours.
    int me = tkse_attach(0);
    if (me < 0) return me;
    core::Registry r(LOCK_EX);
    if (!r.ok()) return TKSE_E_SYS;
    auto v = r.load();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].key != key) continue;
        // A live owner blocks the name even when it is the caller itself.
        if (core::pid_alive(v[i].owner)) return TKSE_E_OBJ;
        v.erase(v.begin() + (long)i);  // left by a process that has gone
        break;
    }
    v.push_back({me, data, opt, key});
    return r.store(v);
}

int tkse_get_nam(const TC *name, int32_t *data) {
    std::string key = core::name_key(name);
    if (key.empty() || !data) return TKSE_E_PAR;
    if (core::root_init() < 0) return TKSE_E_SYS;
    core::Registry r(LOCK_SH);
    if (!r.ok()) return TKSE_E_SYS;
    for (auto &e : r.load()) {
        if (e.key != key) continue;
        // The dead entry stays in the file, since a shared lock does not allow a rewrite.
        if (!core::pid_alive(e.owner)) return TKSE_E_NOEXS;
        *data = e.data;
        return TKSE_E_OK;
    }
    return TKSE_E_NOEXS;
}

int tkse_del_nam(const TC *name) {
    std::string key = core::name_key(name);
    if (key.empty()) return TKSE_E_PAR;
    if (core::root_init() < 0) return TKSE_E_SYS;
    core::Registry r(LOCK_EX);
    if (!r.ok()) return TKSE_E_SYS;
    auto v = r.load();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].key != key) continue;
        // Create keeps keys unique, so the first match is the only one.
        v.erase(v.begin() + (long)i);
        return r.store(v);
    }
    return TKSE_E_NOEXS;
}

}  // extern "C"
