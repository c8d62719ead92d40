// Preloaded (LD_PRELOAD) by one end-to-end case: libcurl's version information then names a TLS
// library other than OpenSSL, as a libcurl built with GnuTLS would, and zonepoint must refuse
// to start. With ZONEPOINT_TLS_SHIM_NONE set it names none, as a libcurl built without TLS.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>

extern "C" curl_version_info_data* curl_version_info(CURLversion age) {
  using Real = curl_version_info_data* (*)(CURLversion);
  const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_version_info"));
  curl_version_info_data* info = real(age);
  if (info != nullptr) {
    info->ssl_version =
        std::getenv("ZONEPOINT_TLS_SHIM_NONE") != nullptr ? nullptr : "GnuTLS/3.7.9";
  }
  return info;
}
