/*
 * Creates files that trap a reader expecting a regular file. HangGuard arms SIGALRM to end the
 * process with status 124. FileSizeCeiling lowers RLIMIT_FSIZE and ignores SIGXFSZ. Each guard
 * undoes its setting in its destructor.
 */
#include "support/hostile_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talmor::testing {

std::string_view name(Hostile kind) {
    switch (kind) {
        case Hostile::Fifo:
            return "FIFO";
        case Hostile::DevZeroLink:
            return "link to /dev/zero";
        case Hostile::SparseTiB:
            return "sparse 1 TiB file";
    }
    return "?";
}

bool make_hostile(const std::filesystem::path& path, Hostile kind) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Any existing file is removed first, because mkfifo and symlink fail on an existing path;
    // errors in these two steps are ignored.
    std::filesystem::remove(path, ec);
    switch (kind) {
        case Hostile::Fifo:
            return ::mkfifo(path.c_str(), 0644) == 0;
        case Hostile::DevZeroLink:
            return ::symlink("/dev/zero", path.c_str()) == 0;
        case Hostile::SparseTiB: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            // Extending to 1 << 40 bytes allocates no blocks; errno is saved around close so the
            // caller sees the ftruncate error.
            const bool ok = ::ftruncate(fd, std::int64_t{1} << 40) == 0;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return ok;
        }
    }
    return false;
}

namespace {

void on_alarm(int) {
    static constexpr char kText[] = "\nHangGuard: the test hung; ending it\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
    ::_exit(124);
}

}  // namespace

HangGuard::HangGuard(std::chrono::seconds limit) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(static_cast<unsigned>(limit.count()));
}

HangGuard::~HangGuard() {
    ::alarm(0);
}

FileSizeCeiling::FileSizeCeiling(std::uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    saved_ok_ = true;
    // With SIGXFSZ ignored, a write past the ceiling fails with EFBIG instead of ending the
    // process.
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    // Only the soft limit drops; the hard limit stays, so the destructor can raise it back.
    lower.rlim_cur = static_cast<rlim_t>(bytes);
    active_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
}

FileSizeCeiling::~FileSizeCeiling() {
    if (!saved_ok_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
}

}  // namespace talmor::testing
