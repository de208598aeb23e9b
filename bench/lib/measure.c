// Runs one command and measures it for the benchmarks:
//
//   measure RESULT_FILE COMMAND [ARGS...]
//
// The command inherits standard input, output and error. When it ends, one line
// "WALL CPU PEAK_RSS" goes to RESULT_FILE: wall time in seconds, CPU time (user +
// system) in seconds of the command and of every descendant it waited for, and
// the largest resident set in KiB of any one of those processes (the kernel's
// ru_maxrss). The exit status is the command's (128 + signal when it was killed).
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double seconds(struct timeval tv) {
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: measure RESULT_FILE COMMAND [ARGS...]\n");
        return 2;
    }
    const double start = now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ);
    if (spawned != 0) {
        fprintf(stderr, "measure: cannot run %s: %s\n", argv[2], strerror(spawned));
        return 127;
    }
    int status = 0;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "measure: wait: %s\n", strerror(errno));
            return 2;
        }
    }
    const double wall = now() - start;
    FILE* out = fopen(argv[1], "w");
    if (out == NULL ||
        fprintf(out, "%.3f %.3f %ld\n", wall, seconds(ru.ru_utime) + seconds(ru.ru_stime),
                ru.ru_maxrss) < 0 ||
        fclose(out) != 0) {
        fprintf(stderr, "measure: cannot write %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
