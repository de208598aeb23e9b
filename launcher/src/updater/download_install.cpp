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

}  // namespace

rt::Task<UpdateResult<Placement>> fetch_one(http::Client& client, const Manifest& manifest,
                                            const ListedPartNames& listed,
                                            const std::filesystem::path& game_dir, std::string path,
                                            std::atomic<std::uint64_t>& byte_counter, Pause pause,
                                            bool look_at_target) {
    auto joined = safe_join(game_dir, path);
    if (!joined) co_return pass_on(joined);
    std::filesystem::path target = std::move(joined).value();
    const std::string_view rel = *joinable_part(path);
    std::filesystem::path part = PartFile::name_for(target, rel, ".part", listed);

    // The file's three values, found once.
    const std::optional<std::size_t> listed_at = manifest.files.index_of(path);
    const ManifestFile entry = listed_at ? manifest.files.at_index(*listed_at) : ManifestFile{};
    const std::optional<std::string> crc =
        entry.has_crc ? std::optional<std::string>(entry.crc) : std::nullopt;
    std::optional<std::string> sha256 =
        entry.has_sha256 ? std::optional<std::string>(entry.sha256.view()) : std::nullopt;
    const GzEntry* gz = gz_entry(manifest, path);
    DownloadProgress count = [&byte_counter](std::uint64_t chunk, std::uint64_t,
                                             std::optional<std::uint64_t>) {
        byte_counter.fetch_add(chunk);
    };

    // The stated size bounds the file whatever it is, 0 included; only a path
    // the manifest does not list has no bound.
    const std::optional<std::uint64_t> size =
        entry.has_size ? std::optional<std::uint64_t>(entry.size) : std::nullopt;

    if (look_at_target && crc && size && PartFile::worth_reading(target, size)) {
        auto read =
            co_await rt::run_blocking([&] { return PartFile::read_existing(target, size); });
        if (read && verified_already(*read, crc, sha256, size)) {
            co_return Placement{std::move(part), std::move(target), std::move(path), true};
        }
    }

    // A file fetched as it is (not in its gzip form) goes to `part`. Most such
    // files are new: creating their partial file at once is the one call that
    // also tells that the folder is there and that no earlier run left a
    // partial file to resume or move in.
    const bool plain = crc ? gz == nullptr : !is_by_crc(manifest);
    std::optional<PartFile> fresh;
    if (plain) {
        auto made = PartFile::create_new(part);
        if (!made && made.error().is_not_found()) {
            if (auto folder = make_folder(target); !folder) co_return pass_on(folder);
            made = PartFile::create_new(part);
        }
        if (made) fresh.emplace(std::move(made).value());
    }

    // What the partial file holds now, read only when it is there.
    FileHasher existing;
    bool ready = false;
    if (!fresh) {
        if (!is_folder(folder_text(target.native()))) {
            if (auto folder = make_folder(target); !folder) co_return pass_on(folder);
        }
        if (crc && PartFile::worth_reading(part, size)) {
            auto read =
                co_await rt::run_blocking([&] { return PartFile::read_existing(part, size); });
            if (read) existing = std::move(read).value();
            ready = verified_already(existing, crc, sha256, size);
        }
    }

    if (ready) {
        // Nothing to fetch.
    } else if (crc && gz != nullptr) {
        const std::filesystem::path gz_part = PartFile::name_for(target, rel, ".gz.part", listed);
        DownloadSpec spec{gz->crc, std::nullopt, download_url(manifest, path, *crc, true),
                          gz_part, path,         /*durable=*/false};
        // The gzip form's own size is not signed: a server can state any number.
        // The signed size bounds it too, by the largest gzip file that decodes
        // to it.
        if (gz->size != 0) spec.max_size = gz->size;
        if (size) spec.max_size = std::min(spec.max_size.value_or(UINT64_MAX), gzip_bound(*size));
        auto fetched = co_await download_file(client, std::move(spec), count, pause);
        if (!fetched) co_return pass_on(fetched);
        auto decoded = co_await rt::run_blocking(
            [&] { return gunzip_part(gz_part, part, *crc, sha256, path, size); });
        if (!decoded) {
            co_return err(UpdateError::network("descompressao interrompida: " +
                                               std::move(decoded).error().text));
        }
        if (!decoded.value()) co_return err(std::move(decoded).value().error());
        PartFile::remove(gz_part);
    } else if (!crc && is_by_crc(manifest)) {
        co_return err(UpdateError::bad_response("'" + path + "' sem CRC no manifest"));
    } else {
        DownloadSpec spec{crc,
                          std::move(sha256),
                          download_url(manifest, path, crc.value_or(""), false),
                          part,
                          path,
                          /*durable=*/false,
                          size,
                          /*write_back=*/true};
        auto fetched = co_await download_file(client, std::move(spec), count, pause,
                                              std::move(existing), std::move(fresh));
        if (!fetched) co_return pass_on(fetched);
    }

    // The manifest carries no file modes; the game client must be startable.
    // (safe_join puts it right under the game folder.)
    if (joinable_part(path) == config::kClientExeName &&
        ::chmod(part.c_str(), kExecutableMode) != 0) {
        co_return err(placement_error(path, part, IoError::last_os()));
    }
    co_return Placement{std::move(part), std::move(target), std::move(path)};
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
