#include "updater/download.h"

#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "base/scope_exit.h"
#include "updater/download_attempt.h"
#include "updater/download_part_file.h"
#include "updater/file_hasher.h"
#include "updater/http_policy.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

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
    PartFile::remove(spec.partial);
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

std::optional<std::uint64_t> content_range_start(const http::Headers& headers) {
    const auto header = headers.get("Content-Range");
    if (!header) return std::nullopt;
    for (const char ch : *header) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    std::string_view v = trim_ascii(*header);
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    v = trim_ascii(v.substr(0, v.find('-')));
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return start;
}

rt::Task<UpdateResult<void>> download_file(http::Client& client, DownloadSpec spec,
                                           DownloadProgress progress, Pause pause) {
    FileHasher hasher;
    if (PartFile::worth_reading(spec.partial, spec.max_size)) {
        auto read = co_await rt::run_blocking(
            [&] { return PartFile::read_existing(spec.partial, spec.max_size); });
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
    const ScopeExit remove_unused([&fresh, &spec] {
        if (!fresh) return;
        fresh.reset();
        PartFile::remove(spec.partial);
    });

    auto address = checked_request_address(spec.url);
    if (!address) co_return pass_on(address);
    const std::string url = std::move(address).value();

    FileHasher hasher = std::move(existing);
    if (!fresh && hasher.bytes() == 0) {
        if (auto made = PartFile::create_new(spec.partial)) fresh.emplace(std::move(made).value());
    }
    // The longest the partial file has been in this call. An attempt makes
    // progress only when it leaves the file longer than that: a server that
    // starts every answer from the first byte and breaks off makes none, however
    // much it sends. The observer is told of each byte of the file once (the
    // bytes beyond that length), so that a byte sent again is not counted again;
    // nor are the bytes an earlier run left.
    std::uint64_t longest = hasher.bytes();
    const DownloadProgress counted = [&longest, &progress](std::uint64_t, std::uint64_t bytes,
                                                           std::optional<std::uint64_t> end) {
        const std::uint64_t added = bytes > longest ? bytes - longest : 0;
        longest += added;
        if (progress) progress(added, bytes, end);
    };
    std::uint32_t attempts = 0;
    bool restarted = false;
    for (;;) {
        const std::uint64_t longest_before = longest;
        AttemptOutcome outcome = co_await run_attempt(client, spec, url, hasher, counted, fresh);
        if (auto* fatal = std::get_if<UpdateError>(&outcome)) co_return err(std::move(*fatal));

        if (const auto* finished = std::get_if<AttemptFinished>(&outcome)) {
            auto verdict = verify_or_restart(spec, hasher, finished->oversized, restarted);
            if (!verdict) co_return pass_on(verdict);
            if (*verdict == Verdict::Verified) co_return UpdateResult<void>{};
            continue;  // fetched once more from its first byte
        }

        const auto& retry = std::get<AttemptRetry>(outcome);
        if (hasher.bytes() > longest_before) {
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
