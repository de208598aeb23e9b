#include "base/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace talmor {

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up(std::size_t n) {
    const std::size_t page = page_size();
    return (n + page - 1) / page * page;
}

}  // namespace

PageBuffer::~PageBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
}

PageBuffer::PageBuffer(PageBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      ready_(std::exchange(o.ready_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
        if (data_ != nullptr) ::munmap(data_, capacity_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        ready_ = std::exchange(o.ready_, 0);
    }
    return *this;
}

bool PageBuffer::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    if (bytes > SIZE_MAX - page_size()) return false;
    const std::size_t room = round_up(bytes);
    void* p;
    if (data_ == nullptr) {
        p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
        // The pages move to the new place; nothing is copied.
        p = ::mremap(data_, capacity_, room, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = room;
    return true;
}

bool PageBuffer::append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) {
        if (bytes.size() > SIZE_MAX / 2 - size_) return false;
        if (!reserve(std::max(size_ + bytes.size(), 2 * capacity_))) return false;
    }
    if (bytes.empty()) return true;
    if (size_ + bytes.size() > ready_) ready_to(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

void PageBuffer::ready_to(std::size_t end) {
    // A run past the end as long as what is held (a small buffer readies
    // little it may never use), at most kReadyAhead, within the room.
    const std::size_t run = std::min(kReadyAhead, std::max(size_, page_size()));
    const std::size_t from = std::max(ready_, size_ / page_size() * page_size());
    const std::size_t to = std::min(capacity_, round_up(end + run));
    if (from < to) {
        // Fills the pages in one call (Linux 5.14 and later; elsewhere the
        // writes fault them in one by one, as without it).
        (void)::madvise(data_ + from, to - from, MADV_POPULATE_WRITE);
    }
    ready_ = to;
}

void PageBuffer::release(std::size_t from, std::size_t to) {
    to = std::min(to, capacity_);
    const std::size_t page = page_size();
    const std::size_t first = round_up(from);
    const std::size_t last = to / page * page;
    if (data_ == nullptr || first >= last) return;
    ::madvise(data_ + first, last - first, MADV_DONTNEED);
}

}  // namespace talmor
