#include "updater/download_part_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "updater/paths.h"
#include "updater/scratch_file.h"

namespace talmor::updater {

namespace {

// A deflate stream grows past its data by at most 5 bytes (a stored block's
// header: 3 bits padded to a byte, then LEN and NLEN) per block, and zlib's
// deflate, which the publisher uses, ends a block at the latest every 16,384
// input bytes at its default memory level (so deflateBound adds 5 bytes per
// 16,384); an encoder with longer stored blocks stays below that. One more
// block is counted for a final empty one.
constexpr std::uint64_t kGzipBlockData = 16'384;
constexpr std::uint64_t kGzipBlockHeader = 5;
// The gzip wrapper around the deflate stream: a 10-byte header, an extra field
// of at most 2 + 65,535 bytes, a file name and comment (allowed 4,096 bytes
// together, far more than any publisher writes), a 2-byte header CRC and the
// 8-byte trailer (CRC-32 and length).
constexpr std::uint64_t kGzipWrapperAllowance = 10 + 2 + 65'535 + 4'096 + 2 + 8;

// Reads "x.dat" as stem "x" and extension "dat"; a name whose only dot comes
// first (".x"), "." and ".." have no extension.
void split_name(std::string_view file, std::string_view& stem, std::string_view& ext) {
    stem = file;
    ext = {};
    if (file == "." || file == "..") return;
    const std::size_t dot = file.rfind('.');
    if (dot != file.npos && dot != 0) {
        stem = file.substr(0, dot);
        ext = file.substr(dot + 1);
    }
}

std::filesystem::path with_partial_suffix(const std::filesystem::path& target,
                                          std::string_view suffix) {
    std::string out;
    append_partial_name(out, target.native(), suffix);
    return std::filesystem::path(std::move(out));
}

}  // namespace

ListedPartNames::ListedPartNames(const Manifest& manifest) {
    for (const auto& [path, crc] : manifest.crc_by_path) {
        if (!path.ends_with("part")) continue;
        const auto rel = joinable_part(path);
        if (!rel) continue;
        std::string normal;
        append_normal_form(normal, *rel);
        names_.insert(std::move(normal));
    }
}

void append_normal_form(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    std::size_t pos = 0;
    bool open_end = false;  // ends in a separator or a "." part
    while (pos <= text.size()) {
        std::size_t end = pos;
        while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
        const std::string_view part = text.substr(pos, end - pos);
        open_end = part.empty() || part == ".";
        if (!open_end) {
            if (out.size() != start) out += '/';
            out += part;
        }
        pos = end + 1;
    }
    if (open_end) out += '/';
}

// Stem and extension as std::filesystem reads them, taken from the text itself:
// this runs for every file of a download, and the path type splits the whole
// path into parts for each query.
void append_partial_name(std::string& out, std::string_view target, std::string_view suffix,
                         std::size_t extra_dots) {
    const std::size_t slash = target.rfind('/');
    const std::string_view folder = slash == target.npos ? "" : target.substr(0, slash + 1);
    const std::string_view file = slash == target.npos ? target : target.substr(slash + 1);
    std::string_view stem;
    std::string_view ext;
    split_name(file, stem, ext);
    if (!is_valid_utf8(ext)) ext = {};
    out.reserve(out.size() + target.size() + suffix.size() + 2 + extra_dots);
    out += folder;
    out += stem;
    out += '.';
    out += ext;
    out.append(extra_dots, '.');
    out += suffix;
}

std::filesystem::path partial_path(const std::filesystem::path& target) {
    return with_partial_suffix(target, ".part");
}

std::filesystem::path gz_partial_path(const std::filesystem::path& target) {
    return with_partial_suffix(target, ".gz.part");
}

std::size_t partial_extra_dots(std::string_view rel, std::string_view suffix,
                               const ListedPartNames& listed) {
    // Usually the manifest lists no such name: nothing to make and compare.
    if (listed.empty()) return 0;
    std::string slashed(rel);
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    std::string name;
    std::string normal;
    // Each further dot is taken only by another listed path: this ends.
    for (std::size_t dots = 0;; ++dots) {
        name.clear();
        append_partial_name(name, slashed, suffix, dots);
        normal.clear();
        append_normal_form(normal, name);
        if (!listed.contains(normal)) return dots;
    }
}

std::uint64_t gzip_bound(std::uint64_t size) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t blocks = size / kGzipBlockData + 2;
    const std::uint64_t overhead = blocks * kGzipBlockHeader + kGzipWrapperAllowance;
    return size > kMax - overhead ? kMax : size + overhead;
}

