#include "updater/file_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "base/ascii.h"
#include "base/files.h"

namespace talmor::updater {

void FileHasher::feed(Bytes chunk) {
    crc_ = crc32_update(crc_, chunk);
    sha_.update(chunk);
    bytes_ += chunk.size();
}

std::string FileHasher::crc_text() const {
    return talmor::crc_text(crc_);
}

std::string FileHasher::sha256_text() const {
    return sha_.hex();
}

CheckFailure check_hashes(const FileHasher& hasher, const std::optional<std::string>& expected_crc,
                          const std::optional<std::string>& expected_sha256) {
    if (expected_crc && hasher.crc_text() != *expected_crc) return CheckFailure::Crc;
    if (expected_sha256 && !ascii_iequals(hasher.sha256_text(), *expected_sha256)) {
        return CheckFailure::Sha256;
    }
    return CheckFailure::None;
}

bool part_worth_reading(const std::filesystem::path& path, std::optional<std::uint64_t> max_size) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
           (!max_size || static_cast<std::uint64_t>(st.st_size) <= *max_size);
}

FileHasher hash_existing_part(const std::filesystem::path& path,
                              std::optional<std::uint64_t> max_size) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return {};
    const UniqueFd fd = std::move(opened).value();
    struct stat st {};
    if (max_size &&
        (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > *max_size)) {
        return {};
    }
    FileHasher hasher;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto read = read_up_to(fd.get(), buf);
        if (!read) return {};
        if (*read == 0) break;
        hasher.feed(Bytes(buf.data(), *read));
        if (max_size && hasher.bytes() > *max_size) return {};  // it grew meanwhile
        if (*read < buf.size()) break;  // a short read is the end of the file
    }
    return hasher;
}

}  // namespace talmor::updater
