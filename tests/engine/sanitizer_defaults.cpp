// Sanitizer defaults of the engine test programs. GLib's constructor makes
// the first block of its quark table; once a process has more quarks than
// that block holds, GLib moves to a bigger one and keeps the first for good
// (a one-time allocation). Reporting it needs the full allocation stack, as
// GLib is built without frame pointers.
extern "C" {
const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
}
