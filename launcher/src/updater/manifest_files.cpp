#include "updater/manifest_files.h"

#include <array>
#include <bit>
#include <functional>
#include <new>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/json_reader.h"

namespace talmor::updater {

namespace {

constexpr std::size_t kFirstIndexSlots = 1024;
// The text read is handed back in parts of at least this many bytes (each
// hand-back costs a system call and a flush of the address cache).
constexpr std::size_t kReleaseBytes = std::size_t{256} << 10;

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

// The values of the hexadecimal digits, -1 for other bytes.
constexpr auto kHexValues = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<std::int8_t>(hex_digit_value(static_cast<char>(c)));
    return t;
}();

// The 32 bytes of a text of exactly 64 hex digits (lower case once stored).
bool digest_of(std::string_view text, unsigned char* out) {
    if (text.size() != 64) return false;
    int bad = 0;
    for (int i = 0; i < 32; ++i) {
        const int hi = kHexValues[static_cast<unsigned char>(text[2 * i])];
        const int lo = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= hi | lo;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return bad >= 0;
}

// Writes `v` at `out` (at most 10 bytes); the byte after it.
char* put_number(char* out, std::uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<char>(v);
    return out;
}

std::uint64_t get_number(const char*& p) {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(*p++);
        v |= std::uint64_t{b & 0x7fu} << shift;
        if (b < 0x80) return v;
    }
}

}  // namespace

std::uint64_t FileList::hash(std::string_view path) {
    return std::hash<std::string_view>{}(path);
}

FileList::FileList(const FileList& o)
    : offsets_(o.offsets_),
      index_(o.index_),
      crc_count_(o.crc_count_),
      sha256_count_(o.sha256_count_),
      size_count_(o.size_count_) {
    reserve_texts(o.texts_.size());
    append_texts(o.texts_.view());
}

FileList& FileList::operator=(const FileList& o) {
    if (this != &o) *this = FileList(o);
    return *this;
}

void FileList::reserve_texts(std::size_t bytes) {
    if (!texts_.reserve(bytes)) throw std::bad_alloc();
}

void FileList::append_texts(std::string_view bytes) {
    if (!texts_.append(bytes)) throw std::bad_alloc();
}

void FileList::reserve(std::size_t files, std::size_t text_bytes) {
    offsets_.reserve(files);
    reserve_texts(text_bytes + 8 * files);
}

std::string_view FileList::path_at(std::size_t i) const {
    const std::uint8_t flags = flags_at(i);
    const char* p = texts_.data() + offsets_[i] + 1;
    const std::uint64_t path_len = get_number(p);
    (void)get_number(p);  // the CRC text's length
    if ((flags & kShaDigest) == 0) (void)get_number(p);
    if ((flags & kHasSize) != 0) (void)get_number(p);
    return {p, static_cast<std::size_t>(path_len)};
}

void FileList::index_insert(std::uint32_t record, std::uint64_t h) {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = h & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(h >> (32 + kSlotBits) << kSlotBits) | (record + 1);
}

void FileList::grow_index() {
    const std::size_t slots = index_.empty() ? kFirstIndexSlots : 2 * index_.size();
    index_.assign(slots, 0);
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        index_insert(static_cast<std::uint32_t>(i), hash(path_at(i)));
    }
}

std::optional<std::size_t> FileList::find(std::string_view path, std::uint64_t h) const {
    if (index_.empty()) return std::nullopt;
    const std::size_t mask = index_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(h >> (32 + kSlotBits) << kSlotBits);
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = index_[slot];
        if (entry == 0) return std::nullopt;
        if ((entry & ~kSlotRecord) != tag) continue;
        const std::size_t i = (entry & kSlotRecord) - 1;
        if (path_at(i) == path) return i;
    }
}

std::optional<std::size_t> FileList::index_of(std::string_view path) const {
    return find(path, hash(path));
}

ManifestFile FileList::at_index(std::size_t i) const {
    const char* p = texts_.data() + offsets_[i];
    const auto flags = static_cast<std::uint8_t>(*p++);
    const std::uint64_t path_len = get_number(p);
    const std::uint64_t crc_len = get_number(p);
    const std::uint64_t sha256_len = (flags & kShaDigest) != 0 ? 32 : get_number(p);
    ManifestFile f;
    f.size = (flags & kHasSize) != 0 ? get_number(p) : 0;
    f.path = std::string_view(p, path_len);
    p += path_len;
    f.crc = std::string_view(p, crc_len);
    p += crc_len;
    f.sha256 = (flags & kShaDigest) != 0
                   ? Sha256Text::digest(reinterpret_cast<const unsigned char*>(p))
                   : Sha256Text::text(std::string_view(p, sha256_len));
    f.has_crc = (flags & kHasCrc) != 0;
    f.has_sha256 = (flags & kHasSha256) != 0;
    f.has_size = (flags & kHasSize) != 0;
    return f;
}

