// Preloaded (LD_PRELOAD) by end-to-end cases: OpenSSL's first X509_LOOKUP_meth_new fails
// without queuing a reason, as OpenSSL 3 does out of memory, so that the run ends in an internal
// error while it sets up its trust store; the later ones, the health pings' among them, work.
// With ZONEPOINT_TRUST_SHIM_BIO set, the first BIO_new_mem_buf fails in its place, as it does out
// of memory, while the trust store's certificates are read.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>

namespace {
bool failsBio() { return std::getenv("ZONEPOINT_TRUST_SHIM_BIO") != nullptr; }
}  // namespace

extern "C" X509_LOOKUP_METHOD* X509_LOOKUP_meth_new(const char* name) {
  static std::atomic<bool> failedOnce{false};
  if (!failsBio() && !failedOnce.exchange(true)) return nullptr;
  using Real = X509_LOOKUP_METHOD* (*)(const char*);
  const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "X509_LOOKUP_meth_new"));
  return real(name);
}

extern "C" BIO* BIO_new_mem_buf(const void* buf, int len) {
  static std::atomic<bool> failedOnce{false};
  if (failsBio() && !failedOnce.exchange(true)) return nullptr;
  using Real = BIO* (*)(const void*, int);
  const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "BIO_new_mem_buf"));
  return real(buf, len);
}
