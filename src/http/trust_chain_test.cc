// The lazy trust store against OpenSSL's own store, on certificate chains made here.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/openssl.h"
#include "http/trust.h"
#include "test_support.h"

namespace http {
namespace {

struct StackFree {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
};

Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

// What a test certificate is made of.
struct Plan {
  const char* subject;
  const char* issuer;
  EVP_PKEY* key;       // the certificate's own key
  EVP_PKEY* signer;    // the issuer's key
  X509* issuerCert;    // for the authority key identifier; nullptr when self-signed
  long fromDays = -1;  // validity, in days from now
  long toDays = 30;
  bool ca = true;
  bool v1 = false;  // no version field and no extensions, as the oldest roots
};

void addName(X509_NAME* name, const char* cn) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
}

Cert makeCert(const Plan& plan) {
  static long serial = 1;
  Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, plan.v1 ? X509_VERSION_1 : X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), plan.fromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), plan.toDays * 86400L);
  X509_set_pubkey(x, plan.key);
  addName(X509_get_subject_name(x), plan.subject);
  addName(X509_get_issuer_name(x), plan.issuer);
  if (!plan.v1) {
    X509V3_CTX ctx{};
    X509V3_set_ctx(&ctx, plan.issuerCert != nullptr ? plan.issuerCert : x, x, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, plan.ca ? "critical,CA:TRUE" : "CA:FALSE"},
        {NID_key_usage, plan.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"}};
    for (const auto& [nid, value] : extensions) {
      // Roots name no authority key; nor does a certificate whose issuer has no key identifier.
      if (nid == NID_authority_key_identifier &&
          (plan.issuerCert == nullptr ||
           X509_get_ext_by_NID(plan.issuerCert, NID_subject_key_identifier, -1) < 0)) {
        continue;
      }
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) throw std::runtime_error("extension refused");
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  if (X509_sign(x, plan.signer, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return cert;
}

std::string pemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string derOf(X509* cert) {
  unsigned char* data = nullptr;
  const int size = i2d_X509(cert, &data);
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(size));
  OPENSSL_free(data);
  return out;
}

// What a verification came to: its error and the certificate it ended at.
struct Outcome {
  int error = 0;
  std::string anchor;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << X509_verify_cert_error_string(o.error) << " (anchor of " << o.anchor.size()
             << " bytes)";
}

Outcome verify(X509_STORE* store, X509* leaf, const std::vector<X509*>& untrusted) {
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  for (X509* cert : untrusted) sk_X509_push(chain.get(), cert);
  StoreContext ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store, leaf, chain.get());
  Outcome out;
  if (X509_verify_cert(ctx.get()) != 1) out.error = X509_STORE_CTX_get_error(ctx.get());
  if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get()); out.error == 0 && built) {
    out.anchor = derOf(sk_X509_value(built, sk_X509_num(built) - 1));
  }
  return out;
}

class TrustChains : public testing::Test {
 protected:
  // The verification with `bundle` as the trust store file, through the program's store and
  // through OpenSSL's own, loaded the ordinary way (with the partial-chain rule curl sets).
  std::pair<Outcome, Outcome> both(const std::vector<X509*>& bundle, X509* leaf,
                                   const std::vector<X509*>& untrusted) {
    const std::string file =
        (dir_.path() / ("bundle" + std::to_string(files_++) + ".pem")).string();
    {
      std::ofstream out(file);
      for (X509* cert : bundle) out << pemOf(cert);
    }
    const TrustStore ours(TrustPaths{{file}, {}});
    Store reference(X509_STORE_new());
    X509_STORE_set_flags(reference.get(), X509_V_FLAG_PARTIAL_CHAIN);
    EXPECT_EQ(X509_STORE_load_file(reference.get(), file.c_str()), 1);
    return {verify(ours.get(), leaf, untrusted), verify(reference.get(), leaf, untrusted)};
  }

  zonepoint::TempDir dir_;
  int files_ = 0;
};

