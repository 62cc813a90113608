// pthread_equal. Kept apart from <pthread.h>, whose inline definition of it
// would clash with this one.
#include <sys/types.h>

extern "C" int pthread_equal(pthread_t a, pthread_t b) noexcept { return a == b ? 1 : 0; }
