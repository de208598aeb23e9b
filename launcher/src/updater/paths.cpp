/*
 * Decides where the game directory is and which manifest paths may reach the disk. joinable_part
 * checks a manifest path by its text alone. safe_join builds on it to place the path under a
 * folder, with '\' written as '/'. is_user_file recognises player files by name or extension, and
 * deletion_candidates chains safe_join, a regular-file check on disk and is_user_file to pick the
 * entries that may be deleted.
 */
#include "updater/paths.h"

#include <array>
#include <cstdlib>

#include "base/ascii.h"
#include "base/files.h"
#include "base/os.h"
#include "base/utf8.h"
#include "talmor/config.h"

namespace talmor::updater {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

std::filesystem::path game_dir() {
    // An empty value counts as valid here and is returned as it is; a value that is not UTF-8
    // falls through to the executable's folder.
    if (const char* v = std::getenv(config::kEnvGameDir); v != nullptr && is_valid_utf8(v)) {
        return std::filesystem::path(v);
    }
    if (auto exe = current_exe(); exe.ok() && exe->has_parent_path()) {
        return exe->parent_path() / "client";
    }
    return std::filesystem::path(".") / "client";
}

std::optional<std::string_view> joinable_part(std::string_view rel) {
    // The system cuts a name at its first NUL byte: the disk would act on another
    // file than the one judged here.
    if (rel.find('\0') != std::string_view::npos) return std::nullopt;
    std::string_view text = rel;
    while (!text.empty() && is_separator(text.front())) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // The check runs after leading separators are stripped, so "/C:x" and "\C:x" are refused too.
    if (text.size() >= 2 && is_ascii_alpha(text[0]) && text[1] == ':') return std::nullopt;
    bool first = true;
    std::size_t pos = 0;
    // Using <= lets the loop reach a trailing empty component after a final separator; empty
    // components from doubled separators are skipped.
    while (pos <= text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const std::string_view comp = text.substr(pos, end - pos);
        if (!comp.empty()) {
            if (comp == "..") return std::nullopt;
            // A "." is refused only before the first real component: "./a" fails, while "a/./b"
            // passes.
            if (comp == ".") {
                if (first) return std::nullopt;
            } else {
                first = false;
            }
        }
        pos = end + 1;
    }
    return text;
}

std::string_view folder_text(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == path.npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

UpdateResult<std::filesystem::path> safe_join(const std::filesystem::path& dir,
                                              std::string_view rel) {
    const std::optional<std::string_view> text = joinable_part(rel);
    if (!text) return err(UpdateError::suspicious_path(std::string(rel)));
    // '\' is a separator in manifest paths; here it must be one in the joined path
    // too, so that what was validated is what gets used.
    std::string joined;
    joined.reserve(dir.native().size() + 1 + text->size());
    joined = dir.native();
    // When dir is empty no slash is added, so the result is the bare relative part.
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    for (char c : *text) joined.push_back(c == '\\' ? '/' : c);
    return std::filesystem::path(std::move(joined));
}

bool is_user_file(const std::filesystem::path& path) {
    static constexpr std::array<std::string_view, 2> kNames = {"config.otml", "minimap.otmm"};
    static constexpr std::array<std::string_view, 6> kExtensions = {"otml", "otmm", "log",
                                                                    "png",  "jpg",  "dmp"};
    // The last component, as a path's file name: trailing separators and "."
    // components do not count.
    std::string_view name = path.native();
    // Example: "a/b/./" loses its '/' to give "a/b/.", then its "." to give "a/b/", then its '/'
    // again, ending as "a/b", so the name is "b".
    for (;;) {
        while (!name.empty() && name.back() == '/') name.remove_suffix(1);
        if (name == "." || name.ends_with("/.")) {
            name.remove_suffix(1);
            continue;
        }
        break;
    }
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name = name.substr(slash + 1);
    }
    if (name.empty() || name == "..") return false;
    if (is_valid_utf8(name)) {
        const std::string lower = ascii_lower(name);
        for (auto n : kNames) {
            if (lower == n) return true;
        }
    }
    const auto dot = name.rfind('.');
    // A leading dot such as ".log" does not count as an extension, so such a name is not matched
    // by extension.
    if (dot == std::string_view::npos || dot == 0) return false;  // no extension
    const std::string_view ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return false;
    const std::string lower_ext = ascii_lower(ext);
    for (auto e : kExtensions) {
        if (lower_ext == e) return true;
    }
    return false;
}

std::vector<std::string> deletion_candidates(const std::vector<std::string>& deletes,
                                             const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : deletes) {
        auto joined = safe_join(dir, entry);
        if (!joined.ok()) continue;
        // Checked on disk at call time, so a missing entry or a folder is dropped.
        if (!is_regular_file_following_links(*joined)) continue;
        // Player files are never offered for deletion, even when the manifest lists them.
        if (is_user_file(*joined)) continue;
        out.push_back(entry);
    }
    return out;
}

}  // namespace talmor::updater
