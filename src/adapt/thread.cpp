// Thread priority: every thread that GLib or the framework starts for the
// pipeline runs at priority 99, whatever priority was asked for. Threads the
// system makes through its own creation step get it at their start; the
// framework's streaming threads get it from their stream-status message,
// which they post on the pipeline's bus from the thread itself; the GLib pool
// worker that runs a bin's asynchronous state change gets it from the first
// state change or new clock it posts.
#include <pthread.h>

#include "adapt/adapt.h"
#include "adapt_priv.h"
#include "platform/tkse.h"

namespace {

// Gives the calling thread the priority of every GLib thread. Not permitted
// (a creator that had lowered its own priority, without the privilege to
// raise it again): the thread runs at what it inherited.
void pbk_thread_priority_apply() {
    int rc = tkse_set_thread_priority(PBK_GLIB_THREAD_PRIORITY);
    if (rc < 0 && rc != TKSE_E_PERM)
        g_error("thread priority %d: platform error %d", PBK_GLIB_THREAD_PRIORITY, rc);
}

struct ThreadStart {
    GThreadFunc func;
    gpointer data;
    gchar *name;
};

gpointer thread_start(gpointer arg) {
    ThreadStart start = *static_cast<ThreadStart *>(arg);
    g_free(arg);
    if (start.name) {
        pthread_setname_np(pthread_self(), start.name);
        g_free(start.name);
    }
    pbk_thread_priority_apply();
    return start.func(start.data);
}

// TRUE in a thread that GLib started: GLib records the thread function of
// the threads it makes, and none for a thread it only came to know (the
// main thread, plain POSIX threads such as the engine's requesting thread).
gboolean started_by_glib() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return g_thread_self()->func != nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

GThread *pbk_g_thread_create_full(const gchar *name, GThreadFunc func, gpointer data,
                                  gulong stack_size, gboolean joinable, gboolean bound,
                                  int priority, GError **error) {
    g_return_val_if_fail(func != nullptr, nullptr);
    g_return_val_if_fail(priority >= G_THREAD_PRIORITY_LOW, nullptr);
    g_return_val_if_fail(priority <= G_THREAD_PRIORITY_URGENT, nullptr);
    auto *start = g_new(ThreadStart, 1);
    *start = ThreadStart{func, data, g_strdup(name)};
    // GLib's own step sets the stack size (never below its minimum) and
    // joinability, and reports a lack of resources as "Error creating
    // thread: %s"; every thread is system scope here, so bound changes
    // nothing, and the priority is the one above.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GThread *thread = g_thread_create_full(thread_start, start, stack_size, joinable, bound,
                                           G_THREAD_PRIORITY_NORMAL, error);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!thread) {
        g_free(start->name);
        g_free(start);
    }
    return thread;
}

GstBusSyncReply pbk_adapt_bus_sync_handler(GstBus *, GstMessage *msg, gpointer) {
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_STREAM_STATUS: {
        GstStreamStatusType type;
        GstElement *owner = nullptr;
        gst_message_parse_stream_status(msg, &type, &owner);
        if (type == GST_STREAM_STATUS_TYPE_ENTER) pbk_thread_priority_apply();
        break;
    }
    case GST_MESSAGE_STATE_CHANGED:
    case GST_MESSAGE_NEW_CLOCK:
        if (started_by_glib()) pbk_thread_priority_apply();
        break;
    default:
        break;
    }
    return GST_BUS_PASS;
}
