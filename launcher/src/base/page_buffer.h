// A growable byte buffer in pages of its own (not from the heap), whose parts
// can be given back to the system once read: a large text that is read once,
// front to back, need not stay in memory beside what is made of it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace talmor {

class PageBuffer {
  public:
    PageBuffer() = default;
    ~PageBuffer();
    PageBuffer(PageBuffer&& o) noexcept;
    PageBuffer& operator=(PageBuffer&& o) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Room for `bytes` in all; false (nothing changed) when the system has
    // none. Pages that are never written cost no memory.
    bool reserve(std::size_t bytes);
    // Adds `bytes` at the end, making room as needed (at least twice the old
    // room, moved without a copy); false when there is none. The pages just
    // past the end are made ready a run at a time (one system call for up to
    // kReadyAhead bytes, never past the room nor past twice the size), so that
    // a buffer that fills does not take one fault for each of its pages.
    bool append(std::string_view bytes);

    static constexpr std::size_t kReadyAhead = std::size_t{128} << 10;

    std::size_t size() const { return size_; }
    char* data() { return data_; }
    const char* data() const { return data_; }
    std::span<char> span() { return {data_, size_}; }
    std::string_view view() const { return {data_, size_}; }

    // Gives back the whole pages inside [from, to): their bytes read as zero
    // afterwards. The size does not change.
    void release(std::size_t from, std::size_t to);

  private:
    // Makes the pages up to about `end` ready to be written.
    void ready_to(std::size_t end);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t ready_ = 0;  // the pages below it have been made ready
};

}  // namespace talmor
