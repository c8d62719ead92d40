// The proxy decision: total over any environment and URL, and loopback is never proxied.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: HTTPS_PROXY, NO_PROXY and the URL, separated by newlines.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\n');
  const size_t b = a == std::string::npos ? std::string::npos : input.find('\n', a + 1);
  zonepoint::Environment env;
  env["HTTPS_PROXY"] = input.substr(0, a);
  if (a != std::string::npos)
    env["NO_PROXY"] = input.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  const std::string url = b == std::string::npos ? "https://api.ipify.org" : input.substr(b + 1);
  const std::string proxy = http::proxyFor(env, url);
  if (!proxy.empty() && proxy.find("://") == std::string::npos) std::abort();
  for (const char* local : {"https://127.0.0.1/", "https://localhost/", "https://[::1]:8443/x"}) {
    if (!http::proxyFor(env, local).empty()) std::abort();
  }
  return 0;
}
