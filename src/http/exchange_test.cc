#include "http/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/fake_clock_test.h"
#include "http/loopback_test.h"
#include "test_support.h"

namespace http {
namespace {

using std::chrono::seconds;

// A wait the run would not outlast is never begun: the call ends at once, saying why, and
// nothing is sent again.
TEST(Exchange, AWaitPastTheRunsBoundIsNotBegun) {
  loopback::Server limited([](int fd) {
    loopback::readRequest(fd);
    loopback::answerAndClose(fd,
                             "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
  });
  FakeClock clock;
  ClientSettings settings;
  settings.userAgent = "zonepoint-test";
  settings.plainHttp = true;
  settings.runBound = std::chrono::milliseconds(30'000);
  settings.clock = &clock;
  Client client(std::move(settings));
  const std::string url = limited.origin("http");
  EXPECT_FAILURE(
      client.post(url + "/call", "application/json", "{}", Resend{true, "2 a second"}),
      "Post \"" + url + "\": answered 429; a wait of 60 s would pass the run's 30 s bound");
  EXPECT_TRUE(client.runEnded());
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{});
  EXPECT_EQ(limited.accepted(), 1);
}

}  // namespace
}  // namespace http
