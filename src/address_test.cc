#include "address.h"

#include <gtest/gtest.h>

#include "report.h"
#include "test_support.h"

namespace zonepoint {
namespace {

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
      EXPECT_EQ(failureOf([&] { checkAddress(std::string(row.answer) + "\n"); }),
                std::string("the public address service answered ") + row.answer +
                    ", which is not a public address (" + row.range + ")");
    }
  }
}

TEST(CheckAddress, ShowsAShortEscapedExcerpt) {
  EXPECT_EQ(failureOf([] { checkAddress("<html>\n\"x\"\x01</html>"); }),
            R"(the public address service answered "<html>\n\"x\"\x01</html>" (18 bytes), )"
            "which is not an IPv4 address");
  const std::string big(10'000'000, 'a');
  const std::string message = failureOf([&] { checkAddress(big); });
  EXPECT_LT(message.size(), 200u);
  EXPECT_NE(message.find(R"("... (10000000 bytes))"), std::string::npos) << message;
}

}  // namespace
}  // namespace zonepoint
