#pragma once

#include <memory>
#include <string>
#include <vector>

#include "environment.h"

struct x509_store_st;

namespace provider {

/// Where trusted root certificates are looked for.
struct TrustPaths {
  std::vector<std::string> files;  // the first readable one counts
  std::vector<std::string> dirs;   // every file in each counts
};

/// The system's places, with a non-empty SSL_CERT_FILE replacing the file list and a non-empty
/// SSL_CERT_DIR (":"-separated) the directory list.
TrustPaths trustPaths(const zonepoint::Environment& env);

/// The distinct PEM certificate blocks of the first readable file and of every file in the
/// directories, in the order found. Unreadable files and directories are passed over.
std::vector<std::string> collectCertificates(const TrustPaths& paths);

struct TrustStoreFree {
  void operator()(x509_store_st* store) const noexcept;
};
/// An OpenSSL X509_STORE.
using TrustStore = std::unique_ptr<x509_store_st, TrustStoreFree>;

/// A store holding every certificate of `collectCertificates(paths)` that parses. Throws
/// std::bad_alloc when OpenSSL cannot allocate.
TrustStore loadTrustStore(const TrustPaths& paths);

}  // namespace provider