TEST_F(TrustChains, AgreeWithOpenSslsOwnStore) {
  const Key rootKey = newKey(), otherKey = newKey(), oldKey = newKey(), interKey = newKey(),
            leafKey = newKey();
  // Two roots with one subject and different keys; the leaf is the second one's.
  const Cert shared1 =
      makeCert({"Shared Root", "Shared Root", otherKey.get(), otherKey.get(), nullptr});
  const Cert shared2 =
      makeCert({"Shared Root", "Shared Root", rootKey.get(), rootKey.get(), nullptr});
  const Cert sharedLeaf =
      makeCert({"leaf", "Shared Root", leafKey.get(), rootKey.get(), shared2.get(), -1, 30, false});
  // A new root, an old one, and the old one cross-signed by the new: the server sends the cross.
  const Cert newRoot = makeCert({"New Root", "New Root", rootKey.get(), rootKey.get(), nullptr});
  const Cert oldRoot = makeCert({"Old Root", "Old Root", oldKey.get(), oldKey.get(), nullptr});
  const Cert cross = makeCert({"Old Root", "New Root", oldKey.get(), rootKey.get(), newRoot.get()});
  const Cert crossLeaf =
      makeCert({"leaf", "Old Root", leafKey.get(), oldKey.get(), oldRoot.get(), -1, 30, false});
  // An expired root and its renewal, one subject and one key.
  const Cert expired =
      makeCert({"Renewed Root", "Renewed Root", rootKey.get(), rootKey.get(), nullptr, -60, -30});
  const Cert renewed =
      makeCert({"Renewed Root", "Renewed Root", rootKey.get(), rootKey.get(), nullptr, -1, 60});
  const Cert renewedLeaf = makeCert(
      {"leaf", "Renewed Root", leafKey.get(), rootKey.get(), renewed.get(), -1, 30, false});
  // A version 1 root, without extensions.
  const Cert v1Root =
      makeCert({"V1 Root", "V1 Root", rootKey.get(), rootKey.get(), nullptr, -1, 30, true, true});
  const Cert v1Leaf =
      makeCert({"leaf", "V1 Root", leafKey.get(), rootKey.get(), v1Root.get(), -1, 30, false});
  // An intermediate placed in the store alone.
  const Cert inter =
      makeCert({"Intermediate", "New Root", interKey.get(), rootKey.get(), newRoot.get()});
  const Cert interLeaf =
      makeCert({"leaf", "Intermediate", leafKey.get(), interKey.get(), inter.get(), -1, 30, false});

  struct Row {
    const char* name;
    std::vector<X509*> bundle;
    X509* leaf;
    std::vector<X509*> untrusted;
    X509* anchor;  // nullptr when the verification must fail
  };
  const Row rows[] = {
      {"shared subject, right root last",
       {shared1.get(), shared2.get()},
       sharedLeaf.get(),
       {},
       shared2.get()},
      {"shared subject, right root first",
       {shared2.get(), shared1.get()},
       sharedLeaf.get(),
       {},
       shared2.get()},
      {"shared subject, wrong root alone", {shared1.get()}, sharedLeaf.get(), {}, nullptr},
      {"cross-signed, new root trusted",
       {newRoot.get()},
       crossLeaf.get(),
       {cross.get()},
       newRoot.get()},
      {"cross-signed, old root trusted",
       {oldRoot.get()},
       crossLeaf.get(),
       {cross.get()},
       oldRoot.get()},
      {"cross-signed, both trusted",
       {newRoot.get(), oldRoot.get()},
       crossLeaf.get(),
       {cross.get()},
       oldRoot.get()},
      {"expired first, renewed second",
       {expired.get(), renewed.get()},
       renewedLeaf.get(),
       {},
       renewed.get()},
      {"renewed first, expired second",
       {renewed.get(), expired.get()},
       renewedLeaf.get(),
       {},
       renewed.get()},
      {"expired alone", {expired.get()}, renewedLeaf.get(), {}, nullptr},
      {"v1 root", {v1Root.get()}, v1Leaf.get(), {}, v1Root.get()},
      {"intermediate alone is an anchor", {inter.get()}, interLeaf.get(), {}, inter.get()},
      {"unrelated root", {newRoot.get()}, v1Leaf.get(), {}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [ours, reference] = both(row.bundle, row.leaf, row.untrusted);
    EXPECT_EQ(ours, reference);
    if (row.anchor != nullptr) {
      EXPECT_EQ(ours, (Outcome{X509_V_OK, derOf(row.anchor)}));
    } else {
      EXPECT_NE(ours.error, X509_V_OK);
    }
  }
}

// The store's lookup hands OpenSSL the store's own certificate and gives back the reference it
// took: once the store is gone, so is each certificate it decoded (none is leaked).
int freedMarked = 0;
char freeMarker;

TEST_F(TrustChains, CertificatesLookedUpAreFreedWithTheStore) {
  const int index = X509_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* value, CRYPTO_EX_DATA*, int, long, void*) {
        if (value == &freeMarker) ++freedMarked;
      });
  ASSERT_GE(index, 0);
  const Key rootKey = newKey(), leafKey = newKey();
  const Cert root = makeCert({"Freed Root", "Freed Root", rootKey.get(), rootKey.get(), nullptr});
  const Cert leaf =
      makeCert({"leaf", "Freed Root", leafKey.get(), rootKey.get(), root.get(), -1, 30, false});
  const std::string file = (dir_.path() / "freed.pem").string();
  std::ofstream(file) << pemOf(root.get());
  freedMarked = 0;
  int marked = 0;
  {
    const TrustStore ours(TrustPaths{{file}, {}});
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(verify(ours.get(), leaf.get(), {}), (Outcome{X509_V_OK, derOf(root.get())}));
    }
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(ours.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (held != nullptr && X509_set_ex_data(held, index, &freeMarker) == 1) ++marked;
    }
  }
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(freedMarked, marked);
}

