/*
 * Checks the verdict on TLS libraries with invented version pairs, and the version text against
 * what the loaded libcurl reports. The first test calls tlsBackendProblem directly, so its rows do
 * not depend on the libraries installed, though the expected texts name major version 3 and so
 * hold only when built with OpenSSL 3 headers. The second builds its expected text from the
 * running libcurl.
 */
#include "http/libraries.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "version.h"

namespace http {
namespace {

TEST(TlsBackend, OnlyTheOpenSslItWasBuiltFor) {
  constexpr unsigned long kOpenssl3 = 0x30000100UL;
  struct Row {
    const char* curlSsl;
    unsigned long openssl;
    // Empty when the pair is accepted, else the exact message.
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"OpenSSL/3.0.15", kOpenssl3, std::nullopt},
      {"GnuTLS/3.7.9", kOpenssl3,
       "zonepoint needs libcurl built with OpenSSL 3 (Debian's libcurl4), but libcurl's TLS "
       "library is GnuTLS/3.7.9"},
      // A libcurl with several TLS libraries puts the ones not in use in brackets.
      {"(OpenSSL/3.0.15) GnuTLS/3.7.9", kOpenssl3,
       "zonepoint needs libcurl built with OpenSSL 3 (Debian's libcurl4), but libcurl's TLS "
       "library is (OpenSSL/3.0.15) GnuTLS/3.7.9"},
      {"OpenSSL/1.1.1w", kOpenssl3,
       "zonepoint needs libcurl built with OpenSSL 3 (Debian's libcurl4), but libcurl's TLS "
       "library is OpenSSL/1.1.1w"},
      {"", kOpenssl3,
       "zonepoint needs libcurl built with OpenSSL 3 (Debian's libcurl4), but libcurl's TLS "
       "library is none"},
      {"OpenSSL/3.0.15", 0x1010117fUL,
       "zonepoint needs libcurl built with OpenSSL 3 (Debian's libcurl4), but the OpenSSL "
       "loaded is version 1"},
  };
  for (const auto& row : rows) {
    // Names the row in a failure, since all rows share one expectation.
    SCOPED_TRACE(row.curlSsl);
    EXPECT_EQ(tlsBackendProblem(row.curlSsl, row.openssl), row.want);
  }
}

// --version names the libcurl and the TLS library loaded, as libcurl itself says them.
TEST(VersionText, NamesTheLibrariesLoaded) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Asserted rather than expected, because the lines after it read through these pointers and must
  // not run when one is null.
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_EQ(versionText(), std::string("zonepoint ") + zonepoint::kVersion + "\nlibcurl " +
                               info->version + " with " + info->ssl_version + "\n");
}

}  // namespace
}  // namespace http
