#include "config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "test_support.h"

namespace zonepoint {
namespace {

TEST(ParseConfig, TakesTheThreeMembers) {
  const Config c = parseConfig(
      R"({"domains":["a.com",5,null,true,[],{"domain":"b.com"}],"apikey":"k","secretapikey":"s","x":1})");
  EXPECT_EQ(c.apiSecret, "s");
  EXPECT_EQ(c.apiKey, "k");
  ASSERT_EQ(c.domains.size(), 6u);
  // A string: every A record of the domain, at the default ttl, prio and notes not sent back.
  const DomainEntry& plain = c.domains[0];
  EXPECT_EQ(plain.domain, "a.com");
  EXPECT_EQ(plain.names, std::nullopt);
  EXPECT_TRUE(plain.wantsA);
  EXPECT_FALSE(plain.wantsAAAA);
  EXPECT_EQ(plain.ttl, "600");
  EXPECT_FALSE(plain.keepsRecord);
  EXPECT_EQ(plain.refusal, std::nullopt);
  const char* kinds[] = {"number", "null", "boolean", "array"};
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(c.domains[i].refusal, ".env: element " + std::to_string(i) + " of \"domains\" is " +
                                        kinds[i - 1] + ", not a string");
  }
  EXPECT_EQ(c.domains[5].domain, "b.com");
  EXPECT_EQ(c.domains[5].refusal, std::nullopt);
}

TEST(ParseConfig, MembersAreTakenInOrder) {
  struct Row {
    const char* name;
    const char* input;
    const char* want;
  };
  const Row rows[] = {
      {"secret first", R"({"apikey":1,"domains":1})", R"(.env: member "secretapikey" is missing)"},
      {"then the key", R"({"secretapikey":"s","domains":1})",
       R"(.env: member "apikey" is missing)"},
      {"then domains", R"({"secretapikey":"s","apikey":"k","domains":"a.com"})",
       R"(.env: member "domains" is string, not an array)"},
      {"null domains", R"({"secretapikey":"s","apikey":"k","domains":null})",
       R"(.env: member "domains" is null, not an array)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf([&] { parseConfig(row.input); }), row.want);
  }
}

// The text of `entry` as .env's only element of "domains".
TEST(ParseConfig, HintsAtTheFormatWhenTheFileIsNoObject) {
  struct Row {
    const char* name;
    std::string input;
    std::string hint;  // what the line ends with after the reader's words; "": no hint
  };
  const std::string hint =
      " (.env holds one JSON object, such as {\"apikey\": \"pk1_...\", \"secretapikey\": "
      "\"sk1_...\", \"domains\": [\"example.com\"]}";
  const Row rows[] = {
      {"an object cut off", "{\"apikey\": ", ""},
      {"an object cut off, after a byte-order mark", "\xEF\xBB\xBF{\"apikey\": ", ""},
      {"KEY=value lines after a byte-order mark",
       "\xEF\xBB\xBF"
       "APIKEY=pk1_x\n",
       hint + ", not KEY=value lines)"},
      {"a first line that begins with =", "=pk1_x\n", hint + ", not KEY=value lines)"},
      {"an = only past the first line", "apikey\n=pk1_x\n", hint + ")"},
      {"an array", "[1]", hint + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = failureOf([&] { parseConfig(row.input); });
    EXPECT_TRUE(got.starts_with(".env: ")) << got;
    const size_t at = got.find(" (.env holds");
    EXPECT_EQ(at == std::string::npos ? "" : got.substr(at), row.hint) << got;
  }
}

std::string withEntry(const std::string& entry) {
  return R"({"secretapikey":"s","apikey":"k","domains":[)" + entry + "]}";
}

TEST(ParseConfig, ObjectEntriesTakeTheirMembers) {
  struct Row {
    const char* name;
    const char* entry;
    std::optional<std::vector<std::string>> names;
    bool wantsA, wantsAAAA;
    std::optional<std::string> ttl;
  };
  using Names = std::vector<std::string>;
  const Row rows[] = {
      {"only the domain", R"({"domain":"a.com"})", std::nullopt, true, false, "600"},
      {"every member",
       R"({"domain":"a.com","names":["","home","*","a.b"],"types":["AAAA","A"],"ttl":"keep"})",
       Names{"", "home", "*", "a.b"}, true, true, std::nullopt},
      {"AAAA alone", R"({"domain":"a.com","types":["AAAA"],"ttl":3600})", std::nullopt, false, true,
       "3600"},
      {"a whole ttl written with a fraction", R"({"domain":"a.com","ttl":600.0})", std::nullopt,
       true, false, "600"},
      {"the longest ttl", R"({"domain":"a.com","ttl":2147483647})", std::nullopt, true, false,
       "2147483647"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Config c = parseConfig(withEntry(row.entry));
    ASSERT_EQ(c.domains.size(), 1u);
    const DomainEntry& e = c.domains[0];
    EXPECT_EQ(e.refusal, std::nullopt);
    EXPECT_TRUE(e.keepsRecord);
    EXPECT_EQ(e.domain, "a.com");
    EXPECT_EQ(e.names, row.names);
    EXPECT_EQ(e.wantsA, row.wantsA);
    EXPECT_EQ(e.wantsAAAA, row.wantsAAAA);
    EXPECT_EQ(e.ttl, row.ttl);
  }
}

TEST(ParseConfig, ObjectEntriesAreCheckedWhenRead) {
  struct Row {
    const char* name;
    const char* entry;
    const char* want;
  };
  const std::string names =
      "; allowed: an array of names below the domain: \"\" for the apex, \"*\" for the "
      "wildcard, \"home\", \"a.b\"";
  const std::string types = "; allowed: a non-empty array of \"A\" and \"AAAA\"";
  const std::string ttl =
      "; allowed: a whole number of seconds from 600 (Porkbun's minimum) to 2147483647, or "
      "\"keep\"";
  const std::string domain =
      "; allowed: a string, the domain as Porkbun lists it, such as \"example.com\"";
  const Row rows[] = {
      {"unknown member", R"({"domain":"a.com","nmes":[]})",
       R"(unknown member "nmes"; allowed: "domain", "names", "types", "ttl")"},
      {"no domain", R"({"names":[]})", "member \"domain\" is missing"},
      {"domain of another kind", R"({"domain":7})", "member \"domain\" is number, not a string"},
      {"names of another kind", R"({"domain":"a.com","names":"home"})",
       "member \"names\" is string, not an array"},
      {"a name of another kind", R"({"domain":"a.com","names":["home",1]})",
       "member \"names\": element 1 is number, not a string"},
      {"no names", R"({"domain":"a.com","names":[]})", "member \"names\" is empty"},
      {"a name twice", R"({"domain":"a.com","names":["home","*","HOME"]})",
       "member \"names\" gives \"home\" twice"},
      {"a name twice, not the first listed", R"({"domain":"a.com","names":["www","home","HOME"]})",
       "member \"names\" gives \"home\" twice"},
      {"the apex twice", R"({"domain":"a.com","names":["",""]})",
       "member \"names\" gives \"\" twice"},
      {"an empty label", R"({"domain":"a.com","names":["a..b"]})",
       "member \"names\" holds \"a..b\", which has an empty label"},
      {"a leading dot", R"({"domain":"a.com","names":[".a"]})",
       "member \"names\" holds \".a\", which has an empty label"},
      {"a trailing dot", R"({"domain":"a.com","names":["a."]})",
       "member \"names\" holds \"a.\", which has an empty label"},
      {"types of another kind", R"({"domain":"a.com","types":"A"})",
       "member \"types\" is string, not an array"},
      {"no types", R"({"domain":"a.com","types":[]})", "member \"types\" is empty"},
      {"a type of another kind", R"({"domain":"a.com","types":[null]})",
       "member \"types\": element 0 is null, not a string"},
      {"an unknown type", R"({"domain":"a.com","types":["A","CNAME"]})",
       "member \"types\" holds \"CNAME\", which is not a type kept here"},
      {"a type in lower case", R"({"domain":"a.com","types":["aaaa"]})",
       "member \"types\" holds \"aaaa\", which is not a type kept here"},
      {"a type twice", R"({"domain":"a.com","types":["A","AAAA","A"]})",
       "member \"types\" gives \"A\" twice"},
      {"ttl of another kind", R"({"domain":"a.com","ttl":[600]})",
       "member \"ttl\" is array, not a number or \"keep\""},
      {"ttl a string", R"({"domain":"a.com","ttl":"3600"})",
       "member \"ttl\" is \"3600\", not \"keep\""},
      {"ttl below the minimum", R"({"domain":"a.com","ttl":599})", "member \"ttl\" is 599"},
      {"ttl not whole", R"({"domain":"a.com","ttl":600.5})", "member \"ttl\" is 600.5"},
      {"ttl past the largest", R"({"domain":"a.com","ttl":2147483648})",
       "member \"ttl\" is 2147483648"},
      {"ttl negative", R"({"domain":"a.com","ttl":-600})", "member \"ttl\" is -600"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = failureOf([&] { parseConfig(withEntry(row.entry)); });
    const std::string want(row.want);
    const std::string allowed = want.starts_with("unknown")                   ? ""
                                : want.find("\"names\"") != std::string::npos ? names
                                : want.find("\"types\"") != std::string::npos ? types
                                : want.find("\"ttl\"") != std::string::npos   ? ttl
                                                                              : domain;
    const bool named = std::string_view(row.entry).find("\"domain\":\"") != std::string::npos;
    EXPECT_EQ(got, std::string(".env: element 0 of \"domains\"") + (named ? " (\"a.com\")" : "") +
                       ": " + want + allowed);
  }
}

TEST(ParseConfig, EveryObjectIsCheckedBeforeAnyElementIsUsed) {
  // An object is checked when .env is read, wherever it stands; other elements at their turn.
  EXPECT_EQ(failureOf([&] { parseConfig(withEntry(R"(5,"a.com",{"domain":"b.com","ttl":1})")); }),
            ".env: element 2 of \"domains\" (\"b.com\"): member \"ttl\" is 1; allowed: a whole "
            "number of seconds from 600 (Porkbun's minimum) to 2147483647, or \"keep\"");
}

// .env with one string domain (an A lookup) and `members` besides.
std::string withSources(const std::string& members, const char* domains = R"("a.com")") {
  return R"({"secretapikey":"s","apikey":"k","domains":[)" + std::string(domains) + "]," + members +
         "}";
}

TEST(ParseAddressSources, TakesTheListsAndAgree) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> address, address6;
    size_t agree;
  };
  using Urls = std::vector<std::string>;
  const Row rows[] = {
      {"none: the built-in services, one answer", withEntry(R"("a.com")"), {}, {}, 1},
      {"a list, agree left out",
       withSources(
           R"("address":["https://a.example","https://api-ipv4.porkbun.com/api/json/v3/ping"])"),
       Urls{"https://a.example", "https://api-ipv4.porkbun.com/api/json/v3/ping"},
       {},
       1},
      {"agree the list's length",
       withSources(R"("address":["https://a.example","https://b.example/ip?x"],"agree":2.0)"),
       Urls{"https://a.example", "https://b.example/ip?x"},
       {},
       2},
      {"one host on two ports is two services",
       withSources(R"("address":["https://a.example","https://a.example:8443"],"agree":2)"),
       Urls{"https://a.example", "https://a.example:8443"},
       {},
       2},
      {"agree 1 with no list", withSources(R"("agree":1)"), {}, {}, 1},
      {"IPv6 alone: the IPv4 list does not bound agree",
       withSources(R"("address6":["https://a.example","https://b.example"],"agree":2)",
                   R"({"domain":"a.com","types":["AAAA"]})"),
       {},
       Urls{"https://a.example", "https://b.example"},
       2},
      {"a list the run does not ask is still read",
       withSources(R"("address6":["https://a.example"])"),
       {},
       Urls{"https://a.example"},
       1},
      {"the router alone", withSources(R"("address":["router"])"), Urls{"router over UPnP"}, {}, 1},
      {"the router between services",
       withSources(R"("address":["https://a.example","router","https://b.example"])"),
       Urls{"https://a.example", "router over UPnP", "https://b.example"},
       {},
       1},
      {"the router last, counted in agree",
       withSources(R"("address":["https://a.example","router"],"agree":2)"),
       Urls{"https://a.example", "router over UPnP"},
       {},
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Config c = parseConfig(row.input);
    // A service as given; the router by its name.
    const auto given = [](const std::vector<AddressSource>& sources) {
      std::vector<std::string> texts;
      for (const AddressSource& source : sources) {
        const auto* url = std::get_if<http::Url>(&source);
        texts.push_back(url != nullptr ? url->given() : sourceName(source));
      }
      return texts;
    };
    EXPECT_EQ(given(c.address), row.address);
    EXPECT_EQ(given(c.address6), row.address6);
    EXPECT_EQ(c.agree, row.agree);
  }
}

TEST(ParseAddressSources, RefusesWhatIsNotAListOfServices) {
  struct Row {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::string list =
      "; allowed: a non-empty array of https:// URLs of IPv4 address services, asked in order, "
      "such as [\"https://api.ipify.org\", \"https://api-ipv4.porkbun.com/api/json/v3/ping\"]";
  const std::string list6 =
      "; allowed: a non-empty array of https:// URLs of IPv6 address services, asked in order, "
      "such as [\"https://api6.ipify.org\", \"https://api.porkbun.com/api/json/v3/ping\"]";
  const std::string agree =
      "; allowed: a whole number from 1 to the number of services listed in \"address\" (and "
      "in \"address6\", when the run asks for an IPv6 address)";
  const char* aaaa = R"({"domain":"a.com","types":["A","AAAA"]})";
  const Row rows[] = {
      {"not an array", withSources(R"("address":"https://a.example")"),
       ".env: member \"address\" is string, not an array" + list},
      {"empty", withSources(R"("address":[])"), ".env: member \"address\" is empty" + list},
      {"an element of another kind", withSources(R"("address":["https://a.example",7])"),
       ".env: member \"address\": element 1 is number, not a string" + list},
      {"plain http", withSources(R"("address":["http://a.example"])"),
       ".env: member \"address\" holds \"http://a.example\", which is not an https:// URL" + list},
      {"no scheme", withSources(R"("address":["a.example"])"),
       ".env: member \"address\" holds \"a.example\", which is not an https:// URL" + list},
      {"no scheme, with a password", withSources(R"("address":["user:PW1@a.example"])"),
       ".env: member \"address\" holds \"***@a.example\", which is not an https:// URL" + list},
      {"user information",
       withSources(R"("address":["https://a.example","https://user:PW1@b.example/ip"])"),
       ".env: member \"address\" holds \"https://b.example\", a URL with user "
       "information, which would be sent and shown; give the URL without it" +
           list},
      {"no host", withSources(R"("address":["https://"])"),
       ".env: member \"address\" holds \"https://\", which is not a URL (No host part in the "
       "URL)" +
           list},
      {"a bad host", withSources(R"("address":["https://a_b!.example/ip"])"),
       ".env: member \"address\" holds \"https://a_b!.example\", which is not a URL (Bad "
       "hostname)" +
           list},
      {"a space", withSources(R"("address":["https://a.example/ ip"])"),
       ".env: member \"address\" holds \"https://a.example\", which holds a space or a "
       "control character" +
           list},
      // Text libcurl cannot read is named by its scheme, when it has one, and its host.
      {"a one-letter scheme, user information and a space",
       withSources(R"("address":["a://u:PW1@h x/ip"])"),
       ".env: member \"address\" holds \"a://***@h\", which holds a space or a control character" +
           list},
      {"a scheme of the letters' last", withSources(R"("address":["z://h x"])"),
       ".env: member \"address\" holds \"z://h\", which holds a space or a control character" +
           list},
      {"a scheme in capitals", withSources(R"("address":["A://h x"])"),
       ".env: member \"address\" holds \"A://h\", which holds a space or a control character" +
           list},
      {"a scheme of the capitals' last", withSources(R"("address":["Z://h x"])"),
       ".env: member \"address\" holds \"Z://h\", which holds a space or a control character" +
           list},
      {"a scheme of a digit", withSources(R"("address":["0://h x"])"),
       ".env: member \"address\" holds \"0://h\", which holds a space or a control character" +
           list},
      {"a scheme of the digits' last", withSources(R"("address":["9://h x"])"),
       ".env: member \"address\" holds \"9://h\", which holds a space or a control character" +
           list},
      {"a scheme of the signs a scheme may hold", withSources(R"("address":["+-.://h x"])"),
       ".env: member \"address\" holds \"+-.://h\", which holds a space or a control character" +
           list},
      {"no scheme: a sign no scheme holds", withSources(R"("address":["[://h x"])"),
       ".env: member \"address\" holds \"[:\", which holds a space or a control character" + list},
      {"a host twice", withSources(R"("address":["https://a.example/ip","https://A.example"])"),
       ".env: member \"address\" names https://A.example twice: each service counts once" + list},
      // One service is one vote however it is spelt: DNS ignores case and one trailing dot, and
      // https is port 443 whether named or not.
      {"a host twice, once with a trailing dot",
       withSources(R"("address":["https://a.example","https://a.example."])"),
       ".env: member \"address\" names https://a.example. twice: each service counts once" + list},
      {"a host twice, a dot and a case apart",
       withSources(R"("address":["https://A.Example.","https://b.example","https://a.example/x"])"),
       ".env: member \"address\" names https://a.example twice: each service counts once" + list},
      {"a host twice, once with its default port",
       withSources(R"("address":["https://a.example","https://a.example:443/other"])"),
       ".env: member \"address\" names https://a.example:443 twice: each service counts once" +
           list},
      {"a host twice, the port named both times",
       withSources(R"("address6":["https://a.example.:8443/ip","https://A.EXAMPLE:8443"])"),
       ".env: member \"address6\" names https://A.EXAMPLE:8443 twice: each service counts once" +
           list6},
      {"address6 checked alike", withSources(R"("address6":["http://a.example"])"),
       ".env: member \"address6\" holds \"http://a.example\", which is not an https:// URL" +
           list6},
      {"agree of another kind", withSources(R"("address":["https://a.example"],"agree":"1")"),
       ".env: member \"agree\" is string, not a number" + agree},
      {"agree 0", withSources(R"("address":["https://a.example"],"agree":0)"),
       ".env: member \"agree\" is 0" + agree},
      {"agree not whole", withSources(R"("address":["https://a.example"],"agree":1.5)"),
       ".env: member \"agree\" is 1.5" + agree},
      {"agree past the list",
       withSources(R"("address":["https://a.example","https://b.example"],"agree":3)"),
       ".env: member \"agree\" is 3, but \"address\" lists 2 services" + agree},
      {"agree at the largest number read, past the list",
       withSources(R"("address":["https://a.example"],"agree":262144)"),
       ".env: member \"agree\" is 262144, but \"address\" lists 1 service" + agree},
      {"agree past the built-in service", withSources(R"("agree":2)"),
       ".env: member \"agree\" is 2, but \"address\" is left out, so only "
       "https://api.ipify.org is asked" +
           agree},
      {"agree past the IPv6 list",
       withSources(
           R"("address":["https://a.example","https://b.example"],"address6":["https://c.example"],"agree":2)",
           aaaa),
       ".env: member \"agree\" is 2, but \"address6\" lists 1 service" + agree},
      {"agree past the built-in IPv6 service",
       withSources(R"("address":["https://a.example","https://b.example"],"agree":2)", aaaa),
       ".env: member \"agree\" is 2, but \"address6\" is left out, so only "
       "https://api6.ipify.org is asked" +
           agree},
      {"the router twice", withSources(R"("address":["router","https://a.example","router"])"),
       ".env: member \"address\" names router twice: each service counts once" + list},
      {"agree past the router and the services",
       withSources(R"("address":["router","https://a.example"],"agree":3)"),
       ".env: member \"agree\" is 3, but \"address\" lists 2 services" + agree},
      // The router's WAN side is IPv4: UPnP IGD gives no IPv6 address.
      {"the router in address6", withSources(R"("address6":["router"])"),
       ".env: member \"address6\" holds \"router\", which is not an https:// URL" + list6},
      {"the router spelt otherwise", withSources(R"("address":["Router"])"),
       ".env: member \"address\" holds \"Router\", which is not an https:// URL" + list},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf([&] { parseConfig(row.input); }), row.want);
  }
}

TEST(ParseAddressSources, TakesInterfacesBesideServices) {
  const Config c = parseConfig(withSources(
      R"("address":["iface:eth0","https://a.example"],"address6":["iface:wlan0"],"agree":2)"));
  ASSERT_EQ(c.address.size(), 2);
  ASSERT_EQ(c.address6.size(), 1);
  EXPECT_EQ(sourceName(c.address.at(0)), "interface eth0");
  EXPECT_EQ(sourceName(c.address.at(1)), "https://a.example");
  EXPECT_EQ(sourceName(c.address6.at(0)), "interface wlan0");
  EXPECT_EQ(c.agree, 2);

  const std::string allows =
      "; allowed: \"iface:\" and the name of one of this machine's interfaces, of 1 to 15 bytes "
      "and without \"/\", \":\", spaces or control characters, such as \"iface:eth0\"";
  struct Row {
    const char* name;
    const char* address;
    std::string want;
  };
  const Row rows[] = {
      {"no name", R"(["iface:"])",
       ".env: member \"address\" holds \"iface:\", which names no interface"},
      {"a name of 16 bytes", R"(["iface:abcdefghijklmnop"])",
       ".env: member \"address\" holds \"iface:abcdefghijklmnop\", which names no interface"},
      {"a slash", R"(["iface:a/b"])",
       ".env: member \"address\" holds \"iface:a/b\", which names no interface"},
      {"an alias's colon", R"(["iface:eth0:1"])",
       ".env: member \"address\" holds \"iface:eth0:1\", which names no interface"},
      {"a space", R"(["iface:a b"])",
       ".env: member \"address\" holds \"iface:a b\", which names no interface"},
      {"a dot", R"(["iface:."])",
       ".env: member \"address\" holds \"iface:.\", which names no interface"},
      {"two dots", R"(["iface:.."])",
       ".env: member \"address\" holds \"iface:..\", which names no interface"},
      {"twice", R"(["iface:eth0","https://a.example","iface:eth0"])",
       ".env: member \"address\" names interface eth0 twice: each source counts once"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string input = withSources(std::string(R"("address":)") + row.address);
    EXPECT_EQ(failureOf([&] { parseConfig(input); }), row.want + allows);
  }
  // An interface is one source among those "agree" counts.
  EXPECT_EQ(failureOf([&] { parseConfig(withSources(R"("address":["iface:eth0"],"agree":2)")); }),
            ".env: member \"agree\" is 2, but \"address\" lists 1 service; allowed: a whole "
            "number from 1 to the number of services listed in \"address\" (and in "
            "\"address6\", when the run asks for an IPv6 address)");
  // A name of 15 bytes is the longest the kernel gives.
  EXPECT_EQ(
      sourceName(parseConfig(withSources(R"("address":["iface:abcdefghijklmno"])")).address.at(0)),
      "interface abcdefghijklmno");
}

TEST(ParseConfig, WhichFamiliesAreWanted) {
  struct Row {
    const char* domains;
    bool wantsA, wantsAAAA;
  };
  const Row rows[] = {
      {"", true, false},  // the address is still learned and printed
      {R"("a.com")", true, false},
      {"5", true, false},
      {R"({"domain":"a.com"})", true, false},
      {R"({"domain":"a.com","types":["AAAA"]})", false, true},
      {R"({"domain":"a.com","types":["AAAA"]},{"domain":"b.com","types":["AAAA"]})", false, true},
      {R"({"domain":"a.com","types":["AAAA"]},"b.com")", true, true},
      {R"({"domain":"a.com","types":["AAAA","A"]})", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.domains);
    const Config c = parseConfig(withEntry(row.domains));
    EXPECT_EQ(c.wantsA(), row.wantsA);
    EXPECT_EQ(c.wantsAAAA(), row.wantsAAAA);
  }
}

}  // namespace
}  // namespace zonepoint
