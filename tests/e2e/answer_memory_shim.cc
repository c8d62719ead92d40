// Preloaded (LD_PRELOAD) by one end-to-end case: the first realloc of a block to 32 KiB fails,
// as it would out of memory, which is where an answer's buffer grows past its first 16 KiB.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>

extern "C" void* realloc(void* block, size_t size) {
  static std::atomic<bool> failedOnce{false};
  if (block != nullptr && size == size_t{32} << 10 && !failedOnce.exchange(true)) return nullptr;
  using Real = void* (*)(void*, size_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "realloc"));
  return real(block, size);
}
