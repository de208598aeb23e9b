#include "updater/file_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os.h"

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

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

CheckFailure check_hashes(const FileHasher& hasher, const std::optional<std::string>& expected_crc,
                          const std::optional<std::string>& expected_sha256) {
    if (expected_crc && hasher.crc_text() != *expected_crc) return CheckFailure::Crc;
    if (expected_sha256 && !equal_ignoring_ascii_case(hasher.sha256_text(), *expected_sha256)) {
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
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) return {};
    const int fd = *opened;
    struct stat st {};
    if (max_size && (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > *max_size)) {
        ::close(fd);
        return {};
    }
    FileHasher hasher;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return {};
        }
        hasher.feed(Bytes(buf.data(), static_cast<std::size_t>(n)));
        if (max_size && hasher.bytes() > *max_size) {  // it grew meanwhile
            ::close(fd);
            return {};
        }
    }
    ::close(fd);
    return hasher;
}

}  // namespace talmor::updater