std::uint32_t FileList::append_record(std::string_view path, std::optional<std::string_view> crc,
                                      std::optional<std::string_view> sha256,
                                      std::optional<std::uint64_t> size) {
    const std::string_view c = crc.value_or(std::string_view{});
    const std::string_view s = sha256.value_or(std::string_view{});
    // A record starts below 4 GiB (a manifest body is far smaller).
    if (texts_.size() > UINT32_MAX) throw std::length_error("FileList: texts too long");
    const auto offset = static_cast<std::uint32_t>(texts_.size());
    // A digest's text is kept as its 32 bytes (every case of hex digit
    // reads back as lower case, as the text would be stored).
    unsigned char digest[32];
    const bool is_digest = digest_of(s, digest);
    char head[1 + 4 * 10];
    char* end = head;
    *end++ = static_cast<char>((crc ? kHasCrc : 0) | (sha256 ? kHasSha256 : 0) |
                               (size ? kHasSize : 0) | (is_digest ? kShaDigest : 0));
    end = put_number(end, path.size());
    end = put_number(end, c.size());
    if (!is_digest) end = put_number(end, s.size());
    if (size) end = put_number(end, *size);
    append_texts(std::string_view(head, static_cast<std::size_t>(end - head)));
    append_texts(path);
    append_texts(c);
    if (is_digest) {
        append_texts(std::string_view(reinterpret_cast<const char*>(digest), 32));
    } else {
        const std::size_t sha_at = texts_.size();
        append_texts(s);
        char* t = texts_.data();
        for (std::size_t k = sha_at; k < texts_.size(); ++k) t[k] = ascii_lower(t[k]);
    }
    return offset;
}

void FileList::set(std::string_view path, std::optional<std::string_view> crc,
                   std::optional<std::string_view> sha256, std::optional<std::uint64_t> size) {
    const auto count = [&](std::uint8_t flags, int sign) {
        crc_count_ += sign * ((flags & kHasCrc) != 0);
        sha256_count_ += sign * ((flags & kHasSha256) != 0);
        size_count_ += sign * ((flags & kHasSize) != 0);
    };
    const std::uint64_t h = hash(path);
    if (const auto i = find(path, h)) {
        // A path listed again: its later values replace the earlier ones (the
        // earlier record stays unused in the buffer).
        count(flags_at(*i), -1);
        offsets_[*i] = append_record(path, crc, sha256, size);
        count(flags_at(*i), +1);
        return;
    }
    if (offsets_.size() >= kSlotRecord - 1) throw std::length_error("FileList: too many files");
    offsets_.push_back(append_record(path, crc, sha256, size));
    count(flags_at(offsets_.size() - 1), +1);
    // At most half of the slots in use.
    if (2 * offsets_.size() > index_.size()) {
        grow_index();
    } else {
        index_insert(static_cast<std::uint32_t>(offsets_.size() - 1), h);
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
    reserve_texts(texts_.size() + r.remaining());
    // Likewise the records: an entry takes more than 16 bytes of the text.
    offsets_.reserve(offsets_.size() + r.remaining() / 16);
    std::string key_scratch, crc_scratch, sha_scratch;
    while (true) {
        // What has been read goes back, so that the text and the list
        // never take their whole room at once.
        if (r.unreleased() >= kReleaseBytes) r.release_read();
        auto key = r.next_key_ref(key_scratch);
        if (!key) return pass_on(key);
        if (!*key) break;
        if (auto s = r.begin_array(kTuple); !s) return s;
        std::string_view crc, sha256;
        std::uint64_t size = 0;
        for (int i = 0; i < 3; ++i) {
            auto more = r.next_element();
            if (!more) return pass_on(more);
            if (!*more) {
                return err(r.fail_in_array("invalid length " + std::to_string(i) + ", expected " +
                                           std::string(kTuple)));
            }
            if (i == 2) {
                auto v = r.u64();
                if (!v) return pass_on(v);
                size = *v;
            } else {
                auto v = r.string_ref(i == 0 ? crc_scratch : sha_scratch);
                if (!v) return pass_on(v);
                (i == 0 ? crc : sha256) = *v;
            }
        }
        if (auto s = r.end_array(); !s) return s;
        set(**key, crc, sha256, size);
    }
    return r.end_object();
}

}  // namespace talmor::updater
