/*
 * Compares the TLS library inside libcurl and the OpenSSL loaded at run time with the OpenSSL
 * major version of the headers compiled in. checkTlsBackend reads both live values and hands them
 * to tlsBackendProblem, which asks neither library itself and so can be run on made-up pairs.
 * versionText reports the same libcurl data without judging it.
 */
#include "http/libraries.h"

#include <openssl/crypto.h>

#include "http/curl.h"
#include "report.h"
#include "version.h"

namespace http {

std::optional<std::string> tlsBackendProblem(std::string_view curlSsl, unsigned long openssl) {
  const unsigned long major = OPENSSL_VERSION_MAJOR;
  // The closing dot ends the number: "OpenSSL/3." takes "OpenSSL/3.0.15" but would not take a
  // major version 30.
  const std::string wanted = "OpenSSL/" + std::to_string(major) + ".";
  const bool curlOk = curlSsl.starts_with(wanted);
  // The major version sits in the top four bits: 0x30000100 >> 28 is 3.
  const bool loadedOk = (openssl >> 28) == major;
  if (curlOk && loadedOk) return std::nullopt;
  std::string why = "zonepoint needs libcurl built with OpenSSL " + std::to_string(major) +
                    " (Debian's libcurl4), but ";
  if (!curlOk) {
    why += "libcurl's TLS library is " +
           (curlSsl.empty() ? std::string("none") : std::string(curlSsl));
  } else {
    why += "the OpenSSL loaded is version " + std::to_string(openssl >> 28);
  }
  return why;
}

void checkTlsBackend() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A string_view cannot be built from a null pointer, so a missing name becomes "", which the
  // message words as "none".
  const char* ssl = info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "";
  zonepoint::checkE(tlsBackendProblem(ssl, OpenSSL_version_num()));
}

std::string versionText() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("zonepoint ") + zonepoint::kVersion + "\n";
  text += std::string("libcurl ") + (info != nullptr && info->version ? info->version : "?");
  text += std::string(" with ") +
          (info != nullptr && info->ssl_version ? info->ssl_version : "no TLS library") + "\n";
  return text;
}

}  // namespace http
