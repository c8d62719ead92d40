#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace http {

/// Calls curl_global_init once for the process and curl_global_cleanup when it goes.
class CurlGlobal {
 public:
  CurlGlobal() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

struct CurlEasyFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct CurlSlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

/// A string libcurl hands out (curl_url_get, curl_easy_escape...), given back with curl_free.
struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

/// Reads one piece of information about the last transfer; throws std::runtime_error naming it
/// when libcurl cannot give it.
template <typename T>
void getInfo(CURL* handle, CURLINFO info, T* value) {
  if (const CURLcode rc = curl_easy_getinfo(handle, info, value); rc != CURLE_OK) {
    throw std::runtime_error("curl_easy_getinfo(" + std::to_string(info) +
                             "): " + curl_easy_strerror(rc));
  }
}

/// A new easy handle; throws std::runtime_error when libcurl cannot make one.
inline CurlEasy makeEasy() {
  CurlEasy handle(curl_easy_init());
  if (!handle) throw std::runtime_error("curl_easy_init failed");
  return handle;
}

/// Sets one option; throws std::runtime_error naming the option when libcurl refuses it.
template <typename T>
void setOpt(CURL* handle, CURLoption option, T value) {
  if (const CURLcode rc = curl_easy_setopt(handle, option, value); rc != CURLE_OK) {
    throw std::runtime_error("curl_easy_setopt(" + std::to_string(option) +
                             "): " + curl_easy_strerror(rc));
  }
}

/// Appends `header` to `list`; throws std::bad_alloc when libcurl cannot. The list stays
/// whole either way.
inline void appendHeader(CurlSlist& list, const char* header) {
  curl_slist* grown = curl_slist_append(list.get(), header);
  if (grown == nullptr) throw std::bad_alloc();
  (void)list.release();  // curl_slist_append returned the same list, now one longer
  list.reset(grown);
}

}  // namespace http
