#include "http/transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/exchange.h"
#include "http/loopback_test.h"
#include "http/openssl.h"
#include "test_support.h"

namespace http {
namespace {

using loopback::Listener;
using loopback::Socket;
using std::chrono::milliseconds;

ClientSettings boundedBy(milliseconds connect, milliseconds handshake) {
  ClientSettings settings;
  settings.userAgent = "zonepoint-test";
  settings.connectTimeout = connect;
  settings.handshakeTimeout = handshake;
  settings.exchangeTimeout = milliseconds(20'000);
  return settings;
}

// The handshake's bound starts once the TCP connection is up: a peer that takes the connection
// and says nothing is cut at that bound, long before the attempt's; a connection that never comes
// up is the connecting bound's to end, however long it takes.
TEST(Transfer, TheHandshakeBoundStartsWithTheConnection) {
  {
    SCOPED_TRACE("a peer that never answers the handshake");
    const Listener silent(8);  // the kernel takes the connection; nothing reads it
    Client client(boundedBy(milliseconds(20'000), milliseconds(300)));
    const std::string url = silent.origin("https");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FAILURE(client.get(url + "/"), "Get \"" + url + "\": TLS handshake timeout");
    // Ended by that bound, not merely named after it once the attempt's (20 s) is over.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(10'000));
  }
  {
    SCOPED_TRACE("a connection that never comes up");
    // A full accept queue: the kernel drops the client's SYN, and its connect waits.
    const Listener full(0);
    const Socket filler = full.connectOne();
    Client client(boundedBy(milliseconds(3'000), milliseconds(300)));
    const std::string url = full.origin("https");
    const std::string failure = zonepoint::failureOf([&] { client.get(url + "/"); });
    EXPECT_TRUE(failure.starts_with("Get \"" + url + "\": ")) << failure;
    EXPECT_EQ(failure.find("TLS handshake"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("no answer within"), std::string::npos) << failure;
  }
}

// The handshake's bound counts from the connection, not from the start of the call: a connection
// that comes up late (its first SYNs dropped while the accept queue is full) still gets all of it.
TEST(Transfer, TheHandshakeBoundCountsFromTheConnection) {
  const milliseconds handshake(3'000);
  const Listener full(0);
  const Socket filler = full.connectOne();
  auto connected = std::chrono::steady_clock::now();  // until the client's connection comes
  std::thread peer([&] {
    // After the client's first SYNs: room for it, which the kernel fills at its next one.
    std::this_thread::sleep_for(milliseconds(1'500));
    const Socket first(::accept4(full.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    pollfd incoming{full.fd(), POLLIN, 0};
    if (::poll(&incoming, 1, 20'000) <= 0) return;  // the client gave up first: the case fails
    const Socket client(::accept4(full.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    connected = std::chrono::steady_clock::now();
    // Silent until the client gives up.
    char buffer[256];
    pollfd ready{client.get(), POLLIN, 0};
    while (::poll(&ready, 1, 20'000) > 0 && ::read(client.get(), buffer, sizeof buffer) > 0) {
    }
  });
  Client client(boundedBy(milliseconds(20'000), handshake));
  const std::string url = full.origin("https");
  EXPECT_FAILURE(client.get(url + "/"), "Get \"" + url + "\": TLS handshake timeout");
  const auto ended = std::chrono::steady_clock::now();
  peer.join();
  EXPECT_GT(ended - connected, handshake * 2 / 3);
}

// An answer one byte over the size limit ends the call as that byte arrives, even when the
// peer then goes silent.
TEST(Transfer, AnAnswerOverTheLimitEndsAtOnce) {
  constexpr size_t kLimit = size_t{1} << 20;
  loopback::Server peer([&](int fd) {
    loopback::readRequest(fd);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit + 2) + "\r\n\r\n";
    const std::string body(kLimit, 'b');
    for (const std::string* part : {&head, &body}) {
      for (size_t sent = 0; sent < part->size();) {
        const ssize_t wrote = ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) return;
        sent += static_cast<size_t>(wrote);
      }
    }
    std::this_thread::sleep_for(milliseconds(500));  // the byte over the limit comes alone
    ::send(fd, "b", 1, MSG_NOSIGNAL);
    char buffer[256];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 20'000) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  ClientSettings settings = boundedBy(milliseconds(20'000), milliseconds(300));
  settings.plainHttp = true;
  settings.maxBody = kLimit;
  Client client(std::move(settings));
  const std::string url = peer.origin("http");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FAILURE(client.get(url + "/"),
                 "Get \"" + url + "\": answer body larger than the limit of 1 MiB");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(10'000));
}

// A self-signed certificate for 127.0.0.1, its key, and a trust store file that holds it.
struct LoopbackIdentity {
  Key key;
  Cert cert;
  zonepoint::TempDir dir;
  std::string file() const { return (dir.path() / "trust.pem").string(); }
};

std::unique_ptr<LoopbackIdentity> loopbackIdentity() {
  auto id = std::make_unique<LoopbackIdentity>();
  id->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  id->cert.reset(X509_new());
  X509* x = id->cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L);
  X509_set_pubkey(x, id->key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509V3_CTX ctx{};
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, id->key.get(), EVP_sha256());
  const Bio out(BIO_new_file(id->file().c_str(), "w"));
  PEM_write_bio_X509(out.get(), x);
  return id;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};

// Over TLS too: once the handshake is done, an answer slower than its bound still arrives.
TEST(Transfer, TheHandshakeBoundEndsWithTheTlsHandshake) {
  const milliseconds handshake(300);
  const auto id = loopbackIdentity();
  const std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), id->cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), id->key.get()), 1);
  loopback::Server slow([&](int fd) {
    // A client that gave up has closed the connection: the answer's write must not end the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      // Past the handshake's bound several times over, and past libcurl's calls of the clock.
      std::this_thread::sleep_for(milliseconds(3'000));
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });
  ClientSettings settings = boundedBy(milliseconds(20'000), handshake);
  settings.env = {{"SSL_CERT_FILE", id->file()}, {"SSL_CERT_DIR", id->dir.path().string()}};
  Client client(std::move(settings));
  const Response answer = client.get(slow.origin("https") + "/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.view(), "ok");
}

// Once the connection is up and secured (or plain, where there is nothing to secure), the
// handshake's bound is over: an answer slower than it still arrives.
TEST(Transfer, TheHandshakeBoundEndsWithTheHandshake) {
  const milliseconds handshake(300);
  loopback::Server slow([&](int fd) {
    loopback::readRequest(fd);
    std::this_thread::sleep_for(handshake * 4);
    loopback::answerAndClose(fd,
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  ClientSettings settings = boundedBy(milliseconds(20'000), handshake);
  settings.plainHttp = true;
  Client client(std::move(settings));
  const Response answer = client.get(slow.origin("http") + "/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.view(), "ok");
}

}  // namespace
}  // namespace http
