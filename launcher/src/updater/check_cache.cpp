#include "updater/check_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/json_writer.h"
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

bool read_whole(const std::filesystem::path& p, std::string& out) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

CheckCache read_check_cache(const std::filesystem::path& dir) {
    std::string text;
    if (!read_whole(dir / config::kCheckCacheName, text)) return {};
    return parse_check_cache(text);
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
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool written = write_all(fd, text);
    if (::close(fd) != 0 || !written) return;
    (void)std::rename(tmp.c_str(), target.c_str());
}

}  // namespace talmor::updater