// The store keeps a certificate by its subject, read from the DER without decoding the rest:
// the two outer sequences must be sequences, and their lengths may be left open (BER).
TEST_F(TrustChains, SubjectsAreReadFromTheOuterSequences) {
  const Key key = newKey();
  const Cert root = makeCert({"Read Root", "Read Root", key.get(), key.get(), nullptr});
  const std::string der = derOf(root.get());
  const size_t head = 2 + ((der[1] & 0x80) != 0 ? der[1] & 0x7f : 0);  // the outer header
  struct Row {
    const char* name;
    std::string der;
    size_t kept;
  };
  std::string setTagged = der;
  setTagged[head] = 0x31;  // the TBSCertificate as a SET
  // The TBSCertificate's fields up to the subject, each with its header: version, serialNumber,
  // signature, issuer, validity, subject.
  std::vector<std::string> fields;
  {
    const auto* const start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* const end = start + der.size();
    const unsigned char* p = start + head;
    long length = 0;
    int tag = 0;
    int cls = 0;
    ASSERT_EQ(ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80, 0);
    for (int field = 0; field < 6; ++field) {
      const unsigned char* const at = p;
      ASSERT_EQ(ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80, 0);
      p += length;
      fields.emplace_back(reinterpret_cast<const char*>(at), static_cast<size_t>(p - at));
    }
  }
  // Both sequences left open, so that only the fields' own headers bound what is read.
  const std::string open("\x30\x80\x30\x80", 4);
  const std::string close(4, '\0');
  const std::string upToIssuer = open + fields[0] + fields[1] + fields[2];
  const std::string afterSignature = fields[3] + fields[4];
  // A serial number 11 bytes long, then 11 bytes whose header gives a length of nine bytes.
  const std::string longSerial = "\x02\x0b" + std::string(11, '\x01');
  const std::string badHeader = "\x30\x89" + std::string(9, '\x01');
  const Row rows[] = {
      {"as made", der, 1},
      {"inner sequence tagged as a set", setTagged, 0},
      {"outer length left open",
       std::string("\x30\x80", 2) + der.substr(head) + std::string(2, '\0'), 1},
      {"both left open, up to the subject", upToIssuer + afterSignature + fields[5] + close, 1},
      {"the subject cut short by a byte",
       upToIssuer + afterSignature + fields[5].substr(0, fields[5].size() - 1), 0},
      {"a field's header unreadable",
       open + fields[0] + longSerial + badHeader + afterSignature + fields[5] + close, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = (dir_.path() / "read.pem").string();
    {
      const Bio out(BIO_new_file(file.c_str(), "w"));
      ASSERT_TRUE(out);
      ASSERT_GT(PEM_write_bio(out.get(), "CERTIFICATE", "",
                              reinterpret_cast<const unsigned char*>(row.der.data()),
                              static_cast<long>(row.der.size())),
                0);
    }
    EXPECT_EQ(TrustStore(TrustPaths{{file}, {}}).size(), row.kept);
  }
}

}  // namespace
}  // namespace http
