// Start-up of the media framework for the engine: the fixed plugin table, the
// system's queue, the silent log function; and the system's rules for GLib's
// threads, atomics and temporary names.
#pragma once
#include <gst/gst.h>

#ifdef __cplusplus
extern "C" {
#endif

// Environment variable naming the directory of the framework's stock plugin
// files (default: the framework's plugin directory of this build).
#define PBK_STOCK_PLUGINSDIR_ENV "PBK_STOCK_PLUGINSDIR"

// One entry of the fixed plugin table: plugin file name and descriptor.
typedef struct {
    const char *file_name;
    const GstPluginDesc *desc;
} FixedPluginEntry;

// The eight plugins in registration order, then a pair of nulls. An entry of
// the system's own plugins whose element library is not linked into the
// program has a null plugin_init.
extern const FixedPluginEntry gst_fixed_plugins_tbl[];

// Initialises GStreamer once per process with no program arguments, without
// a registry scan, and registers the table's plugins in table order. FALSE
// (with *err set when possible) on failure; a plugin that cannot be
// registered is left out and is no failure.
gboolean pbk_adapt_gst_init(GError **err);

// The system's queue type (factory "queue"); 0 until the core elements are
// registered.
GType pbk_queue_get_type(void);

// The framework's log function as the system has it: it writes nothing at
// any level. Start-up installs it in place of gst_debug_log_default.
void pbk_gst_debug_log_default(GstDebugCategory *category, GstDebugLevel level,
                               const gchar *file, const gchar *function, gint line,
                               GObject *object, GstDebugMessage *message, gpointer user_data);

// The one priority of every thread that GLib or the framework starts, on the
// platform's thread-priority scale.
#define PBK_GLIB_THREAD_PRIORITY 99

// Starts a GLib thread named name (may be null) running func(data), at
// PBK_GLIB_THREAD_PRIORITY whatever priority (one of GLib's four, low to
// urgent) is asked for; any other priority is refused with GLib's argument
// warning. stack_size 0 is the default. Null, with *error set, when the
// host lacks the resources.
GThread *pbk_g_thread_create_full(const gchar *name, GThreadFunc func, gpointer data,
                                  gulong stack_size, gboolean joinable, gboolean bound,
                                  int priority, GError **error);

// Bus sync handler for the pipeline: a framework streaming thread that
// announces its start (a stream-status "enter" message, posted from the
// thread itself) gets PBK_GLIB_THREAD_PRIORITY, and so does a thread that
// GLib started when it posts a state change or a new clock (the pool worker
// of a bin's asynchronous state change); a thread that GLib did not start
// keeps its priority. Passes every message on.
GstBusSyncReply pbk_adapt_bus_sync_handler(GstBus *bus, GstMessage *msg, gpointer data);

// The lock word behind the locked atomic operations below (0 free, 1 taken)
// and its lock: atomic_spin_lock returns once the caller holds the word,
// sleeping 1 ms between attempts; storing 0 gives it back.
extern volatile gint atomic_spin;
void atomic_spin_lock(void);

// Atomic operations on the lock word, for a host whose atomics are not
// lock-free (GLib's are lock-free here and do not use them).
gint pbk_atomic_int_exchange_and_add(volatile gint *atomic, gint val);
void pbk_atomic_int_add(volatile gint *atomic, gint val);
gboolean pbk_atomic_int_compare_and_exchange(volatile gint *atomic, gint oldval, gint newval);
gboolean pbk_atomic_pointer_compare_and_exchange(volatile gpointer *atomic, gpointer oldval,
                                                 gpointer newval);

// Replaces the last "XXXXXX" of tmpl in place with six characters of
// "A".."Z" and "0".."9" and creates that file exclusively (flags plus
// O_CREAT | O_EXCL, mode), trying up to 100 names. The descriptor, or -1
// with errno EINVAL (no "XXXXXX"), EEXIST (all 100 names exist; tmpl holds
// the last one tried) or the open's own error.
gint pbk_mkstemp_full(gchar *tmpl, gint flags, gint mode);

// Tests only: when set, gives the current time (microseconds since the
// epoch) that seeds every pbk_mkstemp_full call, in place of the clock.
extern gint64 (*pbk_mkstemp_clock_hook)(void);

#ifdef __cplusplus
}
#endif
