#include "http/trust.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace http {
namespace {

using Strings = std::vector<std::string>;

TEST(TrustPaths, EnvironmentReplacesTheLists) {
  const Strings systemFiles = {"/etc/ssl/certs/ca-certificates.crt",
                               "/etc/pki/tls/certs/ca-bundle.crt",
                               "/etc/ssl/ca-bundle.pem",
                               "/etc/pki/tls/cacert.pem",
                               "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                               "/etc/ssl/cert.pem"};
  const Strings systemDirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  struct Row {
    const char* name;
    zonepoint::Environment env;
    Strings files;
    Strings dirs;
  };
  const Row rows[] = {
      {"system", {}, systemFiles, systemDirs},
      {"empty values count as unset",
       {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       systemFiles,
       systemDirs},
      {"file", {{"SSL_CERT_FILE", "/tmp/ca.pem"}}, {"/tmp/ca.pem"}, systemDirs},
      {"dirs", {{"SSL_CERT_DIR", "/a:/b::/c"}}, systemFiles, {"/a", "/b", "/c"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TrustPaths paths = trustPaths(row.env);
    EXPECT_EQ(paths.files, row.files);
    EXPECT_EQ(paths.dirs, row.dirs);
  }
}

// A PEM block whose base64 "AAA" + last decodes to the three bytes 0, 0, value.
std::string pem(char last) {
  return "-----BEGIN CERTIFICATE-----\nAAA" + std::string(1, last) +
         "\n-----END CERTIFICATE-----\n";
}

std::string der(char value) { return std::string("\0\0", 2) + value; }

class TrustFiles : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "dir" / "sub"); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
    return (root_ / name).string();
  }
  zonepoint::TempDir dir_;
  const std::filesystem::path& root_ = dir_.path();
};

TEST_F(TrustFiles, FirstReadableFileAndEveryFileInTheDirectories) {
  // Put together with cat from files without a final newline: a block's end line runs on into
  // the next block's start. F and G are in the bundle only.
  std::string runOn = pem('F');
  runOn.pop_back();
  const std::string bundle = write("bundle.pem", pem('A') + pem('B') + runOn + pem('G'));
  write("second.pem", pem('D'));
  write("dir/not-hash-named.crt", "comment\n" + pem('C') + "trailer\n");
  write("dir/dup.pem", pem('A'));  // already in the bundle
  write("dir/key.pem", "-----BEGIN PRIVATE KEY-----\nAAAE\n-----END PRIVATE KEY-----\n");
  write("dir/notes.txt", "no certificate here");
  // The bundle's second certificate again, wrapped differently: one certificate, counted once.
  write("dir/rewrapped.pem", "-----BEGIN CERTIFICATE-----\nAA\nAB\n-----END CERTIFICATE-----\n");
  // A block that does not decode does not end the file.
  write("dir/broken.pem",
        "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + pem('E'));
  ASSERT_EQ(mkfifo((root_ / "dir" / "fifo.pem").c_str(), 0600), 0);  // passed over, never waited on
  std::filesystem::create_symlink(root_ / "dir" / "not-hash-named.crt",
                                  root_ / "dir" / "0123abcd.0");

  const TrustPaths paths{
      {(root_ / "missing.pem").string(), bundle, (root_ / "second.pem").string()},
      {(root_ / "dir").string(), (root_ / "no-such-dir").string()}};
  Strings blocks = collectCertificates(paths);
  std::sort(blocks.begin(), blocks.end());
  EXPECT_EQ(blocks, (Strings{der(0), der(1), der(2), der(4), der(5), der(6)}));
}

// Debian's bundle sits in the folder of the single files, which link to the same few files
// again: each is read once, whichever path comes first.
TEST_F(TrustFiles, EachFileIsReadOnceHoweverManyPathsLeadToIt) {
  const std::string bundle = write("dir/bundle.pem", pem('A') + pem('B'));
  std::filesystem::create_symlink(bundle, root_ / "dir" / "0123abcd.0");
  std::filesystem::create_symlink(bundle, root_ / "dir" / "sub-bundle.pem");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes too: the kernel merges an event into the one queued just before it if the same.
  ASSERT_GE(inotify_add_watch(watch, bundle.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);

  Strings blocks = collectCertificates({{bundle}, {(root_ / "dir").string()}});
  std::sort(blocks.begin(), blocks.end());
  EXPECT_EQ(blocks, (Strings{der(0), der(1)}));
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t got = 0; (got = read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  EXPECT_EQ(opens, 1);
}

// What the reading must pass over: a file above the size cap (the next file is read instead), a
// last block cut short after whole ones, a FIFO in a folder (not even opened), and blocks that
// decode but hold no certificate (not kept by the store).
TEST_F(TrustFiles, OversizedFilesCutBlocksFifosAndNonCertificatesArePassedOver) {
  std::string big = pem('A');
  big.resize((size_t{16} << 20) + 1, '\n');
  const std::string oversized = write("big.pem", big);
  const std::string cut =
      write("cut.pem", pem('B') + pem('C') + "-----BEGIN CERTIFICATE-----\nAAAD\n");
  EXPECT_EQ(collectCertificates({{oversized, cut}, {}}), (Strings{der(1), der(2)}));
  // A link to the file that could not be read is passed over too, not taken as read.
  std::filesystem::create_symlink(oversized, root_ / "link-to-big.pem");
  EXPECT_EQ(collectCertificates({{oversized, (root_ / "link-to-big.pem").string(), cut}, {}}),
            (Strings{der(1), der(2)}));

  ASSERT_EQ(mkfifo((root_ / "dir" / "fifo.pem").c_str(), 0600), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (root_ / "dir" / "fifo.pem").c_str(), IN_OPEN), 0);
  EXPECT_EQ(collectCertificates({{}, {(root_ / "dir").string()}}), Strings{});
  alignas(inotify_event) char events[4096];
  EXPECT_LE(read(watch, events, sizeof events), 0);
  close(watch);

  EXPECT_EQ(TrustStore(TrustPaths{{cut}, {}}).size(), 0u);
}

}  // namespace
}  // namespace http
