#include "updater/gunzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/os.h"
#include "updater/file_hasher.h"

namespace talmor::updater {

namespace {

constexpr std::size_t kReadBuffer = 32 * 1024;
constexpr std::size_t kDecodeBuffer = 64 * 1024;
constexpr std::size_t kWriteBuffer = 8 * 1024;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now; the error of close(2), if any.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc < 0 ? errno : 0;
    }

  private:
    int fd_;
};

// Writes all of `data`; 0 or the errno of the failure.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A write buffer of fixed capacity in front of a file: small writes gather in
// it, writes at least as large as the buffer go straight through.
class BufferedWriter {
  public:
    explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }

    int write(const std::uint8_t* data, std::size_t size) {
        if (buf_.size() + size > kWriteBuffer) {
            if (int e = flush()) return e;
        }
        if (size >= kWriteBuffer) return write_all(fd_, data, size);
        buf_.insert(buf_.end(), data, data + size);
        return 0;
    }

    int flush() {
        const int e = write_all(fd_, buf_.data(), buf_.size());
        buf_.clear();
        return e;
    }

  private:
    int fd_;
    std::vector<std::uint8_t> buf_;
};

// The decoder's words for a zlib failure.
std::string decoder_text(const z_stream& zs, const gz_header& head, int rc) {
    if (rc == Z_MEM_ERROR) return "out of memory";
    const std::string_view msg = zs.msg != nullptr ? zs.msg : "";
    if (head.done != 1) return "invalid gzip header";
    if (msg == "incorrect data check" || msg == "incorrect length check") {
        return "corrupt gzip stream does not have a matching checksum";
    }
    return "corrupt deflate stream";
}

}  // namespace

UpdateResult<void> gunzip_part(const std::filesystem::path& gz_part,
                               const std::filesystem::path& part, const std::string& expected_crc,
                               const std::optional<std::string>& expected_sha256,
                               const std::string& label, std::optional<std::uint64_t> max_size) {
    auto opened_in = open_regular_file(gz_part, O_RDONLY);
    if (!opened_in) return err(UpdateError::disk(gz_part.string(), std::move(opened_in).error()));
    Fd in(*opened_in);

    z_stream zs{};
    gz_header head{};
    // 16 + window bits: a gzip wrapper only.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return err(UpdateError::disk(gz_part.string(), IoError::other("out of memory")));
    }
    inflateGetHeader(&zs, &head);
    struct InflateEnd {
        z_stream* zs;
        ~InflateEnd() { inflateEnd(zs); }
    } end_guard{&zs};

    auto opened_out = open_regular_file(part, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened_out) return err(UpdateError::disk(part.string(), std::move(opened_out).error()));
    Fd out(*opened_out);
    BufferedWriter writer(out.get());

    const auto decoder_failure = [&](IoError e) {
        return err(UpdateError::disk(gz_part.string(), std::move(e)));
    };
    const auto output_failure = [&](int errno_value) {
        return err(UpdateError::disk(part.string(), IoError::os(errno_value)));
    };
    // Both files go; the decoded data did not pass.
    const auto failed_check = [&](CheckFailure failure,
                                  const FileHasher& hasher) -> UpdateResult<void> {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        std::filesystem::remove(gz_part, ignored);
        if (failure == CheckFailure::Crc) {
            return err(UpdateError::crc_mismatch(label, hasher.crc_text(), expected_crc));
        }
        return err(UpdateError::hash_mismatch(label));
    };

    FileHasher hasher;
    std::vector<std::uint8_t> input(kReadBuffer);
    std::vector<std::uint8_t> decoded(kDecodeBuffer);
    bool input_ended = false;
    for (;;) {
        if (zs.avail_in == 0 && !input_ended) {
            ssize_t n;
            do {
                n = ::read(in.get(), input.data(), input.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0) return decoder_failure(IoError::last_os());
            if (n == 0) input_ended = true;
            zs.next_in = input.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        zs.next_out = decoded.data();
        zs.avail_out = static_cast<uInt>(decoded.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = decoded.size() - zs.avail_out;
        if (max_size && produced > *max_size - hasher.bytes()) {
            // Past the stated size: these bytes never reach the file.
            hasher.feed(Bytes(decoded.data(), produced));
            return failed_check(CheckFailure::Crc, hasher);
        }
        if (produced > 0) {
            hasher.feed(Bytes(decoded.data(), produced));
            if (int e = writer.write(decoded.data(), produced)) return output_failure(e);
        }
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && input_ended && zs.avail_in == 0) {
            return decoder_failure(IoError::other("unexpected end of file"));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return decoder_failure(IoError::other(decoder_text(zs, head, rc)));
        }
        if (rc == Z_OK && produced == 0 && input_ended && zs.avail_in == 0) {
            return decoder_failure(IoError::other("unexpected end of file"));
        }
    }

    if (int e = writer.flush()) return output_failure(e);
    // The decoded file is moved into place next, after the sync of its batch
    // (commit_batch): its write-back starts now.
    (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (int e = out.close()) return output_failure(e);

    const CheckFailure failure = check_hashes(hasher, expected_crc, expected_sha256);
    if (failure == CheckFailure::None) return {};
    return failed_check(failure, hasher);
}

}  // namespace talmor::updater
