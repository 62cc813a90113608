// Process entry of the player service.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "platform/tkse.h"
#include "service/service.h"

namespace {

TC param[256];  // the program's name in the system's character code (512 bytes)

// Set once the command thread has ended.
pthread_mutex_t cmd_end_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cmd_end_cond = PTHREAD_COND_INITIALIZER;
bool cmd_ended;

void mark_command_thread_ended() {
    pthread_mutex_lock(&cmd_end_lock);
    cmd_ended = true;
    pthread_cond_broadcast(&cmd_end_cond);
    pthread_mutex_unlock(&cmd_end_lock);
}

// The stop signals (SIGTERM, SIGINT, SIGHUP), blocked in every thread and
// taken here: the service ends its work, leaves the platform (which wakes
// the command thread's receive, so that thread ends), and the process
// exits 0.
void *signal_thread(void *arg) {
    const sigset_t *set = static_cast<const sigset_t *>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    GST_Msg_Stop();
    tkse_detach();
    pthread_mutex_lock(&cmd_end_lock);
    while (!cmd_ended) pthread_cond_wait(&cmd_end_cond, &cmd_end_lock);
    pthread_mutex_unlock(&cmd_end_lock);
    exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A write to a closed output (a pipe whose reader has gone) fails
    // instead of ending the process; SIGUSR1, SIGUSR2 and SIGALRM, which
    // nothing here sends, do not end it either.
    for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) signal(sig, SIG_IGN);
    // Before any thread exists, so that every thread inherits the mask.
    static sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // On this host the process attaches to the platform here; one that
    // cannot (its process id taken by another, no usable root) could never
    // take a command, so it says why and ends.
    const int pid = tkse_getpid();
    if (pid < 0) {
        fprintf(stderr, "qplay: cannot attach to the platform at %s (%d)\n", tkse_root(), pid);
        return 1;
    }
    memset(param, 0, sizeof param);
    if (argc > 0 && argv[0]) {
        // On this host argv[0] is a file path: the name is its last component.
        const char *name = strrchr(argv[0], '/');
        name = name ? name + 1 : argv[0];
        eucstotcs(param, name, sizeof param / sizeof param[0]);
        tkse_cre_nam(param, pid, 0x01000006);
    }
    pthread_t sig_th;
    if (pthread_create(&sig_th, nullptr, signal_thread, &stop_signals) != 0)
        fprintf(stderr, "qplay: no signal thread: stop signals are ignored\n");
    pthread_t th;
    if (pthread_create(&th, nullptr, GST_Msg_Main, param) == 0) pthread_join(th, nullptr);
    mark_command_thread_ended();
    // The process never exits on its own: only a stop signal ends it.
    for (;;) tkse_dly_tsk(10000);
}
