// pbkctl: the UI application's stand-in.
//
//   pbkctl [--root DIR] [--to NAME] [--timeout MS] [--no-flag] [--path P]
//          [--type T] [--size S] CODE [WORD ...]
//   pbkctl [--root DIR] listen [--as ID] [--count N] [--timeout MS]
//
// Exit status: 0 done, 1 failure, 2 no such service, 3 time-out.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pbkctl/ui_msg.h"
#include "platform/tkse.h"

namespace {

// Sends one command message to a named process, or listens and prints the messages that arrive.
// main reads the options and picks run_send or run_listen. A send puts the addresses of shared
// result cells into the message, waits on an event flag named in it, and then prints what the
// receiver left in the cells. Both paths attach to the platform before any other call that needs
// it, and failures leave through die, whose code becomes the exit status.
const char kUsage[] =
    "usage: pbkctl [--root DIR] [--to NAME] [--timeout MS] [--no-flag] [--path P]\n"
    "              [--type T] [--size S] CODE [WORD ...]\n"
    "       pbkctl [--root DIR] listen [--as ID] [--count N] [--timeout MS]\n"
    "WORD: an integer, '@' (result cell, initially -1) or '@=N' (result cell, initially N)\n";

// The same bit goes out in the message and is waited for afterwards, so the receiver has to set
// exactly this pattern.
constexpr uint32_t kFlagPattern = 1;

// Never returns, so callers need no else branch after it. exit does not unwind the stack, so the
// callers' local objects are not destroyed.
[[noreturn]] void die(int code, const std::string &text) {
    fprintf(stderr, "%s\n", text.c_str());
    exit(code);
}

// Usage errors exit with 1, because 2 already means that there is no such service.
[[noreturn]] void usage(const std::string &why) { die(1, "pbkctl: " + why + "\n" + kUsage); }

// A 32-bit word: decimal (leading zeros allowed) or 0x hex; unsigned values
// wrap.
bool parse_word(const char *s, int32_t *out) {
    // strtoll would read an empty text as 0 without an error.
    if (!s || !*s) return false;
    // Skips a sign so that "-0x10" is still seen as hex.
    const char *digits = s + (*s == '-' || *s == '+');
    // The base is chosen here rather than left to strtoll, which would read "010" as octal 8; this
    // way it is ten.
    bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    char *end;
    // strtoll sets errno only on failure, so an old value has to be cleared first.
    errno = 0;
    long long v = strtoll(s, &end, hex ? 16 : 10);
    // Accepts -2147483648 to 4294967295. The upper half wraps: 4294967295 is stored as -1.
    if (errno || *end || v < INT32_MIN || v > (long long)UINT32_MAX) return false;
    *out = (int32_t)(uint32_t)v;
    return true;
}

// The range is tested after wrapping, so 4294967295 arrives as -1 and is refused wherever lo is 0
// or more.
int32_t word_opt(const char *name, const char *s, long long lo, long long hi) {
    int32_t v;
    if (!parse_word(s, &v) || v < lo || v > hi) usage(std::string("bad value for ") + name);
    return v;
}

// One '@' word of the command line. Its memory is allocated only after the attach; until then p is
// null.
struct Cell {
    int arg;
    int32_t init;
    int32_t *p;
};

int run_send(const std::string &to, int timeout, bool flag, const std::string &path, int type, int size,
             const std::vector<const char *> &words) {
    // Every argument is checked before the platform is touched.
    int32_t code;
    if (words.empty()) usage("missing CODE");
    if (!parse_word(words[0], &code)) usage(std::string("bad CODE '") + words[0] + "'");
    // CODE itself is words[0], so seven words fill the six argument fields.
    if (words.size() > 7) usage("at most six argument words");
    // 255 characters and the terminator fill cmd_path exactly.
    if (path.size() > 255) usage("path longer than 255 characters");
    if (to.empty() || to.size() > 255) usage("NAME must have 1 to 255 characters");
    ui_cmd_msg m = {};
    m.msg_type = type;
    // Counts the body alone, without the 8-byte header.
    m.msg_size = size;
    m.cmd_code = code;
    std::vector<Cell> cells;
    for (size_t i = 1; i < words.size(); ++i) {
        const char *w = words[i];
        if (w[0] != '@') {
            if (!parse_word(w, &m.cmd_args[i - 1])) usage(std::string("bad WORD '") + w + "'");
            continue;
        }
        int32_t init = -1;
        // '@' keeps -1 and '@=7' starts at 7, while '@7' is refused.
        if (w[1] && (w[1] != '=' || !parse_word(w + 2, &init))) usage(std::string("bad WORD '") + w + "'");
        cells.push_back({(int)i - 1, init, nullptr});
    }

    int me = tkse_attach(0);
    if (me < 0) die(1, "pbkctl: cannot attach to the platform at " + std::string(tkse_root()) + " (" +
                           std::to_string(me) + ")");
    // The extra element leaves room for the terminator.
    std::vector<TC> tname(to.size() + 1);
    eucstotcs(tname.data(), to.c_str(), tname.size());
    int32_t pid = 0;
    int r = tkse_get_nam(tname.data(), &pid);
    if (r == TKSE_E_NOEXS) die(2, "no such service: " + to);
    if (r < 0) die(1, "pbkctl: cannot look up " + to + " (" + std::to_string(r) + ")");

    for (Cell &c : cells) {
        c.p = static_cast<int32_t *>(Smalloc(sizeof(int32_t)));
        if (!c.p) die(1, "pbkctl: Smalloc failed");
        *c.p = c.init;
        // The field has 32 bits, so the cell's address must fit into them.
        m.cmd_args[c.arg] = (int32_t)(uintptr_t)c.p;
    }
    // Never smaller than the whole message, since all 520 bytes are copied in below: --size 0
    // still gives 520 bytes, and --size 1000 gives 1008 with a zero tail.
    std::vector<char> buf(std::max<size_t>(sizeof(ui_cmd_msg), 8 + (size_t)size), 0);
    int fid = 0;
    if (flag) {
        // Created before the send, because the receiver may set it as soon as the message arrives.
        fid = tkse_cre_flg(0, 0);
        if (fid < 0) die(1, "pbkctl: cannot create an event flag (" + std::to_string(fid) + ")");
        m.flag_id = fid;
        m.flag_pattern = kFlagPattern;
    }
    memcpy(m.cmd_path, path.c_str(), path.size());
    memcpy(buf.data(), &m, sizeof m);
    r = tkse_snd_msg(pid, buf.data(), 0);
    // The process can end between the lookup and the send, so this case is tested again with the
    // same status.
    if (r == TKSE_E_NOEXS) die(2, "no such service: " + to);
    if (r < 0) die(1, "pbkctl: send to process " + std::to_string(pid) + " failed (" + std::to_string(r) + ")");
    // With --no-flag nothing is waited for, and the cells are printed as they stand right after
    // the send.
    if (flag) {
        r = tkse_wai_flg(fid, kFlagPattern, TKSE_WAI_OR, timeout, nullptr);
        // Deleted before the result is examined, so the flag is removed after a time-out or an
        // error too.
        tkse_del_flg(fid);
        // The cells stay allocated: a late answer may still be written into them.
        if (r == TKSE_E_TMOUT) die(3, "timeout: no completion flag");
        if (r < 0) die(1, "pbkctl: waiting for the completion flag failed (" + std::to_string(r) + ")");
    }
    std::string out = "ok";
    // Cells are numbered in the order of the '@' words, not by argument: in "7 5 @" cell0 belongs
    // to the second argument.
    for (size_t k = 0; k < cells.size(); ++k) out += " cell" + std::to_string(k) + "=" + std::to_string(*cells[k].p);
    printf("%s\n", out.c_str());
    for (Cell &c : cells) Sfree(c.p);
    return 0;
}

// The time-out covers the whole run, not each message: the time left is worked out again before
// each receive.
int run_listen(int as, int count, int timeout) {
    int me = tkse_attach(as);
    if (me == TKSE_E_OBJ) die(1, "pbkctl: process id " + std::to_string(as) + " is taken");
    if (me < 0) die(1, "pbkctl: cannot attach as process id " + std::to_string(as) + " (" + std::to_string(me) + ")");
    std::vector<char> buf(8 + TKSE_MSG_MAX);
    int64_t got = 0;
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // A count of 0 has no end of its own; the loop then stops only through a time-out or an error.
    while (count == 0 || got < count) {
        int left = -1;
        if (timeout >= 0) {
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s is 1000 -
            // 800 = 200 ms.
            long el = (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
            left = el >= timeout ? 0 : (int)(timeout - el);
        }
        // Clears the previous message, so a shorter one shows zeros in the fields it does not
        // fill.
        memset(buf.data(), 0, buf.size());
        // With no time left the receive is not called at all, so --timeout 0 ends at once with 0
        // messages.
        int r = left == 0 ? TKSE_E_TMOUT : tkse_rcv_msg_tmo(0xffffffffu, buf.data(), (int)buf.size(), left);
        if (r == TKSE_E_TMOUT) die(3, "timeout: " + std::to_string(got) + " message(s) received");
        if (r < 0) die(1, "pbkctl: receive failed (" + std::to_string(r) + ")");
        ui_cmd_msg m;
        memcpy(&m, buf.data(), sizeof m);
        // The length is bounded because a received path may fill the field without a terminator.
        std::string path(m.cmd_path, strnlen(m.cmd_path, sizeof m.cmd_path));
        for (char &c : path)
            if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';  // keep one line per message
        printf("msg code=%d args=%d,%d,%d,%d,%d,%d flag=%d path=%s\n", m.cmd_code, m.cmd_args[0], m.cmd_args[1],
               m.cmd_args[2], m.cmd_args[3], m.cmd_args[4], m.cmd_args[5], m.flag_id, path.c_str());
        // Output to a pipe is buffered in blocks; flushing lets a reader see each message as it
        // arrives.
        fflush(stdout);
        ++got;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string to = "qplay", path;
    int timeout = 5000, type = UI_MSG_TYPE, size = UI_MSG_BODY;
    // timeout_set tells a given time-out from the 5000 default, which is meant for sending only.
    bool flag = true, timeout_set = false;
    std::vector<const char *> words;
    int i = 1;
    // Moves i on to the value, so the loop's own ++i then goes to the next argument. Both loops
    // share it.
    auto value = [&](const char *opt) -> const char * {
        if (i + 1 >= argc) usage(std::string("missing value for ") + opt);
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root") {
            setenv("TKSE_ROOT", value("--root"), 1);
        } else if (a == "--to") {
            to = value("--to");
        } else if (a == "--timeout") {
            timeout = word_opt("--timeout", value("--timeout"), 0, INT32_MAX);
            timeout_set = true;
        } else if (a == "--no-flag") {
            flag = false;
        } else if (a == "--path") {
            path = value("--path");
        } else if (a == "--type") {
            type = word_opt("--type", value("--type"), 1, 32);
        } else if (a == "--size") {
            size = word_opt("--size", value("--size"), 0, TKSE_MSG_MAX);
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "listen" && words.empty()) {
            // Leaves i on "listen", and i < argc after the loop is what selects listening. After a
            // CODE the word counts as an ordinary argument.
            break;
        } else if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            // Only a double dash marks an option, so "-1" falls through and can be a WORD.
            usage("unknown option " + a);
        } else {
            words.push_back(argv[i]);
        }
    }
    if (i >= argc) return run_send(to, timeout, flag, path, type, size, words);

    int as = 2, count = 0;
    // A time-out given before "listen" is kept; without one, -1 means waiting without limit.
    timeout = timeout_set ? timeout : -1;
    // The first ++i steps over "listen" itself.
    for (++i; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--as") as = word_opt("--as", value("--as"), 1, 4096);
        else if (a == "--count") count = word_opt("--count", value("--count"), 0, INT32_MAX);
        else if (a == "--timeout") timeout = word_opt("--timeout", value("--timeout"), 0, INT32_MAX);
        else if (a == "--root") setenv("TKSE_ROOT", value("--root"), 1);
        else usage("unknown listen argument " + a);
    }
    return run_listen(as, count, timeout);
}
