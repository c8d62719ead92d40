/*
 * Drives Agreement through tables of scripted answers, without a client or a network. Each row
 * feeds its answers in order, a null address going to failed() and any other to answered(), much
 * as lookUpAddress does with real sources. One test checks when an address wins and when asking on
 * is pointless, the other the whole text of the closing report. Agreement only compares addresses
 * as strings, so 2001:db8::1 can stand here although checkAddress6 would refuse it.
 */
#include "address_sources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace zonepoint {
namespace {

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
    // With nothing said yet, the best count is 0 and every service is left, so this holds because
    // each row lists at least as many services as it needs.
    EXPECT_FALSE(agreement.hopeless());
    std::optional<std::string> winner;
    for (size_t i = 0; i < row.said.size(); ++i) {
      // Pins the winner to the row's last answer: if "a third settles it" were won at the second
      // answer, the third turn would stop here.
      ASSERT_FALSE(winner) << "an answer after the winner";
      if (row.said[i].address == nullptr) {
        agreement.failed(row.said[i].service, "down");
      } else {
        winner = agreement.answered(row.said[i].service, row.said[i].address);
      }
    }
    EXPECT_EQ(winner, row.winner);
    // Rows with a winner leave their hopeless value unchecked. For three of four, two differing
    // answers leave 1 + 2 = 3, still enough; a third different one leaves 1 + 1 = 2, too few.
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
    std::vector<const char*> services;
    // Services are given here by origin, as lookUpAddress passes them, while the list above holds
    // the full URLs.
    std::vector<Said> said;
    const char* want;
  };
  // In the last row report() goes by counts alone: two said of three listed, so the third is named
  // as not asked. Its name drops the credentials and the path but keeps the port.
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
        // The result can be dropped, as no row brings an address to its needed count.
        agreement.answered(said.service, said.address);
      }
    }
    std::vector<AddressSource> services;
    for (const char* url : row.services) services.push_back(http::Url::parse(url));
    EXPECT_EQ(agreement.report(row.family, services), row.want);
  }
}

}  // namespace
}  // namespace zonepoint
