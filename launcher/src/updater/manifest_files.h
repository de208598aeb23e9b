// The signed file list of a manifest, held compactly: every record (its flags,
// lengths and size, then its texts) packed in one buffer, one 32-bit offset per
// record, and one open-addressed index by path of 32-bit slots. A list of
// 100,000 files costs a few allocations instead of several per file, and about
// 75 bytes a file.
//
// Read through `FileList` itself, or through the three map-like views of the
// `Manifest` (crc_by_path, sha256_by_path, size_by_path), which look up and
// walk the same records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/page_buffer.h"
#include "base/result.h"

namespace talmor::json {
class Reader;
struct Error;
}  // namespace talmor::json

namespace talmor::updater {

// The SHA-256 text of a file, lower case. The list keeps a text of 64 hex
// digits as the 32 bytes it stands for; this gives the text back (valid while
// the list is neither changed nor destroyed, as a view would be).
class Sha256Text {
  public:
    Sha256Text() = default;
    // A text kept as written (a view into the list).
    static Sha256Text text(std::string_view text) {
        Sha256Text t;
        t.text_ = text;
        return t;
    }
    // A digest kept as its 32 bytes (in the list).
    static Sha256Text digest(const unsigned char* bytes) {
        Sha256Text t;
        t.digest_ = bytes;
        return t;
    }

    std::string_view view() const;
    operator std::string_view() const { return view(); }  // NOLINT: reads as the text
    std::string str() const { return std::string(view()); }
    bool empty() const { return digest_ == nullptr && text_.empty(); }

    friend bool operator==(const Sha256Text& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Sha256Text& a, const Sha256Text& b) {
        return a.view() == b.view();
    }
    friend std::ostream& operator<<(std::ostream& o, const Sha256Text& t) { return o << t.view(); }

  private:
    std::string_view text_;
    const unsigned char* digest_ = nullptr;
    mutable char hex_[64];  // written on the first view() of a digest
    mutable bool written_ = false;
};

// One file of the list, as a view into the list's texts (valid while the list
// is neither changed nor destroyed). A list built by parse_manifest states all
// three values of every file; a list put together by hand may leave any out.
struct ManifestFile {
    std::string_view path;
    std::string_view crc;  // CRC text as written
    Sha256Text sha256;     // lower case
    std::uint64_t size = 0;
    bool has_crc = false;
    bool has_sha256 = false;
    bool has_size = false;
};

class FileList {
  public:
    FileList() = default;
    FileList(const FileList& o);
    FileList(FileList&&) noexcept = default;
    FileList& operator=(const FileList& o);
    FileList& operator=(FileList&&) noexcept = default;

    // Room for `files` files whose texts take `text_bytes` bytes in all.
    void reserve(std::size_t files, std::size_t text_bytes);

    // Sets the values of `path`: a new path is added at the end, a path already
    // listed takes the new values in its place (the later entry wins). The
    // SHA-256 text is stored with A-Z turned to a-z.
    void set(std::string_view path, std::optional<std::string_view> crc,
             std::optional<std::string_view> sha256, std::optional<std::uint64_t> size);

    // One value of `path`, its other values kept (a path not listed yet gets
    // this value alone), as a list put together by hand is filled.
    void set_crc(std::string_view path, std::string_view crc);
    void set_sha256(std::string_view path, std::string_view sha256);
    void set_size(std::string_view path, std::uint64_t size);

    std::size_t size() const { return offsets_.size(); }
    bool empty() const { return offsets_.empty(); }

    // The i-th file (i < size()), in the order the paths were first listed.
    ManifestFile at_index(std::size_t i) const;
    // The index of `path`, or none.
    std::optional<std::size_t> index_of(std::string_view path) const;
    bool contains(std::string_view path) const { return index_of(path).has_value(); }

    // The stated values of `path`, or none when the path is not listed or its
    // value is not stated.
    std::optional<std::string> crc_of(std::string_view path) const;
    std::optional<std::string> sha256_of(std::string_view path) const;
    std::optional<std::uint64_t> size_of(std::string_view path) const;

    // How many files state each value.
    std::size_t crc_count() const { return crc_count_; }
    std::size_t sha256_count() const { return sha256_count_; }
    std::size_t size_count() const { return size_count_; }

    // Reads the "files" map of a client payload into the list: path → [CRC
    // text, SHA-256 text, size], with the errors of a map of 3-tuples ("a map",
    // "a tuple of size 3", "invalid length {n}, expected a tuple of size 3",
    // "trailing characters").
    Result<void, json::Error> read_json(json::Reader& r);

  private:
    // A record in texts_: a flags byte, the lengths of the path, the CRC text
    // and (unless kept as a digest) the SHA-256 text and, when stated, the
    // size, each as a variable-length number (7 bits a byte, low bits first),
    // then the path, CRC and SHA-256 bytes.
    // kShaDigest: the SHA-256 text was 64 hex digits, kept as its 32 bytes.
    static constexpr std::uint8_t kHasCrc = 1, kHasSha256 = 2, kHasSize = 4, kShaDigest = 8;
    // An index slot: the record's index + 1 in the low kSlotBits bits (0: an
    // empty slot), the top bits of the path's hash above them.
    static constexpr unsigned kSlotBits = 25;
    static constexpr std::uint32_t kSlotRecord = (std::uint32_t{1} << kSlotBits) - 1;

