#include "updater/gunzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/os.h"
#include "base/scope_exit.h"
#include "updater/download_part_file.h"
#include "updater/file_hasher.h"
#include "updater/scratch_file.h"

namespace talmor::updater {

namespace {

constexpr std::size_t kReadBuffer = 32 * 1024;
constexpr std::size_t kDecodeBuffer = 64 * 1024;
constexpr std::size_t kWriteBuffer = 8 * 1024;

// A write buffer of fixed capacity in front of a file: small writes gather in
// it, writes at least as large as the buffer go straight through.
class BufferedWriter {
  public:
    explicit BufferedWriter(PartFile& file) : file_(file) { buf_.reserve(kWriteBuffer); }

    Result<void, IoError> write(const std::uint8_t* data, std::size_t size) {
        if (buf_.size() + size > kWriteBuffer) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        if (size >= kWriteBuffer) return file_.write(Bytes(data, size));
        buf_.insert(buf_.end(), data, data + size);
        return {};
    }

    Result<void, IoError> flush() {
        auto written = file_.write(Bytes(buf_.data(), buf_.size()));
        buf_.clear();
        return written;
    }

  private:
    PartFile& file_;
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

// How the decoding of a stream ended: at its end, or with bytes past the
// stated size (which never reach the file).
enum class DecodeEnd { StreamEnd, PastSize };

// A failure while decoding: of the compressed input (the decoder's or the
// read's) or of the decoded output (the write's).
struct DecodeFault {
    bool output = false;
    IoError error;
};

// Reads the compressed input through the decoder into `writer` and `hasher`,
// until the stream's end, or until more than `max_size` bytes came out.
Result<DecodeEnd, DecodeFault> decode_stream(int in, z_stream& zs, const gz_header& head,
                                             BufferedWriter& writer, FileHasher& hasher,
                                             std::optional<std::uint64_t> max_size) {
    const auto input_fault = [](IoError e) { return err(DecodeFault{false, std::move(e)}); };
    std::vector<std::uint8_t> input(kReadBuffer);
    std::vector<std::uint8_t> decoded(kDecodeBuffer);
    bool input_ended = false;
    for (;;) {
        if (zs.avail_in == 0 && !input_ended) {
            auto read = read_up_to(in, input);
            if (!read) return input_fault(std::move(read).error());
            if (*read == 0) input_ended = true;
            zs.next_in = input.data();
            zs.avail_in = static_cast<uInt>(*read);
        }
        zs.next_out = decoded.data();
        zs.avail_out = static_cast<uInt>(decoded.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = decoded.size() - zs.avail_out;
        if (max_size && produced > *max_size - hasher.bytes()) {
            hasher.feed(Bytes(decoded.data(), produced));
            return DecodeEnd::PastSize;
        }
        if (produced > 0) {
            hasher.feed(Bytes(decoded.data(), produced));
            if (auto w = writer.write(decoded.data(), produced); !w) {
                return err(DecodeFault{true, std::move(w).error()});
            }
        }
        if (rc == Z_STREAM_END) return DecodeEnd::StreamEnd;
        if (rc == Z_BUF_ERROR && input_ended && zs.avail_in == 0) {
            return input_fault(IoError::other("unexpected end of file"));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return input_fault(IoError::other(decoder_text(zs, head, rc)));
        }
        if (rc == Z_OK && produced == 0 && input_ended && zs.avail_in == 0) {
            return input_fault(IoError::other("unexpected end of file"));
        }
    }
}

}  // namespace

UpdateResult<void> gunzip_part(const std::filesystem::path& gz_part,
                               const std::filesystem::path& part, const std::string& expected_crc,
                               const std::optional<std::string>& expected_sha256,
                               const std::string& label, std::optional<std::uint64_t> max_size) {
    auto opened_in = open_scratch_for_reading(gz_part);
    if (!opened_in) return err(UpdateError::disk(gz_part.string(), std::move(opened_in).error()));
    const UniqueFd in = std::move(opened_in).value();

    z_stream zs{};
    gz_header head{};
    // 16 + window bits: a gzip wrapper only.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return err(UpdateError::disk(gz_part.string(), IoError::other("out of memory")));
    }
    inflateGetHeader(&zs, &head);
    const ScopeExit end_inflater([&zs] { inflateEnd(&zs); });

    auto opened_out = PartFile::create_or_truncate(part);
    if (!opened_out) return err(UpdateError::disk(part.string(), std::move(opened_out).error()));
    PartFile out = std::move(opened_out).value();
    BufferedWriter writer(out);

    const auto output_failure = [&](IoError e) {
        return err(UpdateError::disk(part.string(), std::move(e)));
    };
    // Both files go; the decoded data did not pass.
    const auto failed_check = [&](CheckFailure failure,
                                  const FileHasher& hasher) -> UpdateResult<void> {
        PartFile::remove(part);
        PartFile::remove(gz_part);
        if (failure == CheckFailure::Crc) {
            return err(UpdateError::crc_mismatch(label, hasher.crc_text(), expected_crc));
        }
        return err(UpdateError::hash_mismatch(label));
    };

    FileHasher hasher;
    auto decoded = decode_stream(in.get(), zs, head, writer, hasher, max_size);
    if (!decoded) {
        DecodeFault fault = std::move(decoded).error();
        if (fault.output) return output_failure(std::move(fault.error));
        return err(UpdateError::disk(gz_part.string(), std::move(fault.error)));
    }
    if (*decoded == DecodeEnd::PastSize) return failed_check(CheckFailure::Crc, hasher);

    if (auto flushed = writer.flush(); !flushed) return output_failure(std::move(flushed).error());
    // The decoded file is moved into place next, after the sync of its batch
    // (commit_batch): its write-back starts now.
    out.start_write_back(0, 0);
    if (auto closed = out.close(/*durable=*/false); !closed) {
        return output_failure(std::move(closed).error());
    }

    const CheckFailure failure = check_hashes(hasher, expected_crc, expected_sha256);
    if (failure == CheckFailure::None) return {};
    return failed_check(failure, hasher);
}

}  // namespace talmor::updater
