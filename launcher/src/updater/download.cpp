#include "updater/download.h"

#include <charconv>
#include <utility>

#include "updater/download_attempt.h"
#include "updater/download_part_file.h"
#include "updater/file_hasher.h"
#include "updater/http_policy.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

std::string_view trim_ascii_space(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::filesystem::path with_partial_suffix(const std::filesystem::path& target,
                                          std::string_view suffix) {
    std::string out;
    append_partial_name(out, target.native(), suffix);
    return std::filesystem::path(std::move(out));
}

enum class Verdict {
    Verified,  // the partial file holds the whole verified file
    Restart,   // it is gone; the download starts again from the first byte
};

// The checks of a body that came whole (`oversized`: one that grew past its
// stated size, a failed CRC check). A failed file is removed at once; a resumed
// one is fetched once more from its first byte (`restarted` records that this
// happened), any other failure ends the download.
UpdateResult<Verdict> verify_or_restart(const DownloadSpec& spec, FileHasher& hasher,
                                        bool oversized, bool& restarted) {
    const CheckFailure failed = oversized
                                    ? CheckFailure::Crc
                                    : check_hashes(hasher, spec.expected_crc, spec.expected_sha256);
    if (failed == CheckFailure::None) return Verdict::Verified;
    // Its removal is a single quick call.
    std::error_code ignored;
    std::filesystem::remove(spec.partial, ignored);
    if (hasher.resumed() && !restarted) {
        restarted = true;
        hasher.reset();
        return Verdict::Restart;
    }
    if (failed == CheckFailure::Crc) {
        return err(UpdateError::crc_mismatch(spec.label, hasher.crc_text(),
                                             spec.expected_crc.value_or("")));
    }
    return err(UpdateError::hash_mismatch(spec.label));
}

}  // namespace

// Stem and extension as std::filesystem reads them, taken from the text itself:
// this runs for every file of a download, and the path type splits the whole
// path into parts for each query.
void append_partial_name(std::string& out, std::string_view target, std::string_view suffix) {
    const std::size_t slash = target.rfind('/');
    const std::string_view folder = slash == target.npos ? "" : target.substr(0, slash + 1);
    const std::string_view file = slash == target.npos ? target : target.substr(slash + 1);
    std::string_view stem = file;
    std::string_view ext;
    if (file != "." && file != "..") {
        const std::size_t dot = file.rfind('.');
        if (dot != file.npos && dot != 0) {
            stem = file.substr(0, dot);
            ext = file.substr(dot + 1);
        }
    }
    if (!is_valid_utf8(ext)) ext = {};
    out.reserve(out.size() + target.size() + suffix.size() + 2);
    out += folder;
    out += stem;
    out += '.';
    out += ext;
    out += suffix;
}

UpdateResult<std::shared_ptr<http::Client>> download_client(
    std::size_t max_transfers, std::chrono::milliseconds read_timeout) {
    auto built = client_builder()
                     .connect_timeout(kDownloadConnectTimeout)
                     .read_timeout(read_timeout)
                     .gzip(false)
                     .max_transfers(max_transfers)
                     .build();
    if (!built) return err(UpdateError::network(built.error().text()));
    return std::move(built).value();
}

std::filesystem::path partial_path(const std::filesystem::path& target) {
    return with_partial_suffix(target, ".part");
}

std::filesystem::path gz_partial_path(const std::filesystem::path& target) {
    return with_partial_suffix(target, ".gz.part");
}

std::optional<std::uint64_t> content_range_start(const http::Headers& headers) {
    const auto header = headers.get("Content-Range");
    if (!header) return std::nullopt;
    for (const char ch : *header) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    std::string_view v = trim_ascii_space(*header);
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    v = trim_ascii_space(v.substr(0, v.find('-')));
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return start;
}

Pause default_pause() {
    return [](std::chrono::milliseconds d) { return rt::sleep(d); };
}

rt::Task<UpdateResult<void>> download_file(http::Client& client, DownloadSpec spec,
                                           DownloadProgress progress, Pause pause) {
    FileHasher hasher;
    if (part_worth_reading(spec.partial, spec.max_size)) {
        auto read = co_await rt::run_blocking(
            [&] { return hash_existing_part(spec.partial, spec.max_size); });
        if (read) hasher = std::move(read).value();
    }
    co_return co_await download_file(client, std::move(spec), std::move(progress), std::move(pause),
                                     std::move(hasher), std::nullopt);
}

rt::Task<UpdateResult<void>> download_file(http::Client& client, DownloadSpec spec,
                                           DownloadProgress progress, Pause pause,
                                           FileHasher existing, std::optional<PartFile> fresh) {
    // A download from the first byte creates its partial file here (unless the
    // caller has), on the task's thread, so that the receive path only writes
    // it. One that no answer took (every attempt failed before a body came, or
    // none was made) is removed again.
    struct RemoveUnused {
        std::optional<PartFile>& fresh;
        const std::filesystem::path& path;
        ~RemoveUnused() {
            if (!fresh) return;
            fresh.reset();
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } remove_unused{fresh, spec.partial};

    auto address = request_address(spec.url);
    if (!address) co_return err(std::move(address).error());
    const std::string url = std::move(address).value();

    FileHasher hasher = std::move(existing);
    if (!fresh && hasher.bytes() == 0) {
        if (auto made = PartFile::create_new(spec.partial)) fresh.emplace(std::move(made).value());
    }
    std::uint32_t attempts = 0;
    bool restarted = false;
    for (;;) {
        AttemptOutcome outcome = co_await run_attempt(client, spec, url, hasher, progress, fresh);
        if (auto* fatal = std::get_if<UpdateError>(&outcome)) co_return err(std::move(*fatal));

        if (const auto* finished = std::get_if<AttemptFinished>(&outcome)) {
            auto verdict = verify_or_restart(spec, hasher, finished->oversized, restarted);
            if (!verdict) co_return err(std::move(verdict).error());
            if (*verdict == Verdict::Verified) co_return UpdateResult<void>{};
            continue;  // fetched once more from its first byte
        }

        const auto& retry = std::get<AttemptRetry>(outcome);
        if (retry.progressed) {
            attempts = 1;
        } else if (++attempts >= MAX_ATTEMPTS) {
            co_return err(UpdateError::network(retry.text + " (desisti depois de " +
                                               std::to_string(MAX_ATTEMPTS) +
                                               " tentativas sem avancar)"));
        }
        co_await pause(backoff(attempts));
    }
}

}  // namespace talmor::updater
