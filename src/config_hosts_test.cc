// The entries of "domains" that keep LAN hosts' records: "hostid6", "prefix6", and the turns
// they share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "test_support.h"
#include "turns.h"

namespace zonepoint {
namespace {

std::string withEntries(const std::string& entries) {
  return R"({"secretapikey":"s","apikey":"k","domains":[)" + entries + "]}";
}

TEST(HostEntries, TakeTheirMembers) {
  struct Row {
    const char* entry;
    const char* id;  // the interface id, as an IPv6 address
    unsigned length;
    bool wantsA;
  };
  const Row rows[] = {
      // AAAA unless "types" says more: the records a host's id is for.
      {R"({"domain":"a.com","hostid6":"::1:2:3:4"})", "::1:2:3:4", 64, false},
      {R"({"domain":"a.com","hostid6":"52-54-00-12-34-56","types":["AAAA"]})",
       "::5054:ff:fe12:3456", 64, false},
      {R"({"domain":"a.com","hostid6":"::1:0:0:0:5","prefix6":48,"types":["A","AAAA"]})",
       "::1:0:0:0:5", 48, true},
      {R"({"prefix6":127.0,"domain":"a.com","hostid6":"::1"})", "::1", 127, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const Config c = parseConfig(withEntries(row.entry));
    ASSERT_EQ(c.domains.size(), 1u);
    const DomainEntry& e = c.domains[0];
    ASSERT_TRUE(e.hostId6.has_value());
    EXPECT_EQ(ipv6Text(e.hostId6->id), row.id);
    EXPECT_EQ(e.hostId6->prefixLength, row.length);
    EXPECT_EQ(e.wantsA, row.wantsA);
    EXPECT_TRUE(e.wantsAAAA);
    EXPECT_TRUE(e.keepsRecord);
  }
  EXPECT_EQ(parseConfig(withEntries(R"({"domain":"a.com","types":["AAAA"]})")).domains[0].hostId6,
            std::nullopt);
}

TEST(HostEntries, AreCheckedWhenRead) {
  struct Row {
    const char* entry;
    const char* want;
  };
  const std::string at = ".env: element 0 of \"domains\" (\"a.com\"): ";
  const std::string hostid6 =
      "; allowed: a LAN host's interface id, an IPv6 address that is zero in the prefix's bits, "
      "such as \"::1:2:3:4\", or its MAC address, such as \"52:54:00:12:34:56\" or "
      "\"52-54-00-12-34-56\"";
  const std::string prefix6 =
      "; allowed: a whole number from 48 to 127, the length of the prefix the host shares with "
      "this machine's IPv6 address (64 when left out)";
  const std::string types =
      "; allowed: \"AAAA\", and \"A\" beside it for A records at this machine's IPv4 address";
  const Row rows[] = {
      {R"({"domain":"a.com","hostid6":"::1","nmes":[]})",
       R"(unknown member "nmes"; allowed: "domain", "names", "types", "ttl", "hostid6", "prefix6")"},
      {R"({"domain":"a.com","prefix6":56})", "member \"prefix6\" is given without \"hostid6\""},
      {R"({"domain":"a.com","hostid6":"::1","types":["A"]})",
       "member \"types\" holds no \"AAAA\", the records \"hostid6\" is for"},
      // today's checks of "types" come first
      {R"({"domain":"a.com","hostid6":"::1","types":["A","A"]})",
       "member \"types\" gives \"A\" twice"},
      {R"({"domain":"a.com","hostid6":1})", "member \"hostid6\" is number, not a string"},
      {R"({"domain":"a.com","hostid6":"nas.lan"})",
       "member \"hostid6\" holds \"nas.lan\", which is neither an interface id such as "
       "\"::1:2:3:4\" nor a MAC address"},
      {R"({"domain":"a.com","hostid6":"01:00:5E:00:00:FB"})",
       "member \"hostid6\" holds \"01:00:5E:00:00:FB\", a multicast MAC address"},
      {R"({"domain":"a.com","hostid6":"::"})",
       "member \"hostid6\" holds \"::\", the zero id, the LAN's router anycast address"},
      {R"({"domain":"a.com","hostid6":"2001:db8::1"})",
       "member \"hostid6\" holds \"2001:db8::1\", which sets bits of the /64 prefix (an interface "
       "id is zero there)"},
      {R"({"domain":"a.com","hostid6":"::100:0:0:0:1","prefix6":56})",
       "member \"hostid6\" holds \"::100:0:0:0:1\", which sets bits of the /56 prefix (an "
       "interface "
       "id is zero there)"},
      {R"({"domain":"a.com","hostid6":"52:54:00:12:34:56","prefix6":80})",
       "member \"hostid6\" holds \"52:54:00:12:34:56\", whose EUI-64 id ::5054:ff:fe12:3456 sets "
       "bits of the /80 prefix"},
      {R"({"domain":"a.com","hostid6":"::1","prefix6":"64"})",
       "member \"prefix6\" is string, not a number"},
      {R"({"domain":"a.com","hostid6":"::1","prefix6":47})", "member \"prefix6\" is 47"},
      {R"({"domain":"a.com","hostid6":"::1","prefix6":128})", "member \"prefix6\" is 128"},
      {R"({"domain":"a.com","hostid6":"::1","prefix6":63.5})", "member \"prefix6\" is 63.5"},
      // the prefix first: whether the id fits depends on it
      {R"({"domain":"a.com","hostid6":"x","prefix6":0})", "member \"prefix6\" is 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const std::string want(row.want);
    const std::string allowed = want.starts_with("unknown")                         ? ""
                                : want.find("\"types\" holds") != std::string::npos ? types
                                : want.find("\"types\"") != std::string::npos
                                    ? "; allowed: a non-empty array of \"A\" and \"AAAA\""
                                : want.starts_with("member \"hostid6\"") ? hostid6
                                                                         : prefix6;
    EXPECT_FAILURE(parseConfig(withEntries(row.entry)), at + want + allowed);
  }
}

TEST(HostEntries, ShareTheTurnOfTheirDomain) {
  struct Row {
    const char* name;
    const char* entries;
    std::vector<std::vector<size_t>> want;
  };
  const Row rows[] = {
      {"without hostid6, each entry its own turn, a domain listed twice too",
       R"("a.com",{"domain":"a.com","types":["AAAA"]},"b.com","a.com")",
       {{0}, {1}, {2}, {3}}},
      {"hosts with the machine's own entry, at the first one's turn",
       R"("b.com",{"domain":"a.com","names":[""],"types":["A","AAAA"]},"c.com",)"
       R"({"domain":"A.COM","names":["nas"],"hostid6":"::1"},)"
       R"({"domain":"a.com","names":["printer"],"hostid6":"::2"},"b.com")",
       {{0}, {1, 3, 4}, {2}, {5}}},
      {"a string entry of the domain joins it",
       R"({"domain":"a.com","names":["nas"],"hostid6":"::1"},"a.com")",
       {{0, 1}}},
      {"elements that are no entry keep their own turns",
       R"({"domain":"a.com","names":["nas"],"hostid6":"::1"},7,"a.com")",
       {{0, 2}, {1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(turnsOf(parseConfig(withEntries(row.entries)).domains), row.want);
  }
}

TEST(HostEntries, KeepNamesOfTheirOwn) {
  struct Row {
    const char* entries;
    const char* want;
  };
  const std::string why =
      "; the entries of a domain that gives \"hostid6\" share one retrieve, and each keeps the "
      "records of names of its own";
  const Row rows[] = {
      {R"({"domain":"a.com","names":["nas"],"hostid6":"::1"},)"
       R"({"domain":"a.com","names":["www","NAS"],"hostid6":"::2"})",
       R"(.env: element 1 of "domains" ("a.com"): member "names" gives "NAS", whose AAAA records )"
       R"(element 0 keeps too)"},
      {R"({"domain":"a.com","types":["AAAA"]},{"domain":"a.com","names":["nas"],"hostid6":"::1"})",
       R"(.env: element 1 of "domains" ("a.com"): member "names" gives "nas", whose AAAA records )"
       R"(element 0 keeps too (it lists no "names"))"},
      {R"({"domain":"a.com","names":["nas"],"hostid6":"::1"},"x.net",)"
       R"({"domain":"A.com","names":["","www"],"types":["AAAA","A"]},{"domain":"a.com","hostid6":"::2"})",
       R"(.env: element 3 of "domains" ("a.com"): member "names" is missing, so it keeps every )"
       R"(AAAA record, those of element 0 too)"},
      // A records too: both entries would edit them from the one retrieve.
      {R"({"domain":"a.com","names":["nas"],"hostid6":"::1","types":["A","AAAA"]},"a.com")",
       R"(.env: element 1 of "domains" ("a.com"): a string keeps every A record, those of )"
       R"(element 0 too)"},
      {R"({"domain":"a.com","names":["nas"],"hostid6":"::1","types":["A","AAAA"]},)"
       R"({"domain":"a.com","names":["nas"],"types":["A"]})",
       R"(.env: element 1 of "domains" ("a.com"): member "names" gives "nas", whose A records )"
       R"(element 0 keeps too)"},
      // Names of the same domain in another family, and other domains, are their own.
      {R"({"domain":"a.com","names":["nas"],"hostid6":"::1"},"a.com",)"
       R"({"domain":"b.com","types":["AAAA"]},)"
       R"({"domain":"a.com","names":["printer"],"hostid6":"::2"},"b.com")",
       "(no failure)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entries);
    const std::string want(row.want);
    EXPECT_FAILURE(parseConfig(withEntries(row.entries)),
                   want == "(no failure)" ? want : want + why);
  }
}

}  // namespace
}  // namespace zonepoint
