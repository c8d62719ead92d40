#include "http/exchange.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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

// The client's own lines name the defaults the troubleshooting guide gives.
TEST(Exchange, DefaultBounds) {
  const ClientSettings settings;
  EXPECT_EQ(settings.connectTimeout, std::chrono::milliseconds(30'000));
  EXPECT_EQ(settings.handshakeTimeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(settings.exchangeTimeout, std::chrono::milliseconds(60'000));
}

ClientSettings plainSettings(FakeClock& clock) {
  ClientSettings settings;
  settings.userAgent = "zonepoint-test";
  settings.plainHttp = true;
  settings.clock = &clock;
  return settings;
}

// Answers each connection with the next of `answers`, the last one again once they run out;
// what each request said is kept.
struct Scripted {
  explicit Scripted(std::vector<std::string> answers)
      : server([this, answers = std::move(answers)](int fd) {
          const size_t at = requests.size();
          requests.push_back(loopback::readRequest(fd));
          loopback::answerAndClose(fd, answers[std::min(at, answers.size() - 1)]);
        }) {}
  std::vector<std::string> requests;  // written by the server's thread, read after the call
  loopback::Server server;
};

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// The address family a call may use binds it when connecting directly: a server on 127.0.0.1
// is out of reach of a call for IPv6 addresses only.
TEST(Exchange, ReachChoosesTheAddressFamily) {
  struct Row {
    const char* name;
    Reach reach;
    bool reached;
  };
  const Row rows[] = {
      {"any", Reach::any, true},
      {"IPv4 only", Reach::ipv4Only, true},
      {"IPv6 only", Reach::ipv6Only, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted server({kOk});
    FakeClock clock;
    Client client(plainSettings(clock));
    const std::string url = server.server.origin("http");
    const std::string failure =
        zonepoint::failureOf([&] { EXPECT_EQ(client.get(url + "/ip", row.reach).status, 200); });
    EXPECT_EQ(failure == "(no failure)", row.reached) << failure;
    if (!row.reached) {
      EXPECT_TRUE(failure.starts_with("Get \"" + url + "\": ")) << failure;
    }
    EXPECT_EQ(server.server.accepted(), row.reached ? 1 : 0);
  }
}

// Plain http only for a client set up for it; the path is sent as given, and a GET says no
// content type.
TEST(Exchange, PlainHttpOnlyWhenAllowed) {
  Scripted server({kOk});
  FakeClock clock;
  const std::string url = server.server.origin("http");
  {
    ClientSettings settings = plainSettings(clock);
    settings.plainHttp = false;
    Client client(std::move(settings));
    const std::string failure = zonepoint::failureOf([&] { client.get(url + "/ping"); });
    EXPECT_TRUE(failure.starts_with("Get \"" + url + "\": ")) << failure;
    EXPECT_EQ(server.server.accepted(), 0);
  }
  Client client(plainSettings(clock));
  EXPECT_EQ(client.get(url + "/a/../ping").status, 200);
  ASSERT_EQ(server.requests.size(), 1U);
  EXPECT_TRUE(server.requests[0].starts_with("GET /a/../ping HTTP/1.1\r\n")) << server.requests[0];
  EXPECT_EQ(server.requests[0].find("Content-Type"), std::string::npos) << server.requests[0];
}

// A plain-http client follows a redirect from http to http; one that cannot be read ends the call.
TEST(Exchange, RedirectsOfAPlainHttpClient) {
  Scripted server(
      {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       kOk});
  FakeClock clock;
  Client client(plainSettings(clock));
  const std::string url = server.server.origin("http");
  EXPECT_EQ(client.get(url + "/first").status, 200);
  ASSERT_EQ(server.requests.size(), 2U);
  EXPECT_TRUE(server.requests[1].starts_with("GET /next HTTP/1.1\r\n")) << server.requests[1];

  Scripted bad(
      {"HTTP/1.1 302 Found\r\nLocation: https://a.example:99999/\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"});
  const std::string badUrl = bad.server.origin("http");
  EXPECT_FAILURE(client.get(badUrl + "/first"),
                 "Get \"" + badUrl + "\": failed to parse Location header");
}

// libcurl ends some of its texts with a space: the cause a call names ends with its last word.
TEST(Exchange, ACauseEndsWithItsLastWord) {
  // It reads the TLS hello and closes: libcurl's text for that ends with a space.
  loopback::Server closing([](int fd) {
    char hello[16384];
    for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 200) > 0;) {
      if (::read(fd, hello, sizeof hello) <= 0) break;
    }
  });
  FakeClock clock;
  Client client(plainSettings(clock));
  const std::string url = closing.origin("https");
  const std::string failure = zonepoint::failureOf([&] { client.get(url + "/ip"); });
  EXPECT_TRUE(failure.starts_with("Get \"" + url + "\": ")) << failure;
  EXPECT_NE(failure.back(), ' ') << failure;
}

// Whether the run's bound ended a call: only when it did, whatever bound the attempt had.
TEST(Exchange, TheRunsBoundEndsCalls) {
  FakeClock clock;
  ClientSettings settings = plainSettings(clock);
  settings.runBound = std::chrono::milliseconds(30'000);  // shorter than an attempt's 60 s
  Client client(std::move(settings));
  Scripted server({kOk});
  const std::string url = server.server.origin("http");
  EXPECT_EQ(client.get(url + "/ip").status, 200);
  EXPECT_FALSE(client.runEnded());
  // Once the run's time has passed, nothing is sent.
  clock.pass(seconds(31));
  EXPECT_FAILURE(client.get(url + "/ip"),
                 "Get \"" + url + "\": no answer within the run's 30 s bound");
  EXPECT_TRUE(client.runEnded());
  EXPECT_EQ(server.server.accepted(), 1);
}

// A call that gets no answer names the bound that ended it; the run's, when that came first.
TEST(Exchange, NoAnswerNamesTheBoundThatEndedIt) {
  struct Row {
    const char* name;
    long runMs, exchangeMs;
    const char* cause;
    bool runEnded;
  };
  const Row rows[] = {
      {"the attempt's", 30'000, 1'000, "no answer within 1 s", false},
      {"the run's", 1'000, 60'000, "no answer within the run's 1 s bound", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    loopback::Server silent([](int fd) {
      loopback::readRequest(fd);
      char byte = 0;
      while (::read(fd, &byte, 1) > 0) {
      }
    });
    FakeClock clock;
    ClientSettings settings = plainSettings(clock);
    settings.runBound = std::chrono::milliseconds(row.runMs);
    settings.exchangeTimeout = std::chrono::milliseconds(row.exchangeMs);
    Client client(std::move(settings));
    const std::string url = silent.origin("http");
    EXPECT_FAILURE(client.get(url + "/ip"), "Get \"" + url + "\": " + row.cause);
    EXPECT_EQ(client.runEnded(), row.runEnded);
  }
}

// A resend starts the call over, paced a second after its last start; its redirects are not
// paced again.
TEST(Exchange, AResendIsPacedAndItsRedirectsAreNot) {
  Scripted server(
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       kOk});
  FakeClock clock;
  Client client(plainSettings(clock));
  const std::string url = server.server.origin("http");
  const Response response =
      client.post(url + "/call", "application/json", "{}", Resend{true, "2 a second"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.resends, 1);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{seconds(0), seconds(1)}));
  EXPECT_EQ(server.server.accepted(), 3);
}

// The pause before a resend is not begun when the run would not outlast it.
TEST(Exchange, APauseThePacePastTheRunsBoundIsNotBegun) {
  Scripted server(
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"});
  FakeClock clock;
  ClientSettings settings = plainSettings(clock);
  settings.runBound = std::chrono::milliseconds(30'000);
  Client client(std::move(settings));
  clock.pass(std::chrono::milliseconds(29'500));
  const std::string url = server.server.origin("http");
  EXPECT_FAILURE(client.post(url + "/call", "application/json", "{}", Resend{true, "2 a second"}),
                 "Post \"" + url + "\": no answer within the run's 30 s bound");
  EXPECT_TRUE(client.runEnded());
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>{seconds(0)});
  EXPECT_EQ(server.server.accepted(), 1);
}

}  // namespace
}  // namespace http
