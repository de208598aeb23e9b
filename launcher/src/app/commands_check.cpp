/*
 * Builds the answer of the two check commands: check_updates fetches the shared manifest, scans
 * the game directory on a blocking thread and counts retired files, while repair_files skips the
 * scan and names every signed path. Both fill a CheckResult and serialise it with
 * check_result_json, which appends the manifest's version, news and notice.
 */
#include "app/commands_check.h"

#include <algorithm>
#include <utility>

#include "base/json_writer.h"
#include "updater/apply_delete.h"
#include "updater/manifest_fetch.h"
#include "updater/manifest_json.h"
#include "updater/paths.h"
#include "updater/scan.h"

namespace talmor {

namespace {

// Only the number of retired candidates under dir reaches the page, not their paths.
std::uint64_t count_deletions(const updater::Manifest& manifest, const std::filesystem::path& dir) {
    return updater::retired_candidates(manifest, dir).size();
}

}  // namespace

std::string check_result_json(const CheckResult& result, const updater::Manifest& manifest) {
    json::Writer w;
    w.begin_object();
    // True only when nothing is to fetch and nothing to delete: files {"a"} with 0 deletions, or
    // no files with 2 deletions, both give false.
    w.key("up_to_date").boolean(result.files.empty() && result.total_deletions == 0);
    w.key("files").begin_array();
    for (const auto& f : result.files) w.string(f);
    w.end_array();
    w.key("total_files").number(static_cast<std::uint64_t>(result.files.size()));
    w.key("total_deletions").number(result.total_deletions);
    w.key("version").string(manifest.version);
    w.key("news");
    updater::write_news(w, manifest.news);
    w.key("notice");
    updater::write_notice(w, manifest.notice);
    w.end_object();
    return w.take();
}

std::vector<std::string> all_manifest_paths(const updater::Manifest& manifest) {
    std::vector<std::string> paths;
    paths.reserve(manifest.crc_by_path.size());
    // The keys of crc_by_path stand for the signed list; std::sort on std::string orders by bytes,
    // so "B" comes before "a".
    for (const auto& [path, crc] : manifest.crc_by_path) paths.emplace_back(path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

rt::Task<CommandAnswer> check_updates(std::shared_ptr<AppHandle> app) {
    auto fetched = co_await updater::fetch_manifest();
    if (!fetched) co_return err(fetched.error().message());
    updater::SharedManifest manifest = std::move(*fetched);
    const std::filesystem::path dir = updater::game_dir();

    // A named callable (see rt::Task).
    auto scan = [manifest, dir, app]() { return updater::scan_files(*manifest, dir, *app); };
    auto scanned = co_await rt::run_blocking(std::move(scan));
    // A scan that does not finish becomes an error answer with a fixed prefix, never a partial
    // file list.
    if (!scanned) co_return err("a verificacao nao terminou: " + scanned.error().text);

    CheckResult result{std::move(*scanned), count_deletions(*manifest, dir)};
    co_return check_result_json(result, *manifest);
}

rt::Task<CommandAnswer> repair_files() {
    auto fetched = co_await updater::fetch_manifest();
    if (!fetched) co_return err(fetched.error().message());
    const updater::SharedManifest manifest = std::move(*fetched);
    // Every signed path is listed as to fetch whatever the files on disk hold; deletions are still
    // counted against the game directory.
    CheckResult result{all_manifest_paths(*manifest),
                       count_deletions(*manifest, updater::game_dir())};
    co_return check_result_json(result, *manifest);
}

}  // namespace talmor
