// Atomic operations built on one process-wide lock word. A thread that finds
// the word taken sleeps 1 ms between attempts instead of spinning, so the
// holder, whatever its priority, can run and give it back. GLib's own
// atomics are lock-free on this host and do not use this lock.
#include "adapt/adapt.h"
#include "platform/tkse.h"

volatile gint atomic_spin = 0;

void atomic_spin_lock(void) {
    while (__atomic_exchange_n(&atomic_spin, 1, __ATOMIC_ACQUIRE) != 0) tkse_dly_tsk(1);
}

namespace {

void atomic_spin_unlock() { __atomic_store_n(&atomic_spin, 0, __ATOMIC_RELEASE); }

// The lock held for one operation's few instructions.
struct SpinHold {
    SpinHold() { atomic_spin_lock(); }
    ~SpinHold() { atomic_spin_unlock(); }
    SpinHold(const SpinHold &) = delete;
    SpinHold &operator=(const SpinHold &) = delete;
};

}  // namespace

gint pbk_atomic_int_exchange_and_add(volatile gint *atomic, gint val) {
    SpinHold hold;
    const gint old = *atomic;
    *atomic = old + val;
    return old;
}

void pbk_atomic_int_add(volatile gint *atomic, gint val) {
    SpinHold hold;
    *atomic += val;
}

gboolean pbk_atomic_int_compare_and_exchange(volatile gint *atomic, gint oldval, gint newval) {
    SpinHold hold;
    if (*atomic != oldval) return FALSE;
    *atomic = newval;
    return TRUE;
}

gboolean pbk_atomic_pointer_compare_and_exchange(volatile gpointer *atomic, gpointer oldval,
                                                 gpointer newval) {
    SpinHold hold;
    if (*atomic != oldval) return FALSE;
    *atomic = newval;
    return TRUE;
}
