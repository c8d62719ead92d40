#pragma once

#include <memory>
#include <string>
#include <vector>

#include "environment.h"

struct x509_store_st;

namespace http {

/// Where trusted root certificates are looked for.
struct TrustPaths {
  std::vector<std::string> files;  // the first readable one counts
  std::vector<std::string> dirs;   // every file in each counts
};

/// The system's places, with a non-empty SSL_CERT_FILE replacing the file list and a non-empty
/// SSL_CERT_DIR (":"-separated) the directory list.
TrustPaths trustPaths(const zonepoint::Environment& env);

/// The distinct certificates (DER) of the PEM files at `paths`: the first readable file and
/// every file in the directories, in the order found. Unreadable files and directories, and
/// files without certificates, are passed over.
std::vector<std::string> collectCertificates(const TrustPaths& paths);

/// An OpenSSL X509_STORE that knows every certificate of `collectCertificates(paths)` but
/// decodes one only when a verification asks for its subject: decoding all of a system's roots
/// up front costs more than the rest of a run.
class TrustStore {
 public:
  /// Reads the files; throws std::runtime_error with OpenSSL's reason when it cannot set up the
  /// store.
  explicit TrustStore(const TrustPaths& paths);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  /// The store; it lives as long as this object. Certificates in it are trust anchors whether
  /// they are self-signed or not.
  x509_store_st* get() const;

  /// How many certificates could be read.
  size_t size() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace http
