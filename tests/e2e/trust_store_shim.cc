// Preloaded (LD_PRELOAD) by one end-to-end case: OpenSSL's first X509_LOOKUP_meth_new fails
// without queuing a reason, as OpenSSL 3 does out of memory, so that the run ends in an internal
// error while it sets up its trust store; the later ones, the health pings' among them, work.
#include <dlfcn.h>
#include <openssl/x509_vfy.h>

#include <atomic>

extern "C" X509_LOOKUP_METHOD* X509_LOOKUP_meth_new(const char* name) {
  static std::atomic<bool> failedOnce{false};
  if (!failedOnce.exchange(true)) return nullptr;
  using Real = X509_LOOKUP_METHOD* (*)(const char*);
  const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "X509_LOOKUP_meth_new"));
  return real(name);
}
