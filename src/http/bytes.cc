#include "http/bytes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace http {

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void Bytes::append(const char* data, size_t size) {
  if (size == 0) return;
  if (size > capacity_ - size_) {
    // Doubling keeps appends cheap; realloc moves large blocks by remapping their pages, and
    // untouched capacity costs no memory.
    const size_t wanted = std::max({size_ + size, capacity_ * 2, size_t{16} << 10});
    void* grown = std::realloc(data_.get(), wanted);
    if (grown == nullptr) throw std::bad_alloc();
    (void)data_.release();  // realloc took the old block
    data_.reset(static_cast<char*>(grown));
    capacity_ = wanted;
  }
  std::memcpy(data_.get() + size_, data, size);
  size_ += size;
}

}  // namespace http
