#include "http/transfer.h"

#include <gtest/gtest.h>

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
