#include "updater/check_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/json_writer.h"
#include "base/os.h"
#include "talmor/config.h"

namespace talmor::updater {

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The whole file, when it is a regular file of at most `max_bytes` (checked
// before reading and again while reading, for a file that grows meanwhile).
bool read_whole(const std::filesystem::path& p, std::uint64_t max_bytes, std::string& out) {
    auto opened = open_regular_file(p, O_RDONLY);
    if (!opened) return false;
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return false;
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) {
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

CheckCache read_check_cache(const std::filesystem::path& dir, std::uint64_t max_bytes) {
    auto read = read_check_cache_file(dir, max_bytes);
    return read ? std::move(*read) : CheckCache{};
}

std::optional<CheckCache> read_check_cache_file(const std::filesystem::path& dir,
                                                std::uint64_t max_bytes) {
    std::string text;
    if (!read_whole(dir / config::kCheckCacheName, max_bytes, text)) return std::nullopt;
    return parse_check_cache_strict(text);
}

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
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, path);
        out += ":[";
        out += std::to_string(e.size);
        out.push_back(',');
        out += std::to_string(e.mtime_ns);
        out.push_back(',');
        json::append_string(out, e.crc);
        out.push_back(']');
    }
    out.push_back('}');
    return out;
}

void write_check_cache(const std::filesystem::path& dir, const CheckCache& cache) {
    const std::string text = check_cache_json(cache);
    const auto target = dir / config::kCheckCacheName;
    auto tmp = target;
    tmp += ".tmp";
    auto opened = open_regular_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) return;
    const int fd = *opened;
    const bool written = write_all(fd, text);
    if (::close(fd) != 0 || !written) return;
    (void)std::rename(tmp.c_str(), target.c_str());
}

}  // namespace talmor::updater
