// Process entry of the player service.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "platform/tkse.h"
#include "service/service.h"

namespace {
TC param[256];  // the program's name in the system's character code (512 bytes)
}

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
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
    pthread_t th;
    if (pthread_create(&th, nullptr, GST_Msg_Main, param) == 0) pthread_join(th, nullptr);
    for (;;) tkse_dly_tsk(10000);
}
