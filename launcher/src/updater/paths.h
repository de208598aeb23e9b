// Where the game lives and which manifest paths may touch the disk: the game
// directory, the joining of manifest paths under it, the player's own files and
// the retired files that a deletion would remove.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/error.h"

namespace talmor::updater {

// The game directory: TALMOR_GAME_DIR when set and valid UTF-8 (verbatim, even
// when empty), else "client" beside the running executable, else "client" under
// the current directory. Evaluated afresh at every call.
std::filesystem::path game_dir();

// The part of a manifest path that safe_join puts under the folder (its leading
// separators stripped, '\\' not yet turned into '/'), or nothing when safe_join
// refuses the path.
std::optional<std::string_view> joinable_part(std::string_view rel);

// The folder part of a path's text as written: "a/b" of "a/b/c", "/" of "/c",
// "" of "c".
std::string_view folder_text(std::string_view path);

// Joins a manifest path under `dir`, or refuses it with SuspiciousPath holding
// `rel` exactly as passed. Leading '/' and '\' are stripped; the rest is refused
// when empty, when it starts with a drive prefix ("C:"), when its first
// component is "." or when any component is ".."; a path holding a NUL byte is
// refused whole. '\' separates components like
// '/', and is written as '/' in the joined path. Does not touch the disk.
UpdateResult<std::filesystem::path> safe_join(const std::filesystem::path& dir,
                                              std::string_view rel);

// True for a player file: the name is "config.otml" or "minimap.otmm", or the
// extension is one of otml, otmm, log, png, jpg, dmp (ASCII case ignored).
bool is_user_file(const std::filesystem::path& path);

// The entries of `deletes` that name, right now, a regular file (links
// followed) under `dir` that is not a player file, in order; refused paths are
// skipped. Duplicates each count.
std::vector<std::string> deletion_candidates(const std::vector<std::string>& deletes,
                                             const std::filesystem::path& dir);

}  // namespace talmor::updater
