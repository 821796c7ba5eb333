/* Preloaded into the launcher by the end-to-end tests: a clock for a run
 * that makes no request. Every sleep returns at once and moves the monotonic
 * clock on by what it asked for, so a bounded wait runs out without the
 * test waiting for it. The wall clock is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <time.h>

static _Atomic long long skipped_ns;

static void skip(const struct timespec* request) {
    if (request != NULL)
        skipped_ns += (long long)request->tv_sec * 1000000000LL + request->tv_nsec;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    skip(request);
    if (remaining != NULL) {
        remaining->tv_sec = 0;
        remaining->tv_nsec = 0;
    }
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
    (void)clock;
    if ((flags & TIMER_ABSTIME) == 0)
        return nanosleep(request, remaining);
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    static int (*real)(clockid_t, struct timespec*);
    if (real == NULL)
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int rc = real(clock, now);
    if (rc == 0 &&
        (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_BOOTTIME)) {
        const long long total = (long long)now->tv_nsec + skipped_ns;
        now->tv_sec += total / 1000000000LL;
        now->tv_nsec = total % 1000000000LL;
    }
    return rc;
}
