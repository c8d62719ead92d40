// Preloaded (LD_PRELOAD) by one end-to-end case: libcurl's first curl_easy_init fails, as it
// would out of memory, so that the run ends in an internal error after reading `.env`; the
// later ones, the health pings' among them, work.
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>

extern "C" CURL* curl_easy_init() {
  static std::atomic<bool> failedOnce{false};
  if (!failedOnce.exchange(true)) return nullptr;
  using Real = CURL* (*)();
  const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_easy_init"));
  return real();
}
