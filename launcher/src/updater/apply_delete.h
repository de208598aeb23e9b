// The deletion step after a successful update: the retired files of the
// manifest that are plain files and not the player's own are deleted, and the
// folders this empties are removed, never the game directory itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "updater/manifest.h"

namespace talmor::updater {

// The payload of "files-deleted": delete entries exactly as the manifest wrote
// them, in its order.
struct FilesDeleted {
    std::vector<std::string> removed;  // deleted
    std::vector<std::string> refused;  // kept back by a rule, or the deletion failed
    bool empty() const { return removed.empty() && refused.empty(); }
};

// {"refused":[…],"removed":[…]} (keys in alphabetical order).
std::string to_json(const FilesDeleted& d);

// The entries of the manifest's delete list that delete_retired would delete
// right now (deletion_candidates, without the entries that join to the path of
// a listed file), in order.
std::vector<std::string> retired_candidates(const Manifest& manifest,
                                            const std::filesystem::path& game_dir);

// Walks the manifest's delete list in order. An entry that joins to the path
// of a file of the signed list, however spelt, is refused and the file stays.
// Never fails.
FilesDeleted delete_retired(const Manifest& manifest, const std::filesystem::path& game_dir);

}  // namespace talmor::updater
