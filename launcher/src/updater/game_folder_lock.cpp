/*
 * Takes the folder's exclusive flock either at once (try_take) or by polling on a runtime timer
 * until it is free (take).
 */
#include "updater/game_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talmor::updater {

Result<std::optional<GameFolderLock>, IoError> GameFolderLock::try_take(
    const std::filesystem::path& dir) {
    // The game folder may be the empty path: the current folder.
    const char* name = dir.empty() ? "." : dir.c_str();
    int raw;
    do {
        raw = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return err(IoError::last_os());
    UniqueFd fd(raw);
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The lock is held through another open of the folder, which is not an error, just no
        // lock; fd is closed on return.
        if (errno == EWOULDBLOCK) return std::optional<GameFolderLock>();
        return err(IoError::last_os());
    }
    return std::optional<GameFolderLock>(GameFolderLock(std::move(fd)));
}

rt::Task<Result<GameFolderLock, IoError>> GameFolderLock::take(std::filesystem::path dir,
                                                               std::function<void()> on_wait,
                                                               bool& waited) {
    // Ends when the holder ends: its lock goes with its process at the latest.
    for (;;) {
        auto tried = try_take(dir);
        // An open or flock error ends the wait at once; only a held lock is waited out.
        if (!tried) co_return pass_on(tried);
        if (*tried) co_return std::move(**tried);
        // `waited` belongs to the caller, so on_wait is not called when the caller's flag is
        // already true.
        if (!waited) {
            waited = true;
            if (on_wait) on_wait();
        }
        co_await rt::sleep(kFolderLockRetry);
    }
}

}  // namespace talmor::updater
