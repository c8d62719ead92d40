#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace http {

/// A byte buffer that grows in place (realloc), so that a large answer is neither copied while it
/// is read nor held twice: the memory it costs is what it holds.
class Bytes {
 public:
  Bytes() = default;
  /// A moved-from buffer is empty, ready to be appended to again.
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;

  /// Appends `size` bytes; throws std::bad_alloc when the memory cannot be had.
  void append(const char* data, size_t size);
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

 private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace http
