/*
 * Opens scratch files by name without following a link there: open_no_follow adds O_NOFOLLOW,
 * O_NONBLOCK and O_CLOEXEC and retries on EINTR, and check_regular then refuses anything fstat
 * does not report as a regular file. open_scratch turns ScratchOpen into open flags; for Truncate,
 * a link at the name is unlinked and the file recreated.
 */
#include "updater/scratch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace talmor::updater {

namespace {

// open(2) without following a link at the name; close-on-exec and without
// blocking (a FIFO opens at once, or fails, and is then refused by its type).
Result<UniqueFd, IoError> open_no_follow(const std::filesystem::path& path, int flags) {
    int raw;
    do {
        raw = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return err(IoError::last_os());
    return UniqueFd(raw);
}

Result<void, IoError> check_regular(const UniqueFd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(IoError::last_os());
    if (!S_ISREG(st.st_mode)) return err(IoError::other("not a regular file"));
    return {};
}

bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<UniqueFd, IoError> open_scratch(const std::filesystem::path& path, ScratchOpen how) {
    int flags = O_WRONLY;
    if (how == ScratchOpen::Truncate) flags |= O_CREAT;
    if (how == ScratchOpen::New) flags |= O_CREAT | O_EXCL;
    if (how == ScratchOpen::Append) flags |= O_APPEND;
    auto opened = open_no_follow(path, flags);
    // ELOOP alone does not remove anything; lstat must also confirm a link at the name.
    if (!opened && how == ScratchOpen::Truncate && opened.error().code == ELOOP && is_link(path)) {
        // The link goes; a fresh file takes its name.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(IoError::last_os());
        // O_EXCL makes this fail if something else has taken the name since the unlink.
        opened = open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL);
    }
    if (!opened) return opened;
    UniqueFd fd = std::move(opened).value();
    if (auto regular = check_regular(fd); !regular) return pass_on(regular);
    // Cutting with ftruncate after the type check, not O_TRUNC at open, leaves a non-regular file
    // untouched.
    if (how == ScratchOpen::Truncate && ::ftruncate(fd.get(), 0) != 0) {
        return err(IoError::last_os());
    }
    return fd;
}

Result<UniqueFd, IoError> open_scratch_for_reading(const std::filesystem::path& path) {
    auto opened = open_no_follow(path, O_RDONLY);
    if (!opened) return opened;
    UniqueFd fd = std::move(opened).value();
    if (auto regular = check_regular(fd); !regular) return pass_on(regular);
    return fd;
}

}  // namespace talmor::updater
