/*
 * Pins down how the text answered by an address service is turned into an address or refused with
 * a message, for IPv4 through checkAddress and for IPv6 through checkAddress6 and parseIpv6. The
 * tests are mostly tables: a loop feeds a row's text to the function and compares either the
 * returned address or the text that failureOf captures from the thrown failure. An empty
 * expectation marks the opposite outcome, so its meaning differs between tables: refused in the
 * text-form tables, accepted in the range tables. The messages are compared largely word for word,
 * so rewording one in the checker means changing it here too.
 */
#include "address.h"

#include <gtest/gtest.h>

#include "report.h"
#include "test_support.h"

namespace zonepoint {
namespace {

// Space, tab, CR and LF around the address are dropped, while anything else beside it is refused.
// Octets are strict decimal: 256 is out of range, and "01" is refused rather than read as 1 or as
// octal.
TEST(CheckAddress, AcceptsOnlyADottedQuad) {
  struct Row {
    const char* name;
    std::string answer;
    std::string want;  // "" when refused
  };
  const Row rows[] = {
      {"plain", "203.0.113.7", "203.0.113.7"},
      {"trailing newline", "203.0.113.7\n", "203.0.113.7"},
      {"surrounding space", " \t203.0.113.7\r\n", "203.0.113.7"},
      {"lowest public", "1.0.0.0", "1.0.0.0"},
      {"highest public", "223.255.255.255", "223.255.255.255"},
      {"empty", "", ""},
      {"html", "<html>503</html>", ""},
      {"ipv6", "2001:db8::1", ""},
      {"three parts", "1.2.3", ""},
      {"five parts", "1.2.3.4.5", ""},
      {"out of range", "256.1.1.1", ""},
      {"leading zero", "01.2.3.4", ""},
      {"inner space", "1.2.3.4 ", "1.2.3.4"},
      {"two addresses", "1.2.3.4 5.6.7.8", ""},
      {"hex", "0x7f.0.0.1", ""},
      {"nul inside", std::string("1.2.3.4\0", 8), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.want.empty()) {
      // Looks for the phrase alone, because the excerpt before it differs from row to row. A row
      // that is wrongly accepted fails here as well, since the text failureOf then gives does not
      // hold the phrase.
      EXPECT_NE(failureOf([&] { checkAddress(row.answer); }).find("not an IPv4 address"),
                std::string::npos);
    } else {
      EXPECT_EQ(checkAddress(row.answer), row.want);
    }
  }
}

TEST(CheckAddress, RefusesAddressesNoServiceCanSeeUsAt) {
  struct Row {
    const char* answer;
    const char* range;  // "" when accepted
  };
  const Row rows[] = {
      {"0.0.0.0", "0.0.0.0/8, \"this network\""},
      {"0.255.255.255", "0.0.0.0/8, \"this network\""},
      {"9.255.255.255", ""},
      {"10.1.2.3", "10.0.0.0/8, private"},
      {"10.255.255.255", "10.0.0.0/8, private"},
      {"11.0.0.0", ""},
      {"100.63.255.255", ""},
      {"100.64.0.0", "100.64.0.0/10, carrier-grade NAT"},
      {"100.127.255.255", "100.64.0.0/10, carrier-grade NAT"},
      {"100.128.0.0", ""},
      {"126.255.255.255", ""},
      {"127.0.0.1", "127.0.0.0/8, loopback"},
      {"127.255.255.255", "127.0.0.0/8, loopback"},
      {"128.0.0.0", ""},
      {"169.253.255.255", ""},
      {"169.254.0.0", "169.254.0.0/16, link-local"},
      {"169.254.255.255", "169.254.0.0/16, link-local"},
      {"169.255.0.0", ""},
      {"172.15.255.255", ""},
      {"172.16.0.0", "172.16.0.0/12, private"},
      {"172.31.255.255", "172.16.0.0/12, private"},
      {"172.32.0.0", ""},
      {"192.0.2.1", ""},  // documentation ranges serve tests and examples
      {"198.51.100.1", ""},
      {"203.0.113.7", ""},
      {"192.167.255.255", ""},
      {"192.168.0.0", "192.168.0.0/16, private"},
      {"192.168.255.255", "192.168.0.0/16, private"},
      {"192.169.0.0", ""},
      {"224.0.0.1", "224.0.0.0/4, multicast"},
      {"239.255.255.255", "224.0.0.0/4, multicast"},
      {"240.0.0.1", "240.0.0.0/4, reserved"},
      {"255.255.255.255", "240.0.0.0/4, reserved"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    if (*row.range == '\0') {
      EXPECT_EQ(checkAddress(row.answer), row.answer);
    } else {
      // The newline is added to the input but not to the expected text: the message has to show
      // the trimmed address, without quotes or escapes, unlike the excerpt given for text that is
      // no address.
      EXPECT_EQ(failureOf([&] { checkAddress(std::string(row.answer) + "\n"); }),
                std::string("the public address service answered ") + row.answer +
                    ", which is not a public address (" + row.range + ")");
    }
  }
}

TEST(CheckAddress, ShowsAShortEscapedExcerpt) {
  // The size counts the bytes received, not the characters shown: 6 for the opening tag, 1 for the
  // newline, 3 for the quoted x, 1 for the control byte and 7 for the closing tag make 18,
  // although the escapes print longer.
  EXPECT_EQ(failureOf([] { checkAddress("<html>\n\"x\"\x01</html>"); }),
            R"(the public address service answered "<html>\n\"x\"\x01</html>" (18 bytes), )"
            "which is not an IPv4 address");
  // A huge answer must not end up whole in the message: the excerpt is cut and followed by "...",
  // yet the full size is still reported.
  const std::string big(10'000'000, 'a');
  const std::string message = failureOf([&] { checkAddress(big); });
  EXPECT_LT(message.size(), 200u);
  EXPECT_NE(message.find(R"("... (10000000 bytes))"), std::string::npos) << message;
}

// Accepted text comes back in one normal form, whatever the spelling: lower case, no leading
// zeros, and the longest run of zero groups written as "::". In 2a01:0:0:1:0:0:0:1 the run of
// three is shortened and the run of two stays; a single zero group stays "0".
TEST(CheckAddress6, AcceptsOneAddressInAnyTextForm) {
  struct Row {
    const char* name;
    std::string answer;
    std::string want;  // "" when refused
  };
  const Row rows[] = {
      {"plain", "2a01:4f8::7", "2a01:4f8::7"},
      {"trailing newline", "2a01:4f8::7\n", "2a01:4f8::7"},
      {"surrounding space", " \t2a01:4f8::7\r\n", "2a01:4f8::7"},
      {"upper case, zeros written out", "2A01:04F8:0000:0000:0000:0000:0000:0007", "2a01:4f8::7"},
      {"the longest run of zeros shortened", "2a01:0:0:1:0:0:0:1", "2a01:0:0:1::1"},
      {"a single zero group kept", "2a01:4f8:0:1:1:1:1:1", "2a01:4f8:0:1:1:1:1:1"},
      {"lowest global", "2000::", "2000::"},
      {"highest global", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"just below 3fff::/20", "3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"the longest text form, 45 characters", "2a01:04f8:0000:0000:0000:0000:255.255.255.255",
       "2a01:4f8::ffff:ffff"},
      {"empty", "", ""},
      {"html", "<html>503</html>", ""},
      {"ipv4", "203.0.113.7", ""},
      {"two addresses", "2a01:4f8::7 2a01:4f8::8", ""},
      {"a zone index", "2a01:4f8::7%eth0", ""},
      {"a prefix length", "2a01:4f8::7/64", ""},
      {"two gaps", "2a01::4f8::7", ""},
      {"nul inside", std::string("2a01:4f8::7\0", 12), ""},
      {"a group too long", "2a01:4f8:00000::7", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.want.empty()) {
      // Any failure will do for these rows; the exact wording is checked once, after the loop.
      EXPECT_NE(failureOf([&] { checkAddress6(row.answer); }), "(no failure)");
    } else {
      EXPECT_EQ(checkAddress6(row.answer), row.want);
    }
  }
  // The trailing newline is both shown and counted among the 7 bytes, so the excerpt must be made
  // from the answer as received, not from the trimmed text.
  EXPECT_EQ(failureOf([] { checkAddress6("<html>\n"); }),
            "the IPv6 address service answered \"<html>\\n\" (7 bytes), which is not an IPv6 "
            "address");
}

TEST(CheckAddress6, RefusesEveryBlockNotGloballyReachable) {
  struct Row {
    const char* answer;
    const char* block;  // "" when accepted
  };
  // Blocks overlap, and the rows fix which one wins. 2001:2::1 lies in 2001::/23 but must be
  // reported as 2001:2::/48, and 2001:1::1 lies there too yet is accepted. Likewise ::1 is named
  // loopback, not merely outside 2000::/3. The /23 ends at 2001:1ff, so 2001:200::1 passes.
  const Row rows[] = {
      {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "outside 2000::/3, global unicast"},
      {"4000::", "outside 2000::/3, global unicast"},
      {"::", "::/128, unspecified"},
      {"::1", "::1/128, loopback"},
      {"::2", "outside 2000::/3, global unicast"},
      {"::ffff:203.0.113.7", "::ffff:0:0/96, IPv4-mapped"},
      {"64:ff9b::203.0.113.7", "64:ff9b::/96, IPv4/IPv6 translation"},
      {"64:ff9b:1::1", "64:ff9b:1::/48, IPv4/IPv6 translation"},
      {"64:ff9b:1:ffff::1", "64:ff9b:1::/48, IPv4/IPv6 translation"},
      {"100::1", "100::/64, discard-only"},
      {"100::ffff:ffff:ffff:ffff", "100::/64, discard-only"},
      {"fc00::1", "fc00::/7, unique local"},
      {"fdff::1", "fc00::/7, unique local"},
      {"fe80::1", "fe80::/10, link-local"},
      {"febf::1", "fe80::/10, link-local"},
      {"fec0::1", "outside 2000::/3, global unicast"},
      {"ff02::1", "ff00::/8, multicast"},
      {"ffff::1", "ff00::/8, multicast"},
      {"2001::1", "2001::/32, Teredo"},
      {"2001:0:ffff::1", "2001::/32, Teredo"},
      {"2001:1::1", ""},
      {"2001:1::2", ""},
      {"2001:1::3", ""},
      {"2001:1::4", "2001::/23, IETF protocol assignments"},
      {"2001:2::1", "2001:2::/48, benchmarking"},
      {"2001:2:1::1", "2001::/23, IETF protocol assignments"},
      {"2001:3::1", ""},
      {"2001:4:112::1", ""},
      {"2001:4:112:ffff::1", ""},
      {"2001:4:113::1", "2001::/23, IETF protocol assignments"},
      {"2001:10::1", "2001:10::/28, ORCHID"},
      {"2001:1f::1", "2001:10::/28, ORCHID"},
      {"2001:20::1", ""},
      {"2001:3f::1", ""},
      {"2001:40::1", "2001::/23, IETF protocol assignments"},
      {"2001:1ff:ffff::1", "2001::/23, IETF protocol assignments"},
      {"2001:200::1", ""},
      {"2001:db8::1", "2001:db8::/32, documentation"},
      {"2001:db9::1", ""},
      {"2002::1", "2002::/16, 6to4"},
      {"2003::1", ""},
      {"3fff::1", "3fff::/20, documentation"},
      {"3fff:fff::1", "3fff::/20, documentation"},
      {"3fff:1000::1", ""},
      {"5f00::1", "5f00::/16, SRv6 segment identifiers"},
      {"5f00:ffff::1", "5f00::/16, SRv6 segment identifiers"},
      {"5f01::1", "outside 2000::/3, global unicast"},
      {"2a01:4f8::7", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    // Captured before the branch, so that an accepted row that fails prints the refusal it got,
    // and the loop goes on to the remaining rows.
    const std::string got = failureOf([&] { checkAddress6(row.answer); });
    if (*row.block == '\0') {
      EXPECT_EQ(got, "(no failure)");
    } else {
      const auto shown = parseIpv6(row.answer);
      // ASSERT rather than EXPECT, because the next statement dereferences the result; a failure
      // here ends the whole test, not just this row.
      ASSERT_TRUE(shown);
      EXPECT_EQ(got, "the IPv6 address service answered " + ipv6Text(*shown) +
                         ", which is not a public address (" + row.block + ")");
    }
  }
}

// parseIpv6 only reads the text and does not judge the block: 2001:db8::1 parses here although
// checkAddress6 refuses it as documentation.
TEST(ParseIpv6, ComparesAddressesNotTexts) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"2001:DB8:0::1", "2001:db8::1", true},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", true},
      {"::ffff:1.2.3.4", "::ffff:102:304", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"2001:db8::1:0", "2001:db8::1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " " + row.b);
    const auto a = parseIpv6(row.a);
    const auto b = parseIpv6(row.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, row.same);
  }
  // No trimming happens at this level: a leading space or trailing newline is refused, so a caller
  // has to strip them first. The last two texts have nine groups, and a dotted part that is not at
  // the end.
  for (const char* text : {"", " 2001:db8::1", "2001:db8::1\n", "1.2.3.4", "2001:db8::g",
                           "2001:db8:0:0:0:0:0:0:1", "::ffff:1.2.3.4:5"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseIpv6(text));
  }
}

}  // namespace
}  // namespace zonepoint
