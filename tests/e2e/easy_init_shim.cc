// Preloaded (LD_PRELOAD) by end-to-end cases: libcurl's first curl_easy_init fails, as it would
// out of memory, so that the run ends in an internal error after reading `.env`; the later ones,
// the health pings' among them, work. With ZONEPOINT_EASY_SHIM_FAILS set to one of the functions
// below, that function fails at every call instead, as libcurl's do out of memory.
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool fails(const char* function) {
  const char* chosen = std::getenv("ZONEPOINT_EASY_SHIM_FAILS");
  return chosen != nullptr && std::strcmp(chosen, function) == 0;
}

template <typename F>
F real(const char* function) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, function));
}

}  // namespace

extern "C" CURL* curl_easy_init() {
  static std::atomic<bool> failedOnce{false};
  if (std::getenv("ZONEPOINT_EASY_SHIM_FAILS") != nullptr ? fails("curl_easy_init")
                                                          : !failedOnce.exchange(true)) {
    return nullptr;
  }
  return real<CURL* (*)()>("curl_easy_init")();
}

extern "C" CURLcode curl_global_init(long flags) {
  if (fails("curl_global_init")) return CURLE_FAILED_INIT;
  return real<CURLcode (*)(long)>("curl_global_init")(flags);
}

// Every call of the program passes one pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* value = va_arg(args, void*);
  va_end(args);
  if (fails("curl_easy_getinfo")) return CURLE_OUT_OF_MEMORY;
  return real<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo")(handle, info, value);
}

extern "C" curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  if (fails("curl_slist_append")) return nullptr;
  return real<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append")(list, text);
}

extern "C" char* curl_easy_escape(CURL* handle, const char* text, int length) {
  if (fails("curl_easy_escape")) return nullptr;
  return real<char* (*)(CURL*, const char*, int)>("curl_easy_escape")(handle, text, length);
}

// Out of memory, libcurl may end a transfer without a word in the error buffer.
extern "C" CURLcode curl_easy_perform(CURL* handle) {
  if (fails("curl_easy_perform")) return CURLE_OUT_OF_MEMORY;
  return real<CURLcode (*)(CURL*)>("curl_easy_perform")(handle);
}
