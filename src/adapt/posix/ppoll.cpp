// ppoll over the platform's poll and signal mask: the mask is set before the
// poll and put back after it, in two steps.
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

extern "C" int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                     const sigset_t *sigmask) {
    int ms = -1;
    if (timeout) {
        const long long t = static_cast<long long>(timeout->tv_sec) * 1000 +
                            timeout->tv_nsec / 1000000;
        ms = t > INT_MAX ? INT_MAX : static_cast<int>(t);
    }
    sigset_t previous;
    if (sigmask) sigprocmask(SIG_SETMASK, sigmask, &previous);
    const int result = poll(fds, nfds, ms);
    if (sigmask) sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
}
