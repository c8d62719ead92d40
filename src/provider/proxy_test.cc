/*
 * Checks proxyFor against a table: each row gives an environment, a URL and the exact proxy string
 * expected, with an empty string for a direct connection. One loop runs every row through the same
 * comparison, so a new case needs only a new row. Rows carry their own variables and share none,
 * so their order does not matter.
 */
#include "provider/proxy.h"

#include <gtest/gtest.h>

namespace provider {
namespace {

// Rows that test an exclusion also set HTTPS_PROXY; without it they would expect an empty result
// anyway and prove nothing about the exclusion.
TEST(ProxyFor, FollowsTheEnvironment) {
  struct Row {
    const char* name;
    zonepoint::Environment env;
    const char* url;
    const char* want;
  };
  // Rows keep bare pointers from api.c_str(), so this string must stay unchanged and outlive the
  // loop. Its host ends in both porkbun.com and bun.com, but only the first starts at a label
  // boundary and turns the proxy off.
  const std::string api = "https://api.porkbun.com/api/json/v3/dns/retrieve/example.com";
  const Row rows[] = {
      {"nothing set", {}, "https://api.ipify.org", ""},
      {"https proxy",
       {{"HTTPS_PROXY", "http://proxy:3128"}},
       "https://api.ipify.org",
       "http://proxy:3128"},
      {"lower case alone",
       {{"https_proxy", "http://low:1"}},
       "https://api.ipify.org",
       "http://low:1"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://api.ipify.org",
       "http://up:1"},
      {"empty upper falls to lower",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "https://api.ipify.org",
       "http://low:1"},
      {"http proxy is not for https", {{"HTTP_PROXY", "http://p:1"}}, "https://api.ipify.org", ""},
      {"http proxy for http", {{"HTTP_PROXY", "http://p:1"}}, "http://api.ipify.org", "http://p:1"},
      {"all_proxy is not read", {{"ALL_PROXY", "http://p:1"}}, "https://api.ipify.org", ""},
      {"no scheme means http",
       {{"HTTPS_PROXY", "proxy.lan:8080"}},
       "https://api.ipify.org",
       "http://proxy.lan:8080"},
      {"socks kept",
       {{"HTTPS_PROXY", "socks5h://p:1080"}},
       "https://api.ipify.org",
       "socks5h://p:1080"},
      {"localhost", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:8443/x", ""},
      {"LOCALHOST", {{"HTTPS_PROXY", "http://p:1"}}, "https://LOCALHOST/x", ""},
      {"loopback v4", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.3.2.1/", ""},
      {"loopback v6", {{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:443/", ""},
      {"star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, api.c_str(), ""},
      {"star among others",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.com, *"}},
       api.c_str(),
       ""},
      {"domain and below",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "porkbun.com"}},
       api.c_str(),
       ""},
      {"exact domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.porkbun.com"}},
       api.c_str(),
       ""},
      {"not a suffix of a label",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "bun.com"}},
       api.c_str(),
       "http://p:1"},
      {"leading dot: below only",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".ipify.org"}},
       "https://ipify.org/",
       "http://p:1"},
      {"leading dot matches below",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".ipify.org"}},
       "https://api.ipify.org/",
       ""},
      {"star dot",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.ipify.org"}},
       "https://api.ipify.org/",
       ""},
      {"case and spaces",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " x.org ,  API.IPIFY.ORG "}},
       "https://api.ipify.org/",
       ""},
      {"port must match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.ipify.org:80"}},
       "https://api.ipify.org/",
       "http://p:1"},
      {"default port matches",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.ipify.org:443"}},
       "https://api.ipify.org/",
       ""},
      {"ip entry",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "192.0.2.10"}},
       "https://192.0.2.10/",
       ""},
      {"cidr entry",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.20.30.40/",
       ""},
      {"outside the cidr",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.0.0.1/",
       "http://p:1"},
      {"v6 cidr",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}},
       "https://[2001:db8::5]/",
       ""},
      {"lower no_proxy",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "ipify.org"}},
       "https://api.ipify.org/",
       ""},
      {"upper no_proxy wins",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.org"}, {"no_proxy", "ipify.org"}},
       "https://api.ipify.org/",
       "http://p:1"},
  };
  for (const auto& row : rows) {
    // All rows fail at the same source line, so the name is what tells them apart.
    SCOPED_TRACE(row.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(proxyFor(row.env, row.url), row.want);
  }
}

}  // namespace
}  // namespace provider
