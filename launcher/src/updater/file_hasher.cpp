#include "updater/file_hasher.h"

#include "base/ascii.h"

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

}  // namespace talmor::updater
