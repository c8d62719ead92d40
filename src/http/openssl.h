/*
 * Gives OpenSSL objects scope-bound ownership through std::unique_ptr, each alias pairing a type
 * with the function that releases it. Wrap only a pointer whose reference the caller owns; one
 * merely borrowed from another object would be released twice.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace http {

/// Owners of OpenSSL objects, one deleter per type.
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
// Certificates are reference counted: this drops one reference, and the object goes with the last.
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct NameFree {
  void operator()(X509_NAME* name) const noexcept { X509_NAME_free(name); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* ctx) const noexcept { X509_STORE_CTX_free(ctx); }
};
struct MethodFree {
  void operator()(X509_LOOKUP_METHOD* method) const noexcept { X509_LOOKUP_meth_free(method); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
// OPENSSL_free is a macro, so it has no address to pass as a deleter and needs this wrapper.
struct OpensslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Name = std::unique_ptr<X509_NAME, NameFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, StoreContextFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

}  // namespace http
