#include "http/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "file.h"
#include "http/openssl.h"

namespace http {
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

// Far above any system bundle (Debian's holds some 150 certificates in about 220 KB).
constexpr size_t kMaxTrustFileBytes = size_t{16} << 20;

std::string envValue(const zonepoint::Environment& env, std::string_view name) {
  const auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

// A failure of OpenSSL itself to set something up, with the reason it queued.
[[noreturn]] void opensslFailure(const char* what) {
  std::string why = std::string("OpenSSL could not ") + what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    why += std::string(": ") + text.data();
  }
  ERR_clear_error();
  throw std::runtime_error(why);
}

class Collector {
 public:
  // Reads `path` once, however many links lead to it, and keeps its certificates not seen yet;
  // whether it could be read. A second path to a file is answered as the first was: a link to
  // a file that could not be read is not read either.
  bool add(const std::filesystem::path& path) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return read(path);
    const auto [seen, fresh] = readFiles_.try_emplace(real.string(), false);
    if (fresh) seen->second = read(path);
    return seen->second;
  }
  std::vector<std::string> take() { return std::move(blocks_); }

 private:
  bool read(const std::filesystem::path& path) {
    const auto file = zonepoint::readWholeFile(path.string(), kMaxTrustFileBytes);
    if (file.error) return false;
    // Bundles and the single files beside them hold the same blocks: compare the text first,
    // and decode each block once.
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const std::string_view text = file.data;
    for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
      const size_t end = text.find(kEnd, at);
      if (end == std::string_view::npos) break;
      const std::string_view block = text.substr(at, end + kEnd.size() - at);
      at = end + kEnd.size();
      if (!seenText_.emplace(block).second) continue;
      if (block.size() > static_cast<size_t>(std::numeric_limits<int>::max())) continue;
      Bio bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
      if (!bio) opensslFailure("make a memory BIO for a certificate");
      char* rawName = nullptr;
      char* rawHeader = nullptr;
      unsigned char* rawData = nullptr;
      long size = 0;
      if (PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &size) != 1) continue;
      const std::unique_ptr<char, OpensslFree> name(rawName), header(rawHeader);
      const std::unique_ptr<unsigned char, OpensslFree> data(rawData);
      std::string der(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(size));
      if (seenBlocks_.insert(der).second) blocks_.push_back(std::move(der));
    }
    ERR_clear_error();  // the end of the file reads as an error; libcurl reads this queue too
    return true;
  }

  std::map<std::string, bool> readFiles_;  // each file's real path: whether it could be read
  std::unordered_set<std::string> seenText_;
  std::unordered_set<std::string> seenBlocks_;
  std::vector<std::string> blocks_;
};

// The subject name of a DER certificate, read without decoding the rest (its key above all).
Name subjectOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  long length = 0;
  int tag = 0;
  int cls = 0;
  const auto header = [&](const unsigned char*& at) {
    return (ASN1_get_object(&at, &length, &tag, &cls, end - at) & 0x80) == 0;
  };
  // Certificate and TBSCertificate: step inside both sequences.
  if (!header(p) || tag != V_ASN1_SEQUENCE || !header(p) || tag != V_ASN1_SEQUENCE) return nullptr;
  // version [0] (optional), serialNumber, signature, issuer, validity: step over each.
  for (int field = 0; field < 5; ++field) {
    const unsigned char* next = p;
    if (!header(next)) return nullptr;
    if (field == 0 && !(cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0)) continue;  // no version
    p = next + length;
  }
  const unsigned char* subject = p;
  if (!header(p) || tag != V_ASN1_SEQUENCE) return nullptr;
  return Name(d2i_X509_NAME(nullptr, &subject, static_cast<long>(p - subject) + length));
}

struct Candidate {
  Name subject;
  std::string der;
  bool added = false;
};

// Called by OpenSSL for a subject not yet in the store: decodes every certificate with that
// subject and adds it, then hands back the store's own object for the subject, as OpenSSL's own
// lookups do: the caller takes its reference from there, and picks among all the certificates
// of that subject in the store (the valid one of an expired and a renewed root, say).
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* candidates = static_cast<std::vector<Candidate>*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  for (auto& candidate : *candidates) {
    if (candidate.added || X509_NAME_cmp(candidate.subject.get(), name) != 0) continue;
    candidate.added = true;
    const auto* p = reinterpret_cast<const unsigned char*>(candidate.der.data());
    const Cert cert(d2i_X509(nullptr, &p, static_cast<long>(candidate.der.size())));
    if (cert) X509_STORE_add_cert(store, cert.get());  // the store takes its own reference
  }
  ERR_clear_error();
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held == nullptr ? nullptr : X509_OBJECT_get0_X509(held);
  // `ret` borrows the store's certificate: set1 takes a reference, which the caller's own
  // up-reference replaces, so it is given back at once. The store keeps the certificate alive.
  const int found = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1 ? 1 : 0;
  if (found == 1) X509_free(cert);
  X509_STORE_unlock(store);
  return found;
}

}  // namespace

TrustPaths trustPaths(const zonepoint::Environment& env) {
  TrustPaths paths;
  if (const std::string file = envValue(env, "SSL_CERT_FILE"); !file.empty()) {
    paths.files.push_back(file);
  } else {
    paths.files.assign(std::begin(kSystemFiles), std::end(kSystemFiles));
  }
  if (const std::string dirs = envValue(env, "SSL_CERT_DIR"); !dirs.empty()) {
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
      // What is not a regular file (a FIFO, a device, a folder) is not even opened.
      std::error_code kindError;
      if (it->is_regular_file(kindError)) collector.add(it->path());
    }
  }
  return collector.take();
}

struct TrustStore::Parts {
  std::vector<Candidate> candidates;
  std::unique_ptr<X509_LOOKUP_METHOD, MethodFree> method;  // must outlive the store
  Store store;
};

TrustStore::TrustStore(const TrustPaths& paths) : parts_(std::make_unique<Parts>()) {
  for (auto& der : collectCertificates(paths)) {
    auto subject = subjectOf(der);
    if (subject) parts_->candidates.push_back({std::move(subject), std::move(der)});
  }
  ERR_clear_error();
  parts_->method.reset(X509_LOOKUP_meth_new("zonepoint trust store"));
  parts_->store.reset(X509_STORE_new());
  // A certificate placed in the trust store is trusted as it stands, root or not (an
  // intermediate in SSL_CERT_FILE, as with curl).
  if (!parts_->method || !parts_->store ||
      X509_STORE_set_flags(parts_->store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1 ||
      X509_LOOKUP_meth_set_get_by_subject(parts_->method.get(), &bySubject) != 1) {
    opensslFailure("set up the trust store");
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(parts_->store.get(), parts_->method.get());
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, &parts_->candidates) != 1) {
    opensslFailure("add the trust store's lookup");
  }
}

TrustStore::~TrustStore() = default;

x509_store_st* TrustStore::get() const { return parts_->store.get(); }

size_t TrustStore::size() const { return parts_->candidates.size(); }

}  // namespace http
