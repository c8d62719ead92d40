/*
 * Checks the encoding of path segments, the addresses built from them, the edit body with its
 * masked twin, and which addresses count as Porkbun's ping. Nothing is sent: each test compares
 * what the functions return with literal text.
 */
#include "porkbun/calls.h"

#include <gtest/gtest.h>

namespace porkbun {
namespace {

TEST(PathSegment, KeepsOrdinaryValuesAndEncodesStructure) {
  struct Row {
    const char* value;
    const char* want;
  };
  // In "`{@[/:" stand the neighbours of a-z, A-Z and 0-9; of these "@" and ":" pass because they
  // are allowed by name. Encoding goes byte by byte, so the two bytes of "ü" become two escapes,
  // and a "%" is encoded again even if it came from an earlier encoding.
  const Row rows[] = {
      {"example.com", "example.com"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"106926652", "106926652"},
      {"a-b_c~d", "a-b_c~d"},
      // The ends of each range that passes, and the bytes just outside them.
      {"azAZ09$&+=:@", "azAZ09$&+=:@"},
      {"`{@[/:", "%60%7B@%5B%2F:"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"a b", "a%20b"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"b\xc3\xbc", "b%C3%BC"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(pathSegment(row.value), row.want);
  }
}

TEST(CallUrls, PlaceEachValueOnce) {
  EXPECT_EQ(retrieveUrl(kProviderBase, "example.com"),
            "https://api.porkbun.com/api/json/v3/dns/retrieve/example.com");
  EXPECT_EQ(editUrl(kProviderBase, "example.com", "106926652"),
            "https://api.porkbun.com/api/json/v3/dns/edit/example.com/106926652");
  // The dots of "../x" may stay, as the encoded slash keeps it one segment that is not "..".
  EXPECT_EQ(editUrl("https://h", "../x", "1/2"), "https://h/api/json/v3/dns/edit/..%2Fx/1%2F2");
}

TEST(EditCall, SendsBackWhatTheRecordHeld) {
  struct Row {
    const char* name;
    EditMembers members;
    const char* body;  // as sent, with the key "k" and the secret "s"
  };
  const Row rows[] = {
      {"a plain domain name",
       {},
       R"({"apikey":"k","content":"ADDR","name":"home","secretapikey":"s","ttl":"600","type":"A"})"},
      {"AAAA, its own ttl, prio and notes",
       {"AAAA", "3600", "0", "my note"},
       R"({"apikey":"k","content":"ADDR","name":"home","notes":"my note","prio":"0",)"
       R"("secretapikey":"s","ttl":"3600","type":"AAAA"})"},
      {"empty ones are sent too",
       {"A", "600", "", ""},
       R"({"apikey":"k","content":"ADDR","name":"home","notes":"","prio":"",)"
       R"("secretapikey":"s","ttl":"600","type":"A"})"},
      {"notes escaped as every value is",
       {"A", "600", std::nullopt, "<b>\"x\" & \\ \n\x01\xe2\x80\xa8\xff"},
       R"({"apikey":"k","content":"ADDR","name":"home",)"
       R"("notes":"\u003cb\u003e\"x\" \u0026 \\ \n\u0001\u2028\ufffd",)"
       R"("secretapikey":"s","ttl":"600","type":"A"})"},
      {"prio alone",
       {"A", "600", "10", std::nullopt},
       R"({"apikey":"k","content":"ADDR","name":"home","prio":"10","secretapikey":"s","ttl":"600","type":"A"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const EditCall call = editCall("example.com", "1002", "home", "ADDR", "s", "k", row.members);
    EXPECT_EQ(call.url, "https://api.porkbun.com/api/json/v3/dns/edit/example.com/1002");
    EXPECT_EQ(call.body, row.body);
    std::string shown = row.body;
    // Searched with both quotes, so that only a whole value matches and not the end of a name such
    // as "apikey". The first match is replaced, so no row may give "s" as the value of a member
    // sorted before "secretapikey".
    shown.replace(shown.find("\"k\""), 3, "\"********\"");
    shown.replace(shown.find("\"s\""), 3, "\"********\"");
    EXPECT_EQ(call.shownBody, shown);
  }
}

TEST(IsPing, OnlyThePingPathOnPorkbunsHosts) {
  struct Row {
    const char* url;
    bool ping;
  };
  // A query, an explicit port and capitals in the host make no difference, but the path must match
  // to the last byte, so a trailing slash is refused. The host is judged by its end: "porkbun.com"
  // at its start counts for nothing when another domain follows.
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
    EXPECT_EQ(isPing(http::Url::parse(row.url)), row.ping);
  }
}

}  // namespace
}  // namespace porkbun
