// Temporary-file names: the last "XXXXXX" of a template becomes six
// characters of upper-case letters and digits, tried up to 100 times.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "adapt/adapt.h"

gint64 (*pbk_mkstemp_clock_hook)(void) = nullptr;

namespace {

constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Leaves out the terminating null, so v % nletters gives 0 to 35 and never picks it.
constexpr unsigned long nletters = sizeof letters - 1;
constexpr int attempts = 100;
// 7777 is 6 * 1296 + 1, so from one attempt to the next the first character moves on by one place,
// and the name differs each time.
constexpr unsigned long seed_step = 7777;

gint counter = 0;

unsigned long seed() {
    const gint64 now = pbk_mkstemp_clock_hook ? pbk_mkstemp_clock_hook() : g_get_real_time();
    const unsigned long usec = static_cast<unsigned long>(now % G_USEC_PER_SEC);
    const unsigned long sec = static_cast<unsigned long>(now / G_USEC_PER_SEC);
    return (usec ^ sec) + static_cast<unsigned long>(g_atomic_int_add(&counter, 1));
}

char *last_six_x(char *tmpl) {
    char *found = nullptr;
    // Moving on by one character lets matches overlap: of seven X in a row, the last six are
    // taken.
    for (char *at = strstr(tmpl, "XXXXXX"); at; at = strstr(at + 1, "XXXXXX")) found = at;
    return found;
}

}  // namespace

gint pbk_mkstemp_full(gchar *tmpl, gint flags, gint mode) {
    char *x = tmpl ? last_six_x(tmpl) : nullptr;
    if (!x) {
        errno = EINVAL;
        return -1;
    }
    unsigned long value = seed();
    for (int count = 0; count < attempts; ++count, value += seed_step) {
        unsigned long v = value;
        for (int i = 0; i < 6; ++i) {
            // Base 36, lowest digit first: a value of 37 gives "BBAAAA".
            x[i] = letters[v % nletters];
            v /= nletters;
        }
        const int fd = open(tmpl, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}
