#include "http/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "report.h"
#include "test_support.h"

namespace http {
namespace {

TEST(Url, TakesItsParts) {
  struct Row {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::string> port;
    const char* path;
    bool query;
    bool userOrPassword;
    bool userInfo;
    const char* origin;
    const char* written;  // null: libcurl's versions write it differently
  };
  const Row rows[] = {
      {"https://api.ipify.org", "https", "api.ipify.org", std::nullopt, "/", false, false, false,
       "https://api.ipify.org", "https://api.ipify.org/"},
      // The scheme in lower case, the host as given.
      {"HTTPS://API.Example.net/v1/ip", "https", "API.Example.net", std::nullopt, "/v1/ip", false,
       false, false, "https://API.Example.net", "https://API.Example.net/v1/ip"},
      {"https://a.example:8443/ip?format=text#x", "https", "a.example", "8443", "/ip", true, false,
       false, "https://a.example:8443", "https://a.example:8443/ip?format=text#x"},
      {"https://a.example?x=/y", "https", "a.example", std::nullopt, "/", true, false, false,
       "https://a.example", "https://a.example/?x=/y"},
      // A port named is kept, even the scheme's own.
      {"https://[2001:db8::1]:443/", "https", "[2001:db8::1]", "443", "/", false, false, false,
       "https://[2001:db8::1]:443", "https://[2001:db8::1]:443/"},
      {"http://hc.example/a/../b/./c", "http", "hc.example", std::nullopt, "/b/c", false, false,
       false, "http://hc.example", "http://hc.example/b/c"},
      // User information is never part of the origin.
      {"https://user:pw@a.example/x@y", "https", "a.example", std::nullopt, "/x@y", false, true,
       true, "https://a.example", "https://user:pw@a.example/x@y"},
      {"https://u;o=1@a.example", "https", "a.example", std::nullopt, "/", false, true, true,
       "https://a.example", "https://u;o=1@a.example/"},
      {"https://:pw@a.example", "https", "a.example", std::nullopt, "/", false, true, true,
       "https://a.example", "https://:pw@a.example/"},
      // What libcurl takes for the host is the host, whatever it looks like to a reader.
      {"https://a.example\\@b.example/ip", "https", "b.example", std::nullopt, "/ip", false, true,
       true, "https://b.example", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const Url url = Url::parse(row.text);
    EXPECT_EQ(url.given(), row.text);
    EXPECT_EQ(url.scheme(), row.scheme);
    EXPECT_EQ(url.host(), row.host);
    EXPECT_EQ(url.port(), row.port);
    EXPECT_EQ(url.path(), row.path);
    EXPECT_EQ(url.hasQuery(), row.query);
    EXPECT_EQ(url.hasUserOrPassword(), row.userOrPassword);
    EXPECT_EQ(url.hasUserInfo(), row.userInfo);
    EXPECT_EQ(url.origin(), row.origin);
    const std::string written = url.written();
    if (row.written != nullptr) {
      EXPECT_EQ(written, row.written);
    }
    // A copy is the same URL, and stays so when the first goes.
    std::optional<Url> first = url;
    const Url copy = *first;
    Url assigned = Url::parse("https://other.example");
    assigned = *first;
    first.reset();
    const Url* const copies[] = {&copy, &assigned};
    for (const Url* same : copies) {
      EXPECT_EQ(same->written(), written);
      EXPECT_EQ(same->given(), row.text);
    }
  }
}

TEST(Url, ShowsNoUserInformation) {
  struct Row {
    const char* text;
    const char* shown;
  };
  const Row rows[] = {
      {"https://a.example/ip", "https://a.example/ip"},
      {"https://user:pw@a.example/x@y", "https://***@a.example/x@y"},
      {"https://u;o=1@a.example", "https://***@a.example"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Url::parse(row.text).shown(), row.shown);
    EXPECT_EQ(shownUrl(row.text), row.shown);
  }
  // Also a text that does not parse, by the rule for text from outside.
  EXPECT_EQ(shownUrl("https://u:p@a b\x01/"), "https://***@a b\\x01/");
}

TEST(Url, RefusesWhatLibcurlWouldNotSend) {
  struct Row {
    const char* text;
    const char* reason;  // libcurl's; null where its versions word it differently
  };
  const Row rows[] = {
      {"https://", "No host part in the URL"},
      {"https://a_b!.example/ip", "Bad hostname"},
      {"https://u@v@a.example", "Bad hostname"},
      {"https://a.example:99999", curl_url_strerror(CURLUE_BAD_PORT_NUMBER)},
      {"a.example", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string reason = zonepoint::failureOf([&] { Url::parse(row.text); });
    if (row.reason != nullptr) {
      EXPECT_EQ(reason, row.reason);
    } else {
      EXPECT_NE(reason, "(no failure)");
    }
    EXPECT_FALSE(Url::tryParse(row.text));
  }
}

TEST(Url, ResolvesARedirect) {
  struct Row {
    const char* base;
    const char* location;
    std::optional<std::string> want;  // none: the location does not parse
    const char* scheme;
  };
  const Row rows[] = {
      {"https://a.example/x/y?q", "z", "https://a.example/x/z", "https"},
      {"https://a.example/x/y", "/z?k=v", "https://a.example/z?k=v", "https"},
      {"https://a.example/x", "//b.example/p", "https://b.example/p", "https"},
      {"https://a.example/x", "https://c.example:8443", "https://c.example:8443/", "https"},
      {"https://a.example/x", "http://c.example/", "http://c.example/", "http"},
      // Another scheme is read, so that the redirect can be refused by name.
      {"https://a.example/x", "zz://c.example/f", "zz://c.example/f", "zz"},
      {"https://a.example/x", "../../../up", "https://a.example/up", "https"},
      {"https://a.example/x", "https://", std::nullopt, ""},
      {"https://a.example/x", "https://a.example:99999/", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " + " + row.location);
    const Url base = Url::parse(row.base);
    const auto next = base.resolve(row.location);
    ASSERT_EQ(next.has_value(), row.want.has_value());
    EXPECT_EQ(base.written(), Url::parse(row.base).written());  // the base is left as it was
    if (!next) continue;
    EXPECT_EQ(next->given(), *row.want);
    EXPECT_EQ(next->scheme(), row.scheme);
  }
}

TEST(Url, ChangesOnePartKeepingTheRest) {
  const Url url = Url::parse("https://hc.example:8443/ping/abc?rid=1#top");
  EXPECT_EQ(url.withPath("/ping/abc/fail").written(),
            "https://hc.example:8443/ping/abc/fail?rid=1#top");
  EXPECT_EQ(url.withoutFragment().written(), "https://hc.example:8443/ping/abc?rid=1");
  EXPECT_EQ(url.written(), "https://hc.example:8443/ping/abc?rid=1#top");
}

}  // namespace
}  // namespace http
