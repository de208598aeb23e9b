// The partial file of a download: the one place that knows its name, opens it
// (never through a link at its name, never anything but a regular file), reads
// what an earlier run left in it, bounds it, writes it and moves it in. Every
// call blocks: the download makes the slow ones on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/os.h"
#include "base/result.h"
#include "updater/file_hasher.h"
#include "updater/manifest.h"

namespace talmor::updater {

// The manifest's listed paths that a partial file's name could take (those
// ending in "part"), in the normal form of append_normal_form. Usually none.
class ListedPartNames {
  public:
    ListedPartNames() = default;
    explicit ListedPartNames(const Manifest& manifest);
    bool contains(std::string_view normal) const {
        return !names_.empty() && names_.contains(std::string(normal));
    }
    bool empty() const { return names_.empty(); }

  private:
    std::unordered_set<std::string> names_;
};

// Appends the lexically normal form of a path under the game folder, given as
// text relative to it: no empty or "." parts, '\\' read as '/', a trailing
// separator or "." kept as a trailing '/'. Two texts that name one file have one
// normal form.
void append_normal_form(std::string& out, std::string_view text);

// The partial file of `target`: its extension (when valid UTF-8, else empty)
// followed by ".part", so "x.dat" gives "x.dat.part" and "readme" gives
// "readme..part". The compressed form ends in ".gz.part" the same way.
std::filesystem::path partial_path(const std::filesystem::path& target);
std::filesystem::path gz_partial_path(const std::filesystem::path& target);
// The same name as text: `target`'s name with `suffix` (".part" or ".gz.part")
// in that form, appended to `out`; `extra_dots` more dots go before the suffix.
void append_partial_name(std::string& out, std::string_view target, std::string_view suffix,
                         std::size_t extra_dots = 0);

// How many dots a partial name needs beyond the plain rule so that it is no
// path the manifest lists: 0 unless the plain name (of `rel`, the listed path's
// text under the game folder) is itself listed, in which case the name gets one
// more dot before its suffix until no listed path takes it ("bin/readme." with
// "bin/readme..part" listed has its partial file at "bin/readme...part").
std::size_t partial_extra_dots(std::string_view rel, std::string_view suffix,
                               const ListedPartNames& listed);

// The largest gzip file that the publisher's compressor (zlib, or any deflate
// encoder no worse than its stored blocks) makes of `size` bytes; see
// download_part_file.cpp. Saturates at the largest 64-bit number.
std::uint64_t gzip_bound(std::uint64_t size);

class PartFile {
  public:
    // The unit of writes that bypass the page cache: their offset, length and
    // memory are multiples of it.
    static constexpr std::size_t kBlock = 4096;

    // The name of the partial file of `target`, whose text under the game
    // folder is `rel` (as listed, leading separators stripped), that no path of
    // `listed` takes. `suffix` is ".part" or ".gz.part".
    static std::filesystem::path name_for(const std::filesystem::path& target, std::string_view rel,
                                          std::string_view suffix, const ListedPartNames& listed);

    // Creates the file or cuts it to length 0 (a link at its name is replaced
    // by a new file). Both opens fail on anything but a regular file.
    static Result<PartFile, IoError> create_or_truncate(const std::filesystem::path& path);
    // Creates the file, which must not exist yet (a link at its name counts).
    static Result<PartFile, IoError> create_new(const std::filesystem::path& path);
    // Opens an existing regular file for appending; never creates or truncates
    // it, never through a link.
    static Result<PartFile, IoError> open_append(const std::filesystem::path& path);

    // Whether what is at `path` is worth reading back: a regular file (not a
    // link) with bytes in it, not past `bound`. Anything else resumes from
    // nothing, so a caller need not hand the reading to another thread. One
    // lstat call.
    static bool worth_reading(const std::filesystem::path& path,
                              std::optional<std::uint64_t> bound = std::nullopt);
    // The checks of the file at `path` as it stands, read in pieces of 64 KiB.
    // A file that cannot be opened or read, is a link or not a regular file,
    // gives a new hasher (offset 0); the file is left as it is. So does a file
    // longer than `bound`, which can only fail its check: it is not read.
    static FileHasher read_existing(const std::filesystem::path& path,
                                    std::optional<std::uint64_t> bound = std::nullopt);

    // Removes the partial file (a link there: the link). Failures are ignored.
    static void remove(const std::filesystem::path& path);
    // Moves the verified partial file over its target.
    static Result<void, IoError> move_in(const std::filesystem::path& part,
                                         const std::filesystem::path& target);
    // The same for two names in the folder open as `dir_fd`.
    static Result<void, IoError> move_in_at(int dir_fd, const std::string& part,
                                            const std::string& target);

    // Writes all of `data` at the end of what was written so far.
    Result<void, IoError> write(std::string_view data);
    Result<void, IoError> write(Bytes data) {
        return write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }

    // From here on (the file holding `position` bytes), whole aligned blocks go
    // to the disk without passing through the page cache (O_DIRECT), where the
    // file system allows it: for a large file that is not read back soon, this
    // saves a copy of every byte and the kernel's later write-back, and leaves
    // the cache to others. The first write that is not whole aligned blocks
    // (the end of the file) goes back to the page cache for good. The data
    // then needs a sync before it counts as on the disk, as any other.
    void write_directly_from(std::uint64_t position);
    bool writes_directly() const { return direct_; }

    // Starts writing `length` bytes from `offset` back to the disk, without
    // waiting for them: a later sync then has less to wait for. Best effort.
    // Without a range: all of the file.
    void start_write_back(std::uint64_t offset, std::uint64_t length);

    // Closes the file; with `durable`, its data reaches the disk first, so that a
    // crash after a later rename never leaves a file with missing data.
    Result<void, IoError> close(bool durable);

  private:
    explicit PartFile(UniqueFd fd) : fd_(std::move(fd)) {}
    void stop_direct();

    UniqueFd fd_;
    bool direct_ = false;
    std::uint64_t position_ = 0;  // what the file holds (meaningful while direct_)
};

}  // namespace talmor::updater