    std::uint32_t append_record(std::string_view path, std::optional<std::string_view> crc,
                                std::optional<std::string_view> sha256,
                                std::optional<std::uint64_t> size);
    // The flags and the path of record i.
    std::uint8_t flags_at(std::size_t i) const {
        return static_cast<std::uint8_t>(texts_.data()[offsets_[i]]);
    }
    std::string_view path_at(std::size_t i) const;
    static std::uint64_t hash(std::string_view path);
    void grow_index();
    void index_insert(std::uint32_t record, std::uint64_t h);
    std::optional<std::size_t> find(std::string_view path, std::uint64_t h) const;

    // Makes room for `bytes` of texts in all; std::bad_alloc when there is none.
    void reserve_texts(std::size_t bytes);
    void append_texts(std::string_view bytes);

    std::vector<std::uint32_t> offsets_;  // record i's place in texts_
    // In pages of its own: a list read from a large manifest fills them a run
    // at a time rather than a fault at a time.
    PageBuffer texts_;
    // A power of two of slots, at most half of them in use.
    std::vector<std::uint32_t> index_;
    std::size_t crc_count_ = 0;
    std::size_t sha256_count_ = 0;
    std::size_t size_count_ = 0;
};

// A read-only map-like view of one value of the list: path → CRC text, SHA-256
// text or size. It holds the paths whose file states that value.
enum class FileValue { kCrc, kSha256, kSize };

template <FileValue V>
class FileValueView {
  public:
    using mapped_type = std::conditional_t<
        V == FileValue::kSize, std::uint64_t,
        std::conditional_t<V == FileValue::kSha256, Sha256Text, std::string_view>>;
    using value_type = std::pair<std::string_view, mapped_type>;

    class iterator {
      public:
        using value_type = FileValueView::value_type;
        using difference_type = std::ptrdiff_t;
        struct Arrow {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };

        iterator() = default;
        iterator(const FileList* list, std::size_t i) : list_(list), i_(i) { settle(); }
        value_type operator*() const { return make(list_->at_index(i_)); }
        Arrow operator->() const { return Arrow{**this}; }
        iterator& operator++() {
            ++i_;
            settle();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

      private:
        friend class FileValueView;
        void settle() {
            while (list_ && i_ < list_->size() && !has(list_->at_index(i_))) ++i_;
        }
        const FileList* list_ = nullptr;
        std::size_t i_ = 0;
    };
    using const_iterator = iterator;

    explicit FileValueView(const FileList* list) : list_(list) {}
    // A view belongs to its manifest: copying one makes nothing.
    FileValueView(const FileValueView&) = delete;
    FileValueView& operator=(const FileValueView&) = delete;

    std::size_t size() const {
        if constexpr (V == FileValue::kCrc) {
            return list_->crc_count();
        } else if constexpr (V == FileValue::kSha256) {
            return list_->sha256_count();
        } else {
            return list_->size_count();
        }
    }
    bool empty() const { return size() == 0; }
    iterator begin() const { return iterator(list_, 0); }
    iterator end() const { return iterator(list_, list_->size()); }
    iterator find(std::string_view path) const {
        const auto i = list_->index_of(path);
        if (!i || !has(list_->at_index(*i))) return end();
        return iterator(list_, *i);
    }
    bool contains(std::string_view path) const { return find(path) != end(); }
    // The value of a listed path; std::out_of_range when it has none.
    // (A text comes back const, so that `view[path] = text` does not compile.)
    using result_type = std::conditional_t<
        V == FileValue::kSize, std::uint64_t,
        std::conditional_t<V == FileValue::kSha256, const Sha256Text, const std::string_view>>;
    result_type at(std::string_view path) const {
        const auto it = find(path);
        if (it == end()) throw std::out_of_range("FileValueView::at");
        return (*it).second;
    }
    result_type operator[](std::string_view path) const { return at(path); }

  private:
    static bool has(const ManifestFile& f) {
        if constexpr (V == FileValue::kCrc) {
            return f.has_crc;
        } else if constexpr (V == FileValue::kSha256) {
            return f.has_sha256;
        } else {
            return f.has_size;
        }
    }
    static value_type make(const ManifestFile& f) {
        if constexpr (V == FileValue::kCrc) {
            return {f.path, f.crc};
        } else if constexpr (V == FileValue::kSha256) {
            return {f.path, f.sha256};
        } else {
            return {f.path, f.size};
        }
    }
    const FileList* list_;
};

using CrcByPath = FileValueView<FileValue::kCrc>;
using Sha256ByPath = FileValueView<FileValue::kSha256>;
using SizeByPath = FileValueView<FileValue::kSize>;

}  // namespace talmor::updater