std::filesystem::path PartFile::name_for(const std::filesystem::path& target, std::string_view rel,
                                         std::string_view suffix, const ListedPartNames& listed) {
    std::string out;
    append_partial_name(out, target.native(), suffix, partial_extra_dots(rel, suffix, listed));
    return std::filesystem::path(std::move(out));
}

Result<PartFile, IoError> PartFile::create_or_truncate(const std::filesystem::path& path) {
    auto fd = open_scratch(path, ScratchOpen::Truncate);
    if (!fd) return pass_on(fd);
    return PartFile(std::move(fd).value());
}

// What this open creates is a new regular file (O_EXCL follows no link).
Result<PartFile, IoError> PartFile::create_new(const std::filesystem::path& path) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return err(IoError::last_os());
    return PartFile(UniqueFd(raw));
}

Result<PartFile, IoError> PartFile::open_append(const std::filesystem::path& path) {
    auto fd = open_scratch(path, ScratchOpen::Append);
    if (!fd) return pass_on(fd);
    return PartFile(std::move(fd).value());
}

bool PartFile::worth_reading(const std::filesystem::path& path,
                             std::optional<std::uint64_t> bound) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
           (!bound || static_cast<std::uint64_t>(st.st_size) <= *bound);
}

FileHasher PartFile::read_existing(const std::filesystem::path& path,
                                   std::optional<std::uint64_t> bound) {
    auto opened = open_scratch_for_reading(path);
    if (!opened) return {};
    const UniqueFd fd = std::move(opened).value();
    struct stat st {};
    if (bound && (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > *bound)) {
        return {};
    }
    FileHasher hasher;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto read = read_up_to(fd.get(), buf);
        if (!read) return {};
        if (*read == 0) break;
        hasher.feed(Bytes(buf.data(), *read));
        if (bound && hasher.bytes() > *bound) return {};  // it grew meanwhile
        if (*read < buf.size()) break;                    // a short read is the end of the file
    }
    return hasher;
}

void PartFile::remove(const std::filesystem::path& path) {
    (void)::unlink(path.c_str());
}

Result<void, IoError> PartFile::move_in(const std::filesystem::path& part,
                                        const std::filesystem::path& target) {
    if (::rename(part.c_str(), target.c_str()) != 0) return err(IoError::last_os());
    return {};
}

Result<void, IoError> PartFile::move_in_at(int dir_fd, const std::string& part,
                                           const std::string& target) {
    if (::renameat(dir_fd, part.c_str(), dir_fd, target.c_str()) != 0) {
        return err(IoError::last_os());
    }
    return {};
}

Result<void, IoError> PartFile::write(std::string_view data) {
    if (direct_ && (position_ % kBlock != 0 || data.size() % kBlock != 0 ||
                    reinterpret_cast<std::uintptr_t>(data.data()) % kBlock != 0)) {
        stop_direct();
    }
    if (!direct_) return write_all(fd_.get(), data);
    ssize_t n;
    do {
        n = ::write(fd_.get(), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        position_ += static_cast<std::uint64_t>(n);
        if (data.empty()) return {};
    } else if (n < 0 && errno != EINVAL) {
        return err(IoError::last_os());
    }
    // What is left after a short write is no longer block-aligned, and a file
    // system may refuse some direct writes (EINVAL): the page cache takes it.
    stop_direct();
    return write_all(fd_.get(), data);
}

void PartFile::write_directly_from(std::uint64_t position) {
    position_ = position;
    if (!fd_ || direct_ || position % kBlock != 0) return;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    // A file system without direct writes refuses the flag.
    if (flags != -1 && ::fcntl(fd_.get(), F_SETFL, flags | O_DIRECT) == 0) direct_ = true;
}

void PartFile::stop_direct() {
    direct_ = false;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags != -1) (void)::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT);
}

void PartFile::start_write_back(std::uint64_t offset, std::uint64_t length) {
    if (!fd_) return;
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Result<void, IoError> PartFile::close(bool durable) {
    const int fd = fd_.release();
    if (fd < 0) return {};
    if (durable && ::fdatasync(fd) != 0) {
        const IoError e = IoError::last_os();
        ::close(fd);
        return err(e);
    }
    if (::close(fd) != 0 && errno != EINTR) return err(IoError::last_os());
    return {};
}

}  // namespace talmor::updater
