// Times one command up to the moment the stand-in application (stamp_app)
// starts:
//   zel_start_timer STAMP_FILE COMMAND [ARGS...]
// Removes STAMP_FILE, reads CLOCK_MONOTONIC, starts COMMAND and waits for it;
// if it succeeded, waits up to 10 s more for the application's stamp. Prints
// one line of key=value pairs: app_ms (command start to application start),
// exit_ms (command start to its end), status, maxrss_kib (the command's peak
// resident set, from wait4, as /usr/bin/time reports it), cpu_ms (user and
// system time of the command and the children it waited for: the figure a
// loaded machine disturbs least) and t0_real_ns (the wall clock at the
// start, to line up with log time stamps).
// Exits 1 when the command failed or the application never started.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s STAMP_FILE COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    const char* stamp = argv[1];
    if (unlink(stamp) != 0 && errno != ENOENT) {
        perror("unlink");
        return 2;
    }
    long long t0_real = ns(CLOCK_REALTIME);
    long long t0 = ns(CLOCK_MONOTONIC);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror("exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 2;
        }
    }
    long long t_exit = ns(CLOCK_MONOTONIC);

    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A command that failed has started nothing worth waiting for.
    long long app = -1;
    for (int i = 0; code == 0 && i < 10000 && app < 0; ++i) {
        FILE* in = fopen(stamp, "r");
        if (in != NULL) {
            if (fscanf(in, "%lld", &app) != 1) {
                app = -1;
            }
            fclose(in);
        }
        if (app < 0) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, NULL);
        }
    }
    double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    printf("app_ms=%.3f exit_ms=%.3f status=%d maxrss_kib=%ld cpu_ms=%.3f t0_real_ns=%lld\n",
           app < 0 ? -1.0 : (app - t0) / 1e6, (t_exit - t0) / 1e6, code, usage.ru_maxrss, cpu_ms,
           t0_real);
    return (code == 0 && app >= 0) ? 0 : 1;
}
