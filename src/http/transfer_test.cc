#include "http/transfer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/exchange.h"
#include "http/loopback_test.h"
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
  std::chrono::steady_clock::time_point connected;
  std::thread peer([&] {
    // After the client's first SYNs: room for it, which the kernel fills at its next one.
    std::this_thread::sleep_for(milliseconds(1'500));
    const Socket first(::accept4(full.fd(), nullptr, nullptr, SOCK_CLOEXEC));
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
        const ssize_t wrote =
            ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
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
