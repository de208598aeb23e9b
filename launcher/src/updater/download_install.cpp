#include "updater/download_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "talmor/config.h"
#include "updater/gunzip.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

// Most files go to a folder that is already there: one query, where making
// the folders would look at each of them.
bool is_folder(std::string_view path) {
    const std::string text(path.empty() ? "." : path);
    struct stat st {};
    return ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder that `target` goes in, with the folders above it.
UpdateResult<void> make_folder(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    if (std::error_code ec; !std::filesystem::create_directories(parent, ec) && ec) {
        return err(UpdateError::disk(parent.string(), IoError::os(ec.value())));
    }
    return {};
}

}  // namespace

UpdateError placement_error(std::string label, const std::filesystem::path& path, IoError error) {
    if (error.is_not_found()) return UpdateError::removed_by_antivirus(std::move(label));
    if (error.is_permission_denied()) return UpdateError::blocked_by_windows(std::move(label));
    return UpdateError::disk(path.string(), std::move(error));
}

namespace {

// The partial file already holds the whole verified file: it is only left to
// be moved (after the sync of its batch, like any other).
bool verified_already(const FileHasher& hasher, const std::optional<std::string>& crc,
                      const std::optional<std::string>& sha256, std::optional<std::uint64_t> size) {
    return crc && (!size || hasher.bytes() == *size) &&
           check_hashes(hasher, crc, sha256) == CheckFailure::None;
}

// One file as fetch_one places it: where it goes, its partial file and the
// manifest's values for it, found once.
struct FileToFetch {
    std::filesystem::path target;
    std::string_view rel;  // the path as joined under the game folder (a view into it)
    std::filesystem::path part;
    std::optional<std::string> crc;
    std::optional<std::string> sha256;
    // The stated size bounds the file whatever it is, 0 included; only a path
    // the manifest does not list has no bound.
    std::optional<std::uint64_t> size;
    const GzEntry* gz = nullptr;
};

// The file `path` (which must outlive the result) under `game_dir`; fails
// only for a path that cannot go under it.
UpdateResult<FileToFetch> file_to_fetch(const Manifest& manifest, const ListedPartNames& listed,
                                        const std::filesystem::path& game_dir,
                                        const std::string& path) {
    auto joined = safe_join(game_dir, path);
    if (!joined) return pass_on(joined);
    FileToFetch f;
    f.target = std::move(joined).value();
    f.rel = *joinable_part(path);
    f.part = PartFile::name_for(f.target, f.rel, ".part", listed);
    const std::optional<std::size_t> listed_at = manifest.files.index_of(path);
    const ManifestFile entry = listed_at ? manifest.files.at_index(*listed_at) : ManifestFile{};
    if (entry.has_crc) f.crc = entry.crc;
    if (entry.has_sha256) f.sha256 = std::string(entry.sha256.view());
    if (entry.has_size) f.size = entry.size;
    f.gz = gz_entry(manifest, path);
    return f;
}

// Whether the target already is the manifest's file (another launcher may
// just have placed it); read only when its size says it may be.
rt::Task<bool> target_in_place(const FileToFetch& f) {
    if (!f.crc || !f.size || !PartFile::worth_reading(f.target, f.size)) co_return false;
    auto read =
        co_await rt::run_blocking([&] { return PartFile::read_existing(f.target, f.size); });
    co_return read&& verified_already(*read, f.crc, f.sha256, f.size);
}

// A file fetched as it is (not in its gzip form) goes to its partial file.
// Most such files are new: creating their partial file at once is the one call
// that also tells that the folder is there and that no earlier run left a
// partial file to resume or move in. The new partial file, or nothing (gzip
// form, or a partial file there already); fails when the folder cannot be made.
UpdateResult<std::optional<PartFile>> create_fresh_part(const Manifest& manifest,
                                                        const FileToFetch& f) {
    const bool plain = f.crc ? f.gz == nullptr : !is_by_crc(manifest);
    if (!plain) return std::optional<PartFile>();
    auto made = PartFile::create_new(f.part);
    if (!made && made.error().is_not_found()) {
        if (auto folder = make_folder(f.target); !folder) return pass_on(folder);
        made = PartFile::create_new(f.part);
    }
    if (!made) return std::optional<PartFile>();
    return std::optional<PartFile>(std::move(made).value());
}

// For a partial file fetch_one did not just create: makes its folder when
// missing, then reads what it holds into `existing` (only when there is a CRC
// to check it by). True when it already holds the whole verified file.
rt::Task<UpdateResult<bool>> read_left_part(const FileToFetch& f, FileHasher& existing) {
    if (!is_folder(folder_text(f.target.native()))) {
        if (auto folder = make_folder(f.target); !folder) co_return pass_on(folder);
    }
    if (!f.crc || !PartFile::worth_reading(f.part, f.size)) co_return false;
    auto read = co_await rt::run_blocking([&] { return PartFile::read_existing(f.part, f.size); });
    if (read) existing = std::move(read).value();
    co_return verified_already(existing, f.crc, f.sha256, f.size);
}

// Downloads the gzip form of the file into a partial file of its own, decodes
// it into the file's partial file (which checks the CRC and SHA-256), then
// removes the gzip form's partial file.
rt::Task<UpdateResult<void>> fetch_gzip_form(http::Client& client, const Manifest& manifest,
                                             const ListedPartNames& listed, const FileToFetch& f,
                                             const std::string& path, DownloadProgress count,
                                             Pause pause) {
    const std::filesystem::path gz_part = PartFile::name_for(f.target, f.rel, ".gz.part", listed);
    DownloadSpec spec{f.gz->crc, std::nullopt, download_url(manifest, path, *f.crc, true),
                      gz_part,   path,         /*durable=*/false};
    // The gzip form's own size is not signed: a server can state any number.
    // The signed size bounds it too, by the largest gzip file that decodes
    // to it.
    if (f.gz->size != 0) spec.max_size = f.gz->size;
    if (f.size) spec.max_size = std::min(spec.max_size.value_or(UINT64_MAX), gzip_bound(*f.size));
    auto fetched = co_await download_file(client, std::move(spec), std::move(count), pause);
    if (!fetched) co_return pass_on(fetched);
    auto decoded = co_await rt::run_blocking(
        [&] { return gunzip_part(gz_part, f.part, *f.crc, f.sha256, path, f.size); });
    if (!decoded) {
        co_return err(
            UpdateError::network("descompressao interrompida: " + std::move(decoded).error().text));
    }
    if (!decoded.value()) co_return err(std::move(decoded).value().error());
    PartFile::remove(gz_part);
    co_return UpdateResult<void>{};
}

// Fetches the file into its partial file: its gzip form when the manifest
// has one, else the file as it is, resuming from what `existing` holds (or
// into `fresh`, the partial file just created). A path without a CRC in a
// manifest that fetches by CRC cannot be fetched.
rt::Task<UpdateResult<void>> fetch_file(http::Client& client, const Manifest& manifest,
                                        const ListedPartNames& listed, const FileToFetch& f,
                                        const std::string& path, DownloadProgress count,
                                        Pause pause, FileHasher existing,
                                        std::optional<PartFile> fresh) {
    if (f.crc && f.gz != nullptr) {
        co_return co_await fetch_gzip_form(client, manifest, listed, f, path, std::move(count),
                                           std::move(pause));
    }
    if (!f.crc && is_by_crc(manifest)) {
        co_return err(UpdateError::bad_response("'" + path + "' sem CRC no manifest"));
    }
    DownloadSpec spec{f.crc,
                      f.sha256,
                      download_url(manifest, path, f.crc.value_or(""), false),
                      f.part,
                      path,
                      /*durable=*/false,
                      f.size,
                      /*write_back=*/true};
    co_return co_await download_file(client, std::move(spec), std::move(count), std::move(pause),
                                     std::move(existing), std::move(fresh));
}

// The manifest carries no file modes; the game client must be startable.
// (safe_join puts it right under the game folder.)
UpdateResult<void> make_client_startable(const std::string& path,
                                         const std::filesystem::path& part) {
    if (joinable_part(path) == config::kClientExeName &&
        ::chmod(part.c_str(), kExecutableMode) != 0) {
        return err(placement_error(path, part, IoError::last_os()));
    }
    return {};
}

}  // namespace

