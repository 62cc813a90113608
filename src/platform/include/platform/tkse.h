// Process services of the device's operating system: global names, typed
// messages, event flags, task sleeps, shared memory, text conversion.
//
// All state lives under the platform root ($TKSE_ROOT, default
// /tmp/tkse-<uid>). A process attaches on its first call (or explicitly with
// tkse_attach) and gets a platform process id. Results below 0 are errors
// (TKSE_E_*); nothing here aborts the process.
//
// Settings: TKSE_ROOT (the root), TKSE_PID (the id to take), TKSE_SMEM_MB
// (size of the Smalloc segment at 0x40000000, 1..128, default 16; the first
// process under a root fixes it).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t TC;  // the system's 16-bit character code

// Error results.
enum {
    TKSE_E_OK = 0,
    TKSE_E_SYS = -5,      // host failure (root, socket, mapping)
    TKSE_E_NOMEM = -10,   // no memory / no free flag or id
    TKSE_E_PAR = -17,     // bad parameter (null buffer, bad size, bad id)
    TKSE_E_ID = -18,      // no such flag
    TKSE_E_NOEXS = -42,   // no such process or name
    TKSE_E_TMOUT = -50,   // wait timed out
    TKSE_E_LIMIT = -34,   // message longer than the receiver's buffer (discarded)
    TKSE_E_OBJ = -41,     // name already registered by a live process
    TKSE_E_QOVR = -43,    // receiver's queue stayed full (send gave up after 2 s)
    TKSE_E_PERM = -27,    // not permitted to this process
    TKSE_E_DLT = -51,     // the process has detached (tkse_detach)
};

// Message types 1..32; type t has the mask bit 1 << (t - 1).
#define MS_TYPE1 25
#define TKSE_TYPE_MASK(t) (1u << ((t) - 1))
#define TKSE_MSG_MAX 4096  // largest body a message may carry

// Receive / wait options.
#define TKSE_WAIT 0
#define TKSE_NOWAIT 1

// Platform root directory of this process (settled at attach).
const char *tkse_root(void);

// Attaches this process. want_pid > 0 asks for that id (fails with
// TKSE_E_OBJ when taken); 0 takes $TKSE_PID if set, else the program's
// default id (tkse_default_pid, see below), else the lowest free id from 3.
// Returns the process id. A second call returns the id already held. What
// an earlier holder of the id left (names, flags, Smalloc blocks, however
// it ended; arena blocks once their process has ended) is reclaimed first.
// TKSE_E_NOMEM when the root's file system cannot hold the Smalloc segment
// or the event flags (their space is reserved before they are used).
int tkse_attach(int want_pid);

// Leaves the platform for good, as a process does at its end: its names,
// event flags and Smalloc blocks are released, its message queue is closed,
// its id is free again. Its arena blocks stay its own for as long as the
// process lives (see phys_alloc_proc). Receives in progress and later
// end with TKSE_E_DLT, and every call that needs the attachment fails with
// it (nothing re-attaches). TKSE_E_NOEXS when not attached.
int tkse_detach(void);

// Default id of a program that links a start-up object defining it strongly
// (the service defines 2); weak 0 otherwise.
extern const int tkse_default_pid;

// The platform's process id of the caller (attaches on first use).
int tkse_getpid(void);

// Global names. A name is a NUL-terminated TC string; data is its word.
// opt is the attribute word (kept, not interpreted). A name held by a
// process that has gone is replaced.
int tkse_cre_nam(const TC *name, int32_t data, uint32_t opt);
int tkse_get_nam(const TC *name, int32_t *data);
int tkse_del_nam(const TC *name);

