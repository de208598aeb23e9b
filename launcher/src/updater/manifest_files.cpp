#include "updater/manifest_files.h"

#include <bit>
#include <functional>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/json_reader.h"

namespace talmor::updater {

namespace {

constexpr std::size_t kFirstIndexSlots = 1024;
// The text read is handed back in parts of at least this many bytes (each
// hand-back costs a system call and a flush of the address cache).
constexpr std::size_t kReleaseBytes = std::size_t{1} << 20;

}  // namespace

std::string_view Sha256Text::view() const {
    if (digest_ == nullptr) return text_;
    if (!written_) {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (int i = 0; i < 32; ++i) {
            hex_[2 * i] = kDigits[digest_[i] >> 4];
            hex_[2 * i + 1] = kDigits[digest_[i] & 15];
        }
        written_ = true;
    }
    return {hex_, 64};
}

namespace {

// The 32 bytes of a text of exactly 64 hex digits (lower case once stored).
bool digest_of(std::string_view text, unsigned char* out) {
    if (text.size() != 64) return false;
    for (int i = 0; i < 32; ++i) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

std::uint64_t FileList::hash(std::string_view path) {
    return std::hash<std::string_view>{}(path);
}

void FileList::reserve(std::size_t files, std::size_t text_bytes) {
    records_.reserve(files);
    texts_.reserve(text_bytes);
}

void FileList::index_insert(std::uint32_t record) {
    const std::size_t mask = index_.size() - 1;
    const std::uint64_t h = hash(at_index(record).path);
    std::size_t slot = h & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = (h >> 32 << 32) | (std::uint64_t{record} + 1);
}

void FileList::grow_index() {
    const std::size_t slots = index_.empty() ? kFirstIndexSlots : 2 * index_.size();
    index_.assign(slots, 0);
    for (std::size_t i = 0; i < records_.size(); ++i) index_insert(static_cast<std::uint32_t>(i));
}

std::optional<std::size_t> FileList::index_of(std::string_view path) const {
    if (index_.empty()) return std::nullopt;
    const std::size_t mask = index_.size() - 1;
    const std::uint64_t h = hash(path);
    const std::uint64_t tag = h >> 32 << 32;
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t entry = index_[slot];
        if (entry == 0) return std::nullopt;
        if ((entry >> 32 << 32) != tag) continue;
        const std::size_t i = (entry & UINT32_MAX) - 1;
        const Record& r = records_[i];
        if (std::string_view(texts_.data() + r.offset, r.path_len) == path) return i;
    }
}

ManifestFile FileList::at_index(std::size_t i) const {
    const Record& r = records_[i];
    const char* p = texts_.data() + r.offset;
    ManifestFile f;
    f.path = std::string_view(p, r.path_len);
    f.crc = std::string_view(p + r.path_len, r.crc_len);
    const char* sha = p + r.path_len + r.crc_len;
    f.sha256 = (r.flags & kShaDigest) != 0
                   ? Sha256Text::digest(reinterpret_cast<const unsigned char*>(sha))
                   : Sha256Text::text(std::string_view(sha, r.sha256_len));
    f.size = r.size;
    f.has_crc = (r.flags & kHasCrc) != 0;
    f.has_sha256 = (r.flags & kHasSha256) != 0;
    f.has_size = (r.flags & kHasSize) != 0;
    return f;
}

void FileList::store(Record& rec, std::string_view path, std::optional<std::string_view> crc,
                     std::optional<std::string_view> sha256, std::optional<std::uint64_t> size) {
    const std::string_view c = crc.value_or(std::string_view{});
    const std::string_view s = sha256.value_or(std::string_view{});
    if (path.size() > UINT32_MAX || c.size() > UINT32_MAX || s.size() > UINT32_MAX) {
        throw std::length_error("FileList: text too long");
    }
    // A digest's text is kept as its 32 bytes (every case of hex digit
    // reads back as lower case, as the text would be stored).
    unsigned char digest[32];
    const bool is_digest = digest_of(s, digest);
    rec.offset = texts_.size();
    rec.path_len = static_cast<std::uint32_t>(path.size());
    rec.crc_len = static_cast<std::uint32_t>(c.size());
    texts_.append(path);
    texts_.append(c);
    if (is_digest) {
        rec.sha256_len = 32;
        texts_.append(reinterpret_cast<const char*>(digest), 32);
    } else {
        rec.sha256_len = static_cast<std::uint32_t>(s.size());
        const std::size_t sha_at = texts_.size();
        texts_.append(s);
        for (std::size_t k = sha_at; k < texts_.size(); ++k) texts_[k] = ascii_lower(texts_[k]);
    }
    rec.size = size.value_or(0);
    rec.flags = static_cast<std::uint8_t>((crc ? kHasCrc : 0) | (sha256 ? kHasSha256 : 0) |
                                          (size ? kHasSize : 0) | (is_digest ? kShaDigest : 0));
}

void FileList::set(std::string_view path, std::optional<std::string_view> crc,
                   std::optional<std::string_view> sha256, std::optional<std::uint64_t> size) {
    const auto count = [&](const Record& r, int sign) {
        crc_count_ += sign * ((r.flags & kHasCrc) != 0);
        sha256_count_ += sign * ((r.flags & kHasSha256) != 0);
        size_count_ += sign * ((r.flags & kHasSize) != 0);
    };
    if (const auto i = index_of(path)) {
        // A path listed again: its later values replace the earlier ones (the
        // earlier texts stay unused in the buffer).
        Record& rec = records_[*i];
        count(rec, -1);
        store(rec, path, crc, sha256, size);
        count(rec, +1);
        return;
    }
    if (records_.size() >= UINT32_MAX - 1) throw std::length_error("FileList: too many files");
    Record rec;
    store(rec, path, crc, sha256, size);
    records_.push_back(rec);
    count(rec, +1);
    // At most half of the slots in use.
    if (2 * records_.size() > index_.size()) {
        grow_index();
    } else {
        index_insert(static_cast<std::uint32_t>(records_.size() - 1));
    }
}

namespace {

template <class T>
std::optional<T> stated(bool has, T value) {
    return has ? std::optional<T>(value) : std::nullopt;
}

}  // namespace

void FileList::set_crc(std::string_view path, std::string_view crc) {
    const auto i = index_of(path);
    if (!i) return set(path, crc, std::nullopt, std::nullopt);
    const ManifestFile f = at_index(*i);
    // The texts are copied out first: set() may move the buffer they are in.
    const std::string sha256 = f.sha256.str();
    set(path, crc, stated<std::string_view>(f.has_sha256, sha256), stated(f.has_size, f.size));
}

void FileList::set_sha256(std::string_view path, std::string_view sha256) {
    const auto i = index_of(path);
    if (!i) return set(path, std::nullopt, sha256, std::nullopt);
    const ManifestFile f = at_index(*i);
    const std::string crc(f.crc);
    set(path, stated<std::string_view>(f.has_crc, crc), sha256, stated(f.has_size, f.size));
}

void FileList::set_size(std::string_view path, std::uint64_t size) {
    const auto i = index_of(path);
    if (!i) return set(path, std::nullopt, std::nullopt, size);
    const ManifestFile f = at_index(*i);
    const std::string crc(f.crc), sha256 = f.sha256.str();
    set(path, stated<std::string_view>(f.has_crc, crc),
        stated<std::string_view>(f.has_sha256, sha256), size);
}

namespace {

// One value of `path` as `get` reads it from the path's record: none when the
// path is not listed or its record has no such value.
template <class Get>
auto value_of(const FileList& list, std::string_view path, Get get)
    -> decltype(get(ManifestFile{})) {
    const auto i = list.index_of(path);
    if (!i) return std::nullopt;
    return get(list.at_index(*i));
}

}  // namespace

std::optional<std::string> FileList::crc_of(std::string_view path) const {
    return value_of(*this, path, [](const ManifestFile& f) {
        return f.has_crc ? std::optional<std::string>(f.crc) : std::nullopt;
    });
}

std::optional<std::string> FileList::sha256_of(std::string_view path) const {
    return value_of(*this, path, [](const ManifestFile& f) {
        return f.has_sha256 ? std::optional<std::string>(f.sha256.str()) : std::nullopt;
    });
}

std::optional<std::uint64_t> FileList::size_of(std::string_view path) const {
    return value_of(*this, path, [](const ManifestFile& f) {
        return f.has_size ? std::optional<std::uint64_t>(f.size) : std::nullopt;
    });
}

Result<void, json::Error> FileList::read_json(json::Reader& r) {
    static constexpr std::string_view kTuple = "a tuple of size 3";
    if (auto s = r.begin_object("a map"); !s) return s;
    // The texts of the rest of the input can only shrink once read: room for
    // them is made once (pages that are never written cost no memory).
    if (texts_.capacity() < texts_.size() + r.remaining()) {
        texts_.reserve(texts_.size() + r.remaining());
    }
    // Likewise the records: an entry takes more than 16 bytes of the text.
    records_.reserve(records_.size() + r.remaining() / 16);
    std::string key_scratch, crc_scratch, sha_scratch;
    while (true) {
        // What has been read goes back, so that the text and the list
        // never take their whole room at once.
        if (r.unreleased() >= kReleaseBytes) r.release_read();
        auto key = r.next_key_ref(key_scratch);
        if (!key) return err(std::move(key).error());
        if (!*key) break;
        if (auto s = r.begin_array(kTuple); !s) return s;
        std::string_view crc, sha256;
        std::uint64_t size = 0;
        for (int i = 0; i < 3; ++i) {
            auto more = r.next_element();
            if (!more) return err(std::move(more).error());
            if (!*more) {
                return err(r.fail_in_array("invalid length " + std::to_string(i) + ", expected " +
                                           std::string(kTuple)));
            }
            if (i == 2) {
                auto v = r.u64();
                if (!v) return err(std::move(v).error());
                size = *v;
            } else {
                auto v = r.string_ref(i == 0 ? crc_scratch : sha_scratch);
                if (!v) return err(std::move(v).error());
                (i == 0 ? crc : sha256) = *v;
            }
        }
        if (auto s = r.end_array(); !s) return s;
        set(**key, crc, sha256, size);
    }
    return r.end_object();
}

}  // namespace talmor::updater