rt::Task<UpdateResult<Placement>> fetch_one(http::Client& client, const Manifest& manifest,
                                            const ListedPartNames& listed,
                                            const std::filesystem::path& game_dir, std::string path,
                                            std::atomic<std::uint64_t>& byte_counter, Pause pause,
                                            bool look_at_target) {
    auto found = file_to_fetch(manifest, listed, game_dir, path);
    if (!found) co_return pass_on(found);
    FileToFetch f = std::move(found).value();
    DownloadProgress count = [&byte_counter](std::uint64_t chunk, std::uint64_t,
                                             std::optional<std::uint64_t>) {
        byte_counter.fetch_add(chunk);
    };
    if (look_at_target) {
        if (co_await target_in_place(f)) {
            co_return Placement{std::move(f.part), std::move(f.target), std::move(path), true};
        }
    }
    auto fresh = create_fresh_part(manifest, f);
    if (!fresh) co_return pass_on(fresh);
    FileHasher existing;
    bool ready = false;
    if (!fresh.value()) {
        auto left = co_await read_left_part(f, existing);
        if (!left) co_return pass_on(left);
        ready = left.value();
    }
    if (!ready) {
        auto fetched =
            co_await fetch_file(client, manifest, listed, f, path, std::move(count),
                                std::move(pause), std::move(existing), std::move(fresh).value());
        if (!fetched) co_return pass_on(fetched);
    }
    if (auto startable = make_client_startable(path, f.part); !startable) {
        co_return pass_on(startable);
    }
    co_return Placement{std::move(f.part), std::move(f.target), std::move(path)};
}

rt::Task<UpdateResult<void>> install_one(http::Client& client, const Manifest& manifest,
                                         std::filesystem::path game_dir, std::string path,
                                         std::atomic<std::uint64_t>& byte_counter, Pause pause) {
    const ListedPartNames listed(manifest);
    auto fetched = co_await fetch_one(client, manifest, listed, game_dir, std::move(path),
                                      byte_counter, std::move(pause), /*look_at_target=*/false);
    if (!fetched) co_return pass_on(fetched);
    const std::vector<Placement> batch{std::move(fetched).value()};
    auto placed = co_await rt::run_blocking([&] { return commit_batch(batch); });
    if (!placed) {
        co_return err(
            UpdateError::disk(batch[0].part.string(), IoError::other(placed.error().text)));
    }
    co_return std::move(placed.value()[0]);
}

}  // namespace talmor::updater
