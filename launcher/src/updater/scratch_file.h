// The launcher's own files in folders that others can write to (partial
// downloads, the check cache's temporary file, the launcher's ".new" file): they
// are opened without following a link at their name, and checked to be regular
// files before anything in them is cut or written. A link found at such a name
// is removed (the link, never what it points to) and the file made afresh, so
// nothing the launcher writes ever lands outside its folder by way of a link.
#pragma once

#include <filesystem>

#include "base/files.h"
#include "base/os.h"
#include "base/result.h"

namespace talmor::updater {

enum class ScratchOpen {
    Truncate,  // created, or cut to length 0 (after the check)
    New,       // created; it must not exist yet (not even as a link)
    Append,    // an existing regular file, written at its end; never created or cut
};

// Opens `path` for writing as `how` says. Anything but a regular file at the
// name (a FIFO, a device, a folder) is a failed open ("not a regular file");
// so is a link for Append, which has nothing of its own to append to.
Result<UniqueFd, IoError> open_scratch(const std::filesystem::path& path, ScratchOpen how);

// Opens `path` for reading without following a link at its name: a link, or
// anything but a regular file, is a failed open.
Result<UniqueFd, IoError> open_scratch_for_reading(const std::filesystem::path& path);

}  // namespace talmor::updater
