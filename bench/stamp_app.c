// Stand-in application for the start-up and installation benchmarks: the
// first thing it does is read the clocks and leave them in the file named by
// ZEL_BENCH_STAMP, so that a driver can tell to the microsecond when the
// launcher (or its peer) got the application running. Written in C and
// linked with nothing else, so its own start-up adds well under a millisecond.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(void) {
    long long mono = ns(CLOCK_MONOTONIC);
    long long real = ns(CLOCK_REALTIME);
    const char* path = getenv("ZEL_BENCH_STAMP");
    if (path == NULL) {
        return 2;
    }
    // Written beside the target and renamed, so a reader never sees half a line.
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.part", path);
    FILE* out = fopen(temp, "w");
    if (out == NULL) {
        return 1;
    }
    fprintf(out, "%lld %lld\n", mono, real);
    if (fclose(out) != 0 || rename(temp, path) != 0) {
        return 1;
    }
    return 0;
}
