// The scan bench's baseline (bench/scan.sh): the least a scan of a file tree can
// do, in plain C. It reads the file list DIR.list (path TAB crc, as scan_bench
// gen writes it) before its clock starts, then THREADS threads (default 8) take
// files from one atomic index, read each with 64 KiB reads and compute its CRC-32
// with libdeflate. Prints "SECONDS MISMATCHES PEAK_RSS_KIB": the time of the
// read+CRC loop alone (no process start-up), the files whose CRC-32 is not the
// listed one or that could not be read (0 on a sound tree), and the process's
// largest resident set.
//
//   scan_peer DIR [THREADS]
#define _GNU_SOURCE
#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

struct item {
    char* path;  // relative to the folder
    uint32_t crc;
};

struct job {
    int dir_fd;
    struct item* items;
    size_t count;
    atomic_size_t next;
    atomic_size_t mismatches;
};

static void* worker(void* arg) {
    struct job* job = arg;
    enum { kRead = 64 * 1024 };
    unsigned char* buf = malloc(kRead);
    if (buf == NULL) abort();
    size_t bad = 0;
    for (;;) {
        const size_t i = atomic_fetch_add_explicit(&job->next, 1, memory_order_relaxed);
        if (i >= job->count) break;
        const int fd = openat(job->dir_fd, job->items[i].path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ++bad;
            continue;
        }
        uint32_t crc = 0;
        ssize_t n;
        while ((n = read(fd, buf, kRead)) > 0) crc = libdeflate_crc32(crc, buf, (size_t)n);
        close(fd);
        if (n < 0 || crc != job->items[i].crc) ++bad;
    }
    atomic_fetch_add(&job->mismatches, bad);
    free(buf);
    return NULL;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: scan_peer DIR [THREADS]\n");
        return 2;
    }
    const long threads = argc == 3 ? strtol(argv[2], NULL, 10) : 8;
    if (threads < 1 || threads > 256) {
        fprintf(stderr, "scan_peer: THREADS must be 1 to 256\n");
        return 2;
    }
    const size_t dir_len = strlen(argv[1]);
    char* list_name = malloc(dir_len + 6);
    if (list_name == NULL) abort();
    memcpy(list_name, argv[1], dir_len);
    memcpy(list_name + dir_len, ".list", 6);
    FILE* list = fopen(list_name, "r");
    if (list == NULL) {
        perror(list_name);
        return 1;
    }
    struct job job = {.items = NULL, .count = 0};
    size_t cap = 0;
    char* line = NULL;
    size_t line_cap = 0;
    ssize_t len;
    while ((len = getline(&line, &line_cap, list)) > 0) {
        if (line[len - 1] == '\n') line[--len] = '\0';
        char* tab = strchr(line, '\t');
        if (tab == NULL) {
            fprintf(stderr, "scan_peer: %s: a line without a tab\n", list_name);
            return 1;
        }
        *tab = '\0';
        if (job.count == cap) {
            cap = cap ? 2 * cap : 1024;
            job.items = realloc(job.items, cap * sizeof *job.items);
            if (job.items == NULL) abort();
        }
        job.items[job.count].path = strdup(line);
        job.items[job.count].crc = (uint32_t)strtoul(tab + 1, NULL, 16);
        if (job.items[job.count].path == NULL) abort();
        ++job.count;
    }
    free(line);
    fclose(list);
    job.dir_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (job.dir_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    atomic_init(&job.next, 0);
    atomic_init(&job.mismatches, 0);

    const double start = now();
    pthread_t ids[256];
    for (long t = 0; t < threads; ++t) {
        if (pthread_create(&ids[t], NULL, worker, &job) != 0) {
            fprintf(stderr, "scan_peer: cannot start a thread\n");
            return 1;
        }
    }
    for (long t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
    const double took = now() - start;

    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%.3f %zu %ld\n", took, atomic_load(&job.mismatches), ru.ru_maxrss);
    return 0;
}
