#include "address_sources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "porkbun/calls.h"
#include "report.h"

namespace zonepoint {
namespace {

TEST(SplitServiceUrl, TakesOriginHostAndPath) {
  struct Row {
    const char* url;
    const char* origin;
    const char* host;
    const char* path;
    bool userInfo;
  };
  const Row rows[] = {
      {"https://api.ipify.org", "https://api.ipify.org", "api.ipify.org", "/", false},
      {"HTTPS://API.Porkbun.com/api/json/v3/ping", "https://API.Porkbun.com", "api.porkbun.com",
       "/api/json/v3/ping", false},
      {"https://a.example:8443/ip?format=text#x", "https://a.example:8443", "a.example", "/ip",
       false},
      {"https://a.example?x=/y", "https://a.example", "a.example", "/", false},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443", "[2001:db8::1]", "/", false},
      {"https://user:pw@a.example/x@y", "https://a.example", "a.example", "/x@y", true},
      {"https://u;o=1@a.example", "https://a.example", "a.example", "/", true},
      {"https://a.example\\@b.example/ip", "https://b.example", "b.example", "/ip", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto parts = splitServiceUrl(row.url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->origin, row.origin);
    EXPECT_EQ(parts->host, row.host);
    EXPECT_EQ(parts->path, row.path);
    EXPECT_EQ(parts->hasUserInfo, row.userInfo);
  }
  for (const char* url : {"http://api.ipify.org", "api.ipify.org", "https:/a.example", ""}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(splitServiceUrl(url));
  }
  // What libcurl would not send, or would send elsewhere than it reads, is refused.
  for (const char* url : {"https://", "https://u@v@a.example", "https://a.example:99999"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(splitServiceUrl(url), Failure);
  }
}

TEST(IsPorkbunPing, OnlyThePingPathOnPorkbunsHosts) {
  struct Row {
    const char* url;
    bool ping;
  };
  const Row rows[] = {
      {"https://api-ipv4.porkbun.com/api/json/v3/ping", true},
      {"https://api.porkbun.com/api/json/v3/ping", true},
      {"https://porkbun.com/api/json/v3/ping?x=1", true},
      {"https://API.PORKBUN.COM:443/api/json/v3/ping", true},
      {"https://api.porkbun.com/api/json/v3/ping/", false},
      {"https://api.porkbun.com/api/json/v3/dns/retrieve/a.com", false},
      {"https://api.porkbun.com", false},
      {"https://notporkbun.com/api/json/v3/ping", false},  // not a host below porkbun.com
      {"https://porkbun.com.evil.example/api/json/v3/ping", false},
      {"https://api.ipify.org/api/json/v3/ping", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto parts = splitServiceUrl(row.url);
    EXPECT_EQ(porkbun::isPing(parts->host, parts->path), row.ping);
  }
}

// One service's answer in a table: an address, or a failure's reason.
struct Said {
  const char* service;
  const char* address;  // null: failed
};

TEST(Agreement, AnAddressWinsWhenEnoughGaveIt) {
  struct Row {
    const char* name;
    size_t needed;
    size_t services;
    std::vector<Said> said;
    std::optional<std::string> winner;  // the answer at which it is reached; none: not reached
    bool hopeless;                      // after the last answer, when none won
  };
  const Row rows[] = {
      {"the first answer alone", 1, 2, {{"a", "1.1.1.1"}}, "1.1.1.1", false},
      {"a failure, then an answer", 1, 2, {{"a", nullptr}, {"b", "1.1.1.1"}}, "1.1.1.1", false},
      {"every one failed", 1, 2, {{"a", nullptr}, {"b", nullptr}}, std::nullopt, true},
      {"one failure, one left", 1, 2, {{"a", nullptr}}, std::nullopt, false},
      {"two agree", 2, 2, {{"a", "1.1.1.1"}, {"b", "1.1.1.1"}}, "1.1.1.1", false},
      {"two disagree", 2, 2, {{"a", "1.1.1.1"}, {"b", "2.2.2.2"}}, std::nullopt, true},
      {"a third settles it",
       2,
       3,
       {{"a", "1.1.1.1"}, {"b", "2.2.2.2"}, {"c", "2.2.2.2"}},
       "2.2.2.2",
       false},
      {"disagreeing, one left", 2, 3, {{"a", "1.1.1.1"}, {"b", "2.2.2.2"}}, std::nullopt, false},
      {"a failure leaves too few", 2, 2, {{"a", nullptr}}, std::nullopt, true},
      {"a failure, two left", 2, 3, {{"a", nullptr}}, std::nullopt, false},
      {"failures are not an address", 2, 3, {{"a", nullptr}, {"b", nullptr}}, std::nullopt, true},
      {"three of four, two differ",
       3,
       4,
       {{"a", "1.1.1.1"}, {"b", "2.2.2.2"}},
       std::nullopt,
       false},
      {"three of four, three differ",
       3,
       4,
       {{"a", "1.1.1.1"}, {"b", "2.2.2.2"}, {"c", "3.3.3.3"}},
       std::nullopt,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Agreement agreement(row.needed, row.services);
    EXPECT_FALSE(agreement.hopeless());
    std::optional<std::string> winner;
    for (size_t i = 0; i < row.said.size(); ++i) {
      ASSERT_FALSE(winner) << "an answer after the winner";
      if (row.said[i].address == nullptr) {
        agreement.failed(row.said[i].service, "down");
      } else {
        winner = agreement.answered(row.said[i].service, row.said[i].address);
      }
    }
    EXPECT_EQ(winner, row.winner);
    if (!winner) {
      EXPECT_EQ(agreement.hopeless(), row.hopeless);
    }
  }
}

TEST(Agreement, TheReportNamesEachServiceAndWhatItSaid) {
  struct Row {
    const char* name;
    Family family;
    size_t needed;
    std::vector<std::string> services;
    std::vector<Said> said;
    const char* want;
  };
  const Row rows[] = {
      {"all failed",
       Family::ipv4,
       1,
       {"https://a.example/ip", "https://b.example"},
       {{"https://a.example", nullptr}, {"https://b.example", nullptr}},
       "no address service gave an IPv4 address: https://a.example failed: down; "
       "https://b.example failed: down"},
      {"disagreeing",
       Family::ipv4,
       2,
       {"https://a.example", "https://b.example"},
       {{"https://a.example", "1.1.1.1"}, {"https://b.example", "2.2.2.2"}},
       "the address services did not agree on an IPv4 address (2 must give the same): "
       "https://a.example answered 1.1.1.1; https://b.example answered 2.2.2.2"},
      {"stopped early",
       Family::ipv6,
       2,
       {"https://a.example", "https://b.example", "https://u:pw@c.example:8443/x"},
       {{"https://a.example", nullptr}, {"https://b.example", "2001:db8::1"}},
       "the address services did not agree on an IPv6 address (2 must give the same): "
       "https://a.example failed: down; https://b.example answered 2001:db8::1; not asked, "
       "too few left to agree: https://c.example:8443"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Agreement agreement(row.needed, row.services.size());
    for (const Said& said : row.said) {
      if (said.address == nullptr) {
        agreement.failed(said.service, "down");
      } else {
        agreement.answered(said.service, said.address);
      }
    }
    EXPECT_EQ(agreement.report(row.family, row.services), row.want);
  }
}

}  // namespace
}  // namespace zonepoint
