#pragma once

#include <array>
#include <exception>
#include <string>
#include <vector>

#include "http/bytes.h"
#include "http/curl.h"

struct x509_store_st;

namespace http {

// Everything libcurl points into while one request runs, filled by its callbacks; it must not
// move. The request's owner sets the limits (maxBody, handshakeLimitUs) and reads the rest.
struct Transfer {
  Transfer() { sockets.reserve(kMaxSockets); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  size_t maxBody = 0;
  curl_off_t handshakeLimitUs = 0;
  CurlSlist headers;
  std::array<char, CURL_ERROR_SIZE> error{};
  Bytes received;
  std::string location;
  std::string retryAfter;  // the last answer's Retry-After, as sent
  long lineStatus = 0;
  bool headersComplete = false;
  bool overCap = false;
  bool handshakeTimedOut = false;
  // The new connections' sockets, as many as were reserved: callbacks must not allocate.
  static constexpr size_t kMaxSockets = 8;
  std::vector<curl_socket_t> sockets;
  curl_off_t connectedAt = -1;  // microseconds into the transfer
  std::exception_ptr callbackError;
};

/// Points `easy`'s callbacks at `t`: the body (refused past t.maxBody), the header lines (each
/// status line, the end of the last headers, Location, Retry-After), the sockets of new connections
/// and the handshake timer; and every TLS connection's verification at `store`.
void attachTransfer(CURL* easy, Transfer& t, x509_store_st* store);

}  // namespace http
