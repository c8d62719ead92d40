#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

/// Why the TLS library libcurl uses (`curlSsl`, as curl_version_info names it) and the OpenSSL
/// loaded (`openssl`, as OpenSSL_version_num gives it) cannot serve the program, which hands
/// OpenSSL objects to libcurl: nothing when both are the OpenSSL major version it was built for.
std::optional<std::string> tlsBackendProblem(std::string_view curlSsl, unsigned long openssl);

/// Throws zonepoint::Failure with tlsBackendProblem's text for the libraries loaded.
void checkTlsBackend();

/// "zonepoint VERSION" and the libcurl and TLS library it runs with, ending in a newline.
std::string versionText();

}  // namespace http
