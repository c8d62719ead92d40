#include "http/transfer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <charconv>
#include <string_view>

#include "text.h"

namespace http {
namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->maxBody - t->received.size()) {
    t->overCap = true;
    return 0;
  }
  try {
    t->received.append(data, n);
  } catch (...) {
    t->callbackError = std::current_exception();
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      t->headersComplete = false;
      t->location.clear();
      t->retryAfter.clear();
      // "HTTP/1.1 200 OK": libcurl's buffer is not NUL-terminated, so read within the line.
      long status = 0;
      if (const size_t space = line.find(' '); space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1);
        std::from_chars(code.data(), code.data() + code.size(), status);
      }
      t->lineStatus = status;
    } else if (zonepoint::trimmed(line).empty()) {
      if (t->lineStatus >= 200) t->headersComplete = true;
    } else if (zonepoint::startsWithNoCase(line, "location:")) {
      t->location = zonepoint::trimmed(line.substr(9));
    } else if (zonepoint::startsWithNoCase(line, "retry-after:")) {
      t->retryAfter = zonepoint::trimmed(line.substr(12));
    }
  } catch (...) {
    t->callbackError = std::current_exception();
    return 0;
  }
  return n;
}

// Remembers the sockets libcurl opens for new connections; a reused connection opens none.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->sockets.size() < t->sockets.capacity())
    t->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Bounds the time from the TCP connection (to the host or the proxy) to the end of the TLS
// handshake. libcurl calls this about once a second while it connects; its own timers only
// tell when the whole connection is up, so a connected socket is what starts the clock.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  // Without the times there is nothing to measure by; the exchange's own bound still holds.
  curl_off_t secured = 0;
  curl_off_t now = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &secured) != CURLE_OK ||
      curl_easy_getinfo(t->easy, CURLINFO_TOTAL_TIME_T, &now) != CURLE_OK) {
    return 0;
  }
  if (t->sockets.empty() || secured > 0) return 0;
  if (t->connectedAt < 0) {
    for (const curl_socket_t fd : t->sockets) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
        t->connectedAt = now;
        break;
      }
    }
  } else if (now - t->connectedAt > t->handshakeLimitUs) {
    t->handshakeTimedOut = true;
    return 1;
  }
  return 0;
}

// Every TLS connection verifies against the run's own trust store.
CURLcode onSslContext(CURL*, void* sslContext, void* store) noexcept {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

void attachTransfer(CURL* easy, Transfer& t, x509_store_st* store) {
  setOpt(easy, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  setOpt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(store));
  setOpt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  setOpt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  setOpt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  setOpt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  setOpt(easy, CURLOPT_NOPROGRESS, 0L);
  setOpt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  setOpt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  setOpt(easy, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  setOpt(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(&t));
}

}  // namespace http
