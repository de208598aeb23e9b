// One writer per game folder: the commands that write the game folder hold an
// exclusive lock on the folder itself (flock on the folder's descriptor; no file
// of its own in the folder, so it can meet no listed path). Locks belong to an
// open of the folder, so two commands of one process exclude each other just as
// two processes do, and the kernel drops a lock when its process ends, however
// it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/os.h"
#include "base/result.h"
#include "base/runtime.h"

namespace talmor::updater {

// How often a writer that waits for the game folder tries again.
inline constexpr std::chrono::milliseconds kFolderLockRetry{200};

class GameFolderLock {
  public:
    // The lock when it is free now; nothing when another writer holds it. An
    // error when the folder cannot be opened (it is not made here).
    static Result<std::optional<GameFolderLock>, IoError> try_take(
        const std::filesystem::path& dir);

    // Waits until the lock is free and takes it, trying again every
    // kFolderLockRetry on a timer (no thread waits). `on_wait` is called once,
    // when the lock is first found taken; `waited` then becomes true.
    static rt::Task<Result<GameFolderLock, IoError>> take(std::filesystem::path dir,
                                                          std::function<void()> on_wait,
                                                          bool& waited);

    GameFolderLock(GameFolderLock&&) noexcept = default;
    GameFolderLock& operator=(GameFolderLock&&) noexcept = default;

  private:
    explicit GameFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it drops the lock
};

}  // namespace talmor::updater
