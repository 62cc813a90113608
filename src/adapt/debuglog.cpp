// The framework's default log function, replaced by the system's, which
// writes nothing at any level.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "adapt/adapt.h"
#include "adapt_priv.h"

void pbk_gst_debug_log_default(GstDebugCategory *category, GstDebugLevel level, const gchar *,
                               const gchar *, gint, GObject *, GstDebugMessage *, gpointer) {
    if (level > gst_debug_category_get_threshold(category)) return;
    // At or below the threshold: not formatted, not written anywhere.
}

namespace {

// The first token in name replaced by value, as the framework names its log
// file.
std::string replace_first(std::string name, const char *token, guint value) {
    const size_t at = name.find(token);
    if (at != std::string::npos) name.replace(at, strlen(token), std::to_string(value));
    return name;
}

}  // namespace

void pbk_debug_log_before_init(void) {
    // Removed before the framework's initialisation, the stock function is
    // never installed, so nothing is written even while initialising; the
    // framework then opens no "GST_DEBUG_FILE" either, which start-up still
    // creates or empties here ("-" names standard output: nothing to open).
    gst_debug_remove_log_function(gst_debug_log_default);
    const char *file = getenv("GST_DEBUG_FILE");
    if (!file || !*file || strcmp(file, "-") == 0) return;
    // The framework expands the first "%p" to the process id and then the
    // first "%r" to a random number.
    const std::string name = replace_first(
        replace_first(file, "%p", static_cast<guint>(getpid())), "%r", g_random_int());
    FILE *f = fopen(name.c_str(), "w");
    if (f)
        fclose(f);
    else
        fprintf(stderr, "Could not open log file '%s' for writing: %s\n", file, strerror(errno));
}

void pbk_debug_log_after_init(void) {
    // A framework initialised before the system's start-up has the stock
    // function installed already.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_remove_log_function(pbk_gst_debug_log_default);
    gst_debug_add_log_function(pbk_gst_debug_log_default, nullptr, nullptr);
}
