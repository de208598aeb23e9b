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
      capacity_(std::exchange(o.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
        if (data_ != nullptr) ::munmap(data_, capacity_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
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
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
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
