#include "updater/apply_delete.h"

#include <unistd.h>

#include "base/files.h"
#include "base/json_writer.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

// The components of a path as a comparison sees them: repeated and trailing
// separators and inner "." components do not count.
std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        std::string s = part.string();
        if (s.empty() || (s == "." && !out.empty())) continue;
        out.push_back(std::move(s));
    }
    return out;
}

// Removes the folders above a deleted file that it left empty, up to (not
// including) the game directory.
void remove_emptied_folders(std::filesystem::path folder, const std::vector<std::string>& root) {
    for (;;) {
        const std::vector<std::string> parts = components(folder);
        if (parts == root) return;
        if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
            return;
        }
        if (::rmdir(folder.c_str()) != 0) return;
        if (!folder.has_parent_path() || folder.parent_path() == folder) return;
        folder = folder.parent_path();
    }
}

void write_list(json::Writer& w, const std::vector<std::string>& list) {
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

}  // namespace

std::string to_json(const FilesDeleted& d) {
    json::Writer w;
    w.begin_object();
    w.key("refused");
    write_list(w, d.refused);
    w.key("removed");
    write_list(w, d.removed);
    w.end_object();
    return w.take();
}

FilesDeleted delete_retired(const Manifest& manifest, const std::filesystem::path& game_dir) {
    FilesDeleted out;
    const std::vector<std::string> root = components(game_dir);
    for (const std::string& entry : manifest.delete_) {
        auto joined = safe_join(game_dir, entry);
        if (!joined || is_user_file(*joined)) {
            out.refused.push_back(entry);
            continue;
        }
        const std::filesystem::path& file = *joined;
        if (!is_regular_file_following_links(file)) continue;
        if (::unlink(file.c_str()) != 0) {
            out.refused.push_back(entry);
            continue;
        }
        out.removed.push_back(entry);
        remove_emptied_folders(file.parent_path(), root);
    }
    return out;
}

}  // namespace talmor::updater