// Typed messages. A message starts with an 8-byte header {int32 type,
// int32 body size} followed by the body; it is sent and received whole.
// Send: returns 0, TKSE_E_NOEXS when no process has that id.
int tkse_snd_msg(int pid, const void *msg, int opt);
// Receive the oldest queued message whose type bit is in t_mask into buf
// (bufsz bytes). opt TKSE_WAIT blocks, TKSE_NOWAIT returns TKSE_E_NOEXS
// when none is queued. Returns the message type. A matching message larger
// than bufsz is discarded and TKSE_E_LIMIT returned, with its 8-byte header
// (type and real body size) written into buf when bufsz is at least 8.
// Messages of other types stay queued, up to the queue's bound: 1024
// messages or 512 KiB. Past it the oldest messages whose types no receive
// in progress (else the latest receive) takes are dropped, each drop
// logged in $TKSE_ROOT/log/tkse.log as "0x1 <pid> <messages> <bytes>
// <total dropped>"; when every queued message is wanted, senders see a full
// queue.
int tkse_rcv_msg(uint32_t t_mask, void *buf, int bufsz, int opt);
// Receive with a time-out in milliseconds (-1 for ever).
int tkse_rcv_msg_tmo(uint32_t t_mask, void *buf, int bufsz, int tmo_ms);
// Discard every queued message whose type bit is in t_mask (last_mask is
// accepted for the device's signature and not interpreted). Returns the
// number discarded.
int tkse_clr_msg(uint32_t t_mask, uint32_t last_mask);

// Event flags, shared by every process under the root. Ids are > 0.
#define TKSE_WAI_OR 0
#define TKSE_WAI_AND 1
#define TKSE_WAI_CLR 2  // clear the whole pattern when the wait is satisfied
int tkse_cre_flg(uint32_t init_pattern, uint32_t attr);
int tkse_del_flg(int id);
int tkse_set_flg(int id, uint32_t pattern);
int tkse_clr_flg(int id, uint32_t keep_pattern);  // pattern &= keep_pattern
// Waits until (OR) any or (AND) all bits of pattern are set, up to tmo_ms
// (-1 for ever). Returns 0 and the flag's pattern in *out (may be null).
int tkse_wai_flg(int id, uint32_t pattern, uint32_t mode, int tmo_ms, uint32_t *out);
int tkse_ref_flg(int id, uint32_t *out);

// Thread priorities on the device's scale: 1 (lowest) to 99 (highest). A
// thread that never set one has TKSE_THREAD_PRI_DEFAULT and runs at what it
// inherited from its creator. On this host priority p runs the thread at
// nice tkse_thread_priority_nice(p): 99 is nice 0 (the host's normal), 1 is
// nice 19, linear in between; no real-time policy and no privilege needed.
// A thread can always lower its priority; raising it again needs a host
// privilege (CAP_SYS_NICE), without which the set fails with TKSE_E_PERM.
#define TKSE_THREAD_PRI_DEFAULT 0
#define TKSE_THREAD_PRI_MIN 1
#define TKSE_THREAD_PRI_MAX 99
// Sets the calling thread's priority. 0; TKSE_E_PAR out of range;
// TKSE_E_PERM when not permitted (the thread keeps what it had).
int tkse_set_thread_priority(int pri);
// Recorded priority of host thread tid of this process (0: the caller):
// 1..99, TKSE_THREAD_PRI_DEFAULT, or TKSE_E_NOEXS when no such thread.
int tkse_ref_thread_priority(int tid);
// Host nice value of priority pri (1..99); TKSE_E_PAR out of range.
int tkse_thread_priority_nice(int pri);

// Task sleeps in milliseconds.
int tkse_dly_tsk(int ms);
int tkse_slp_tsk(int ms);

// Shared memory mapped at the same fixed address (below 0x7fff8000) in
// every process under the root. Blocks are 16-byte aligned.
// A block belongs to the process that took it: Sfree frees only a block of
// the calling, attached process and ignores any other pointer.
void *Smalloc(size_t size);
void Sfree(void *ptr);
// Nonzero when [addr, addr + len) lies wholly inside one live Smalloc block.
int tkse_smem_valid(uintptr_t addr, size_t len);

// EUC text to TC: ASCII maps to the same code, a two-byte EUC sequence to
// (b1 << 8) | b2, other bytes to themselves. Writes at most max codes
// including the terminating 0. Returns the number of codes without it.
int eucstotcs(TC *tcs, const char *eucs, size_t max);

#ifdef __cplusplus
}
#endif
