#include "updater/apply_delete.h"

#include <unistd.h>

#include <optional>
#include <string_view>
#include <unordered_set>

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

// The path that a manifest path joins to under the game directory, in one
// spelling: '/' between the components, without leading, repeated or trailing
// separators and inner "." components. None when safe_join refuses the path.
std::optional<std::string> joined_form(std::string_view rel) {
    const std::optional<std::string_view> text = joinable_part(rel);
    if (!text) return std::nullopt;
    std::string out;
    out.reserve(text->size());
    std::size_t pos = 0;
    while (pos <= text->size()) {
        std::size_t end = pos;
        while (end < text->size() && (*text)[end] != '/' && (*text)[end] != '\\') ++end;
        const std::string_view comp = text->substr(pos, end - pos);
        if (!comp.empty() && comp != ".") {
            if (!out.empty()) out.push_back('/');
            out.append(comp);
        }
        pos = end + 1;
    }
    return out;
}

// The files of the signed list by the path they join to. A list path is
// almost always written in that spelling already and is looked up as it is;
// only the others are kept here, in it.
class ListedFiles {
  public:
    explicit ListedFiles(const Manifest& manifest) : listed_(manifest.crc_by_path) {
        for (const auto& [path, crc] : listed_) {
            auto form = joined_form(path);
            if (form && *form != path) other_spellings_.insert(std::move(*form));
        }
    }

    // True when `entry` joins to the path of a listed file, however spelt.
    bool holds(std::string_view entry) const {
        const auto form = joined_form(entry);
        if (!form) return false;
        return listed_.contains(*form) || other_spellings_.contains(*form);
    }

  private:
    const CrcByPath& listed_;
    std::unordered_set<std::string> other_spellings_;
};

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

std::vector<std::string> retired_candidates(const Manifest& manifest,
                                            const std::filesystem::path& game_dir) {
    std::vector<std::string> out = deletion_candidates(manifest.delete_, game_dir);
    if (out.empty()) return out;
    const ListedFiles listed(manifest);
    std::erase_if(out, [&](const std::string& entry) { return listed.holds(entry); });
    return out;
}

FilesDeleted delete_retired(const Manifest& manifest, const std::filesystem::path& game_dir) {
    FilesDeleted out;
    if (manifest.delete_.empty()) return out;
    const std::vector<std::string> root = components(game_dir);
    const ListedFiles listed(manifest);
    for (const std::string& entry : manifest.delete_) {
        auto joined = safe_join(game_dir, entry);
        // A game file spelt another way ("/x", "\x", "a//x") is one of the
        // signed files, not a retired one: it stays.
        if (!joined || is_user_file(*joined) || listed.holds(entry)) {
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
