/* A preloaded shim that watches, from outside the launcher's code, the calls
 * that decide whether data is on the disk before a file is moved: writes,
 * syncs (fsync, fdatasync, syncfs, sync) and moves (rename, renameat,
 * renameat2), with the files they concern.
 *
 * TALMOR_SYNC_LOG=FILE   appends one line per event:
 *     write DEV PATH      the first write to PATH (on file system DEV) since
 *                         its last sync through that descriptor
 *     fsync PATH          fsync or fdatasync of a descriptor of PATH (a file
 *                         opened for writing, or a folder)
 *     syncfs DEV          syncfs of the file system DEV
 *     sync                sync(2): every file system
 *     start PATH          sync_file_range: write-back started, not a sync
 *     rename FROM TO      a move (FROM as a resolved path)
 * TALMOR_SYNC_KILL=1     the process kills itself (SIGKILL) at the first move
 *                         that follows a syncfs, before making it: a crash
 *                         between a batch's sync and its moves.
 * Paths are those of /proc/self/fd at open time. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FDS 65536
#define OUT_MAX (3 * PATH_MAX + 2)

struct tracked {
    char* path; /* NULL: not watched (neither a file opened for writing nor a folder) */
    unsigned long dev;
    int dirty;
};

static struct tracked fds[MAX_FDS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int synced_fs = 0;

static void log_line(const char* fmt, ...) {
    const char* file = getenv("TALMOR_SYNC_LOG");
    if (file == NULL) return;
    char line[2 * OUT_MAX + 64];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    int fd =
        (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)syscall(SYS_write, fd, line, (size_t)n);
    (void)syscall(SYS_close, fd);
}

static void track(int fd, int flags) {
    if (fd < 0 || fd >= MAX_FDS) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    /* A folder, however opened: its sync makes the moves into it last. */
    if (!S_ISDIR(st.st_mode) && ((flags & (O_WRONLY | O_RDWR)) == 0 || !S_ISREG(st.st_mode))) {
        return;
    }
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return;
    path[n] = '\0';
    pthread_mutex_lock(&lock);
    free(fds[fd].path);
    fds[fd].path = strdup(path);
    fds[fd].dev = (unsigned long)st.st_dev;
    fds[fd].dirty = 0;
    pthread_mutex_unlock(&lock);
}

static void wrote(int fd) {
    if (fd < 0 || fd >= MAX_FDS) return;
    pthread_mutex_lock(&lock);
    if (fds[fd].path != NULL && !fds[fd].dirty) {
        fds[fd].dirty = 1;
        log_line("write %lu %s", fds[fd].dev, fds[fd].path);
    }
    pthread_mutex_unlock(&lock);
}

static void synced(int fd) {
    if (fd < 0 || fd >= MAX_FDS) return;
    pthread_mutex_lock(&lock);
    if (fds[fd].path != NULL) {
        fds[fd].dirty = 0;
        log_line("fsync %s", fds[fd].path);
    }
    pthread_mutex_unlock(&lock);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_of(flags, ap);
    va_end(ap);
    int fd = NEXT(open)(path, flags, mode);
    track(fd, flags);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_of(flags, ap);
    va_end(ap);
    int fd = NEXT(open64)(path, flags, mode);
    track(fd, flags);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_of(flags, ap);
    va_end(ap);
    int fd = NEXT(openat)(dir, path, flags, mode);
    track(fd, flags);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_of(flags, ap);
    va_end(ap);
    int fd = NEXT(openat64)(dir, path, flags, mode);
    track(fd, flags);
    return fd;
}

int creat(const char* path, mode_t mode) {
    int fd = NEXT(creat)(path, mode);
    track(fd, O_WRONLY);
    return fd;
}

ssize_t write(int fd, const void* buf, size_t n) {
    ssize_t r = NEXT(write)(fd, buf, n);
    if (r > 0) wrote(fd);
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    ssize_t r = NEXT(pwrite)(fd, buf, n, off);
    if (r > 0) wrote(fd);
    return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
    ssize_t r = NEXT(pwrite64)(fd, buf, n, off);
    if (r > 0) wrote(fd);
    return r;
}

ssize_t writev(int fd, const struct iovec* iov, int n) {
    ssize_t r = NEXT(writev)(fd, iov, n);
    if (r > 0) wrote(fd);
    return r;
}

int fsync(int fd) {
    int r = NEXT(fsync)(fd);
    if (r == 0) synced(fd);
    return r;
}

int fdatasync(int fd) {
    int r = NEXT(fdatasync)(fd);
    if (r == 0) synced(fd);
    return r;
}

int sync_file_range(int fd, off64_t off, off64_t n, unsigned int flags) {
    int r = NEXT(sync_file_range)(fd, off, n, flags);
    if (r == 0 && fd >= 0 && fd < MAX_FDS) {
        pthread_mutex_lock(&lock);
        if (fds[fd].path != NULL) log_line("start %s", fds[fd].path);
        pthread_mutex_unlock(&lock);
    }
    return r;
}

int syncfs(int fd) {
    int r = NEXT(syncfs)(fd);
    struct stat st;
    if (r == 0 && fstat(fd, &st) == 0) {
        pthread_mutex_lock(&lock);
        /* Every descriptor on that file system is clean now. */
        for (int i = 0; i < MAX_FDS; ++i) {
            if (fds[i].path != NULL && fds[i].dev == (unsigned long)st.st_dev) fds[i].dirty = 0;
        }
        synced_fs = 1;
        log_line("syncfs %lu", (unsigned long)st.st_dev);
        pthread_mutex_unlock(&lock);
    }
    return r;
}

void sync(void) {
    NEXT(sync)();
    pthread_mutex_lock(&lock);
    for (int i = 0; i < MAX_FDS; ++i) fds[i].dirty = 0;
    synced_fs = 1;
    log_line("sync");
    pthread_mutex_unlock(&lock);
}

int close(int fd) {
    if (fd >= 0 && fd < MAX_FDS) {
        pthread_mutex_lock(&lock);
        free(fds[fd].path);
        fds[fd].path = NULL;
        fds[fd].dirty = 0;
        pthread_mutex_unlock(&lock);
    }
    return NEXT(close)(fd);
}

/* `path` (relative to the folder `dir`) with its folder resolved. */
static void resolve(int dir, const char* path, char* out) {
    char full[2 * PATH_MAX];
    if (path[0] == '/' || dir == AT_FDCWD) {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char link[64], base[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        ssize_t n = readlink(link, base, sizeof base - 1);
        base[n < 0 ? 0 : n] = '\0';
        snprintf(full, sizeof full, "%s/%s", base, path);
    }
    char* slash = strrchr(full, '/');
    char folder[PATH_MAX];
    if (slash == NULL) {
        snprintf(out, OUT_MAX, "%s", full);
        return;
    }
    *slash = '\0';
    if (realpath(full[0] == '\0' ? "/" : full, folder) == NULL) {
        *slash = '/';
        snprintf(out, OUT_MAX, "%s", full);
        return;
    }
    snprintf(out, OUT_MAX, "%s/%s", strcmp(folder, "/") == 0 ? "" : folder, slash + 1);
}

/* Before a move: the record, or the crash asked for. */
static void moving(int dir1, const char* from, int dir2, const char* to) {
    char a[OUT_MAX], b[OUT_MAX];
    resolve(dir1, from, a);
    resolve(dir2, to, b);
    pthread_mutex_lock(&lock);
    const int kill_now = synced_fs && getenv("TALMOR_SYNC_KILL") != NULL;
    log_line(kill_now ? "killed before rename %s %s" : "rename %s %s", a, b);
    pthread_mutex_unlock(&lock);
    if (kill_now) raise(SIGKILL);
}

int rename(const char* from, const char* to) {
    moving(AT_FDCWD, from, AT_FDCWD, to);
    return NEXT(rename)(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    moving(fd1, from, fd2, to);
    return NEXT(renameat)(fd1, from, fd2, to);
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned int flags) {
    moving(fd1, from, fd2, to);
    return NEXT(renameat2)(fd1, from, fd2, to, flags);
}
