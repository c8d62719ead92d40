#include "provider/trust.h"

#include "file.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <iterator>
#include <new>
#include <set>
#include <string_view>
#include <unordered_set>

namespace provider {
namespace {

constexpr const char* kSystemFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kSystemDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

std::string nonEmpty(const zonepoint::Environment& env, std::string_view name) {
  const auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

class Collector {
 public:
  // Reads `path` once, however many links lead to it, and keeps its unseen PEM blocks.
  bool add(const std::filesystem::path& path) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (!ec && !seenFiles_.insert(real.string()).second) return true;
    const auto file = zonepoint::readWholeFile(path.string());
    if (file.error) return false;
    const std::string* data = &file.data;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    for (size_t at = data->find(kBegin); at != std::string::npos; at = data->find(kBegin, at)) {
      const size_t end = data->find(kEnd, at);
      if (end == std::string::npos) break;
      std::string block = data->substr(at, end + kEnd.size() - at);
      at = end + kEnd.size();
      if (seenBlocks_.insert(block).second) blocks_.push_back(std::move(block));
    }
    return true;
  }
  std::vector<std::string> take() { return std::move(blocks_); }

 private:
  std::set<std::string> seenFiles_;
  std::unordered_set<std::string> seenBlocks_;
  std::vector<std::string> blocks_;
};

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};

}  // namespace

TrustPaths trustPaths(const zonepoint::Environment& env) {
  TrustPaths paths;
  if (const std::string file = nonEmpty(env, "SSL_CERT_FILE"); !file.empty()) {
    paths.files.push_back(file);
  } else {
    paths.files.assign(std::begin(kSystemFiles), std::end(kSystemFiles));
  }
  if (const std::string dirs = nonEmpty(env, "SSL_CERT_DIR"); !dirs.empty()) {
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      if (end > start) paths.dirs.push_back(dirs.substr(start, end - start));
      start = end + 1;
    }
  } else {
    paths.dirs.assign(std::begin(kSystemDirs), std::end(kSystemDirs));
  }
  return paths;
}

std::vector<std::string> collectCertificates(const TrustPaths& paths) {
  Collector collector;
  for (const auto& file : paths.files) {
    if (collector.add(file)) break;
  }
  for (const auto& dir : paths.dirs) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      collector.add(it->path());
    }
  }
  return collector.take();
}

void TrustStoreFree::operator()(x509_store_st* store) const noexcept { X509_STORE_free(store); }

TrustStore loadTrustStore(const TrustPaths& paths) {
  TrustStore store(X509_STORE_new());
  if (!store) throw std::bad_alloc();
  for (const auto& block : collectCertificates(paths)) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) throw std::bad_alloc();
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert) X509_STORE_add_cert(store.get(), cert.get());
  }
  return store;
}

}  // namespace provider
