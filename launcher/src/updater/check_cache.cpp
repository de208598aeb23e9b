#include "updater/check_cache.h"

#include <cstdio>
#include <string_view>

#include "base/files.h"
#include "base/json_writer.h"
#include "talmor/config.h"
#include "updater/game_folder_lock.h"
#include "updater/scratch_file.h"

namespace talmor::updater {

std::uint64_t check_cache_entry_limit(std::string_view path) {
    // A path byte is written as at most six ("\u001f"); then the quotes, ":[",
    // two numbers of at most 20 digits, two commas, the quoted CRC text of at
    // most 8 digits, "]" and the separator.
    return 6 * std::uint64_t{path.size()} + 2 + 2 + 20 + 1 + 20 + 1 + (8 + 2) + 1 + 1;
}

std::string check_cache_json(const CheckCache& cache) {
    std::string out;
    out.reserve(16 + cache.size() * 64);
    out.push_back('{');
    bool first = true;
    for (const auto& [path, e] : cache) {
        append_check_cache_entry(out, first, path, e.size, e.mtime_ns, e.crc);
        first = false;
    }
    out.push_back('}');
    return out;
}

void append_check_cache_entry(std::string& out, bool first, std::string_view path,
                              std::uint64_t size, std::uint64_t mtime_ns, std::string_view crc) {
    if (!first) out.push_back(',');
    json::append_string(out, path);
    out += ":[";
    out += std::to_string(size);
    out.push_back(',');
    out += std::to_string(mtime_ns);
    out.push_back(',');
    json::append_string(out, crc);
    out.push_back(']');
}

bool write_check_cache(const std::filesystem::path& dir, const CheckCache& cache) {
    const std::string text = check_cache_json(cache);
    return write_check_cache_pieces(
        dir, [&text](const std::function<void(std::string_view)>& flush) { flush(text); });
}

bool write_check_cache_pieces(
    const std::filesystem::path& dir,
    const std::function<void(const std::function<void(std::string_view)>& flush)>& fill) {
    // Written only by the game folder's writer. When another holds the folder
    // (a download is under way), this scan's cache is not written: the cache
    // only saves work, and the scan does not wait for the download.
    auto locked = GameFolderLock::try_take(dir);
    if (locked && !*locked) return false;
    const auto target = dir / config::kCheckCacheName;
    auto tmp = target;
    tmp += ".tmp";
    auto opened = open_scratch(tmp, ScratchOpen::Truncate);
    if (!opened) return true;
    UniqueFd fd = std::move(opened).value();
    bool written = true;
    fill([&](std::string_view piece) {
        // After a failed write the rest is only dropped.
        if (written) written = write_all(fd.get(), piece).ok();
    });
    if (!fd.close() || !written) return true;
    (void)std::rename(tmp.c_str(), target.c_str());
    return true;
}

}  // namespace talmor::updater
