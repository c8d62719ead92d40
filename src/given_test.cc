/*
 * Runs checkGiven over a table of address pairs and compares either both returned addresses or the
 * exact failure text. A row's error string picks the branch: empty means the call must return,
 * anything else that it must throw Failure.
 */
#include "given.h"

#include <gtest/gtest.h>

#include "report.h"

namespace zonepoint {
namespace {

TEST(CheckGiven, AsAnAnswerIsCheckedAndNamingTheOption) {
  struct Row {
    const char* name;
    GivenAddresses given;
    GivenAddresses want;  // when `error` is empty
    const char* error;
  };
  // In "both", 2606:4700:0:0::1 must come back shortened to 2606:4700::1, while the IPv4 text
  // stays as typed. In "shared", a good IPv6 address does not save the pair from its bad IPv4 one.
  const Row rows[] = {
      {"none", {}, {}, ""},
      {"both", {"203.0.113.7", "2606:4700:0:0::1"}, {"203.0.113.7", "2606:4700::1"}, ""},
      {"one", {{}, "2606:4700::1"}, {{}, "2606:4700::1"}, ""},
      {"private",
       {"10.1.2.3", {}},
       {},
       "--address was given 10.1.2.3, which is not a public address (10.0.0.0/8, private)"},
      {"shared",
       {"100.64.0.1", "2606:4700::1"},
       {},
       "--address was given 100.64.0.1, which is not a "
       "public address (100.64.0.0/10, carrier-grade NAT)"},
      {"an IPv6 one for IPv4",
       {"2606:4700::1", {}},
       {},
       "--address was given \"2606:4700::1\" (12 bytes), which is not an IPv4 address"},
      {"an option",
       {"--foo", {}},
       {},
       "--address was given \"--foo\" (5 bytes), which is not an IPv4 address"},
      {"empty", {"", {}}, {}, "--address was given \"\" (0 bytes), which is not an IPv4 address"},
      {"a command after it",
       {"203.0.113.7;rm", {}},
       {},
       "--address was given \"203.0.113.7;rm\" (14 bytes), which is not an IPv4 address"},
      {"a prefix length",
       {{}, "2606:4700::1/64"},
       {},
       "--address6 was given \"2606:4700::1/64\" (15 bytes), "
       "which is not an IPv6 address"},
      {"unique local",
       {{}, "fd00::1"},
       {},
       "--address6 was given fd00::1, which is not a public address (fc00::/7, unique local)"},
      {"an IPv4 one for IPv6",
       {"203.0.113.7", "203.0.113.7"},
       {},
       "--address6 was given \"203.0.113.7\" (11 bytes), which is not an IPv6 address"},
  };
  for (const Row& row : rows) {
    // The rows share the same assertions, so the trace tells which row failed.
    SCOPED_TRACE(row.name);
    if (*row.error == '\0') {
      const GivenAddresses got = checkGiven(row.given);
      EXPECT_EQ(got.ipv4, row.want.ipv4);
      EXPECT_EQ(got.ipv6, row.want.ipv6);
    } else {
      try {
        checkGiven(row.given);
        // Reached only when checkGiven returns; without it, a row that expects an error would pass
        // unnoticed.
        ADD_FAILURE() << "no failure";
      } catch (const Failure& failure) {
        // Compares the whole message by content, so a change of wording in the address checks
        // breaks these rows.
        EXPECT_STREQ(failure.what(), row.error);
      }
    }
  }
}

}  // namespace
}  // namespace zonepoint
