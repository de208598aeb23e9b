/* A preloaded shim that holds back, from outside the launcher's code, every
 * write to a descriptor opened with O_DIRECT (the writes of large files that
 * bypass the page cache): such a write waits until the file named by
 * TALMOR_HELD_WRITES_UNTIL exists, as on a disk that has stopped. It looks
 * every 10 ms, and gives up waiting after 300 s so that nothing hangs for ever.
 * Writes to other descriptors pass at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void wait_for_release(int fd) {
    const char* until = getenv("TALMOR_HELD_WRITES_UNTIL");
    const int flags = fcntl(fd, F_GETFL);
    if (until == NULL || flags == -1 || (flags & O_DIRECT) == 0) return;
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 30000 && access(until, F_OK) != 0; ++i) nanosleep(&step, NULL);
}

ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    wait_for_release(fd);
    return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    wait_for_release(fd);
    return real(fd, buf, n, offset);
}
