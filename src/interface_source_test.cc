/*
 * Checks chooseAddress on hand-built address lists, so the outcome does not depend on the
 * interfaces of the machine running the test. A helper turns an address text into a record, and
 * each table row pairs a family and a list of records with the expected outcome. One loop runs the
 * rows and puts the returned address or the message of a thrown Failure into the same string, so
 * success and refusal are compared alike, wording included.
 */
#include "interface_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "address.h"
#include "test_support.h"

namespace zonepoint {
namespace {

// All 32 bits set is how the kernel reports a lifetime without end, not a count of seconds.
constexpr std::uint32_t kForever = 0xFFFFFFFF;

// An address as the kernel lists it: `text` with its flags and lifetimes.
netlink::Address held(const char* text, std::uint32_t flags = 0, std::uint32_t preferred = 3600,
                      std::uint32_t valid = 7200) {
  netlink::Address address;
  // The text decides the family: what parses as IPv6 fills 16 bytes, anything else is taken as
  // IPv4 and fills 4. The row that puts an IPv4 record in an IPv6 list relies on this.
  if (const auto bytes = parseIpv6(text)) {
    address.bytes.assign(bytes->begin(), bytes->end());
    address.prefixLength = 64;
  } else {
    Ipv4Bytes four{};
    // inet_pton returns 1 only for a valid dotted quad, so a mistyped row fails here with its text
    // shown. EXPECT does not stop the test, and the zeroed array keeps the bytes defined in that
    // case.
    EXPECT_EQ(inet_pton(AF_INET, text, four.data()), 1) << text;
    address.bytes.assign(four.begin(), four.end());
    address.prefixLength = 24;
  }
  // The defaults, no flags and 3600 of 7200 seconds left, make a stable address, so a row names
  // only what differs. Preferred 0 with valid 600 is a deprecated address that carries no flag
  // saying so.
  address.flags = flags;
  address.preferred = preferred;
  address.valid = valid;
  return address;
}

TEST(ChooseAddress, TakesTheLowestStablePublicAddress) {
  struct Row {
    const char* name;
    Family family;
    std::vector<netlink::Address> held;
    std::string want;  // the address, or the failure's message
  };
  // IFA_F_MANAGETEMPADDR marks the stable address that temporary ones are made from, so it must
  // not disqualify. Refusals list addresses in the order held, not sorted: fe80::1 comes before
  // fd00::1. An address with two flags gets one reason, DAD failed before tentative. For IPv4, a
  // private or carrier-grade NAT address brings the NAT wording, while link-local alone does not.
  const Row rows[] = {
      {"a SLAAC address",
       Family::ipv6,
       {held("2a02:d00:1::5", IFA_F_MANAGETEMPADDR)},
       "2a02:d00:1::5"},
      {"written in RFC 5952 form",
       Family::ipv6,
       {held("2A02:0D00:0001:0000:0000:0000:0000:0005")},
       "2a02:d00:1::5"},
      {"the temporary one passed over, though lower",
       Family::ipv6,
       {held("2a02:d00:1::1", IFA_F_TEMPORARY), held("2a02:d00:1::5", IFA_F_MANAGETEMPADDR)},
       "2a02:d00:1::5"},
      {"the deprecated prefix passed over",
       Family::ipv6,
       {held("2a02:d00:1::5", 0, 0, 600), held("2a02:d00:2::5")},
       "2a02:d00:2::5"},
      {"the lowest of two, listed second",
       Family::ipv6,
       {held("2a02:d00:2::5"), held("2a02:d00:1::9")},
       "2a02:d00:1::9"},
      {"the lowest of two, listed first",
       Family::ipv6,
       {held("2a02:d00:1::9"), held("2a02:d00:2::5")},
       "2a02:d00:1::9"},
      // Lifetimes count down between runs: a rule on them would flip between equal addresses.
      {"lifetimes do not count",
       Family::ipv6,
       {held("2a02:d00:2::5", 0, kForever, kForever), held("2a02:d00:1::9", 0, 10, 20)},
       "2a02:d00:1::9"},
      {"a static address, forever",
       Family::ipv6,
       {held("2a02:d00:1::1", IFA_F_PERMANENT, kForever, kForever)},
       "2a02:d00:1::1"},
      {"link-local and unique local passed over",
       Family::ipv6,
       {held("fe80::1"), held("fd00::1"), held("2a02:d00:1::5")},
       "2a02:d00:1::5"},
      {"temporary only",
       Family::ipv6,
       {held("2a02:d00:1::1", IFA_F_TEMPORARY)},
       "it holds no stable public IPv6 address: 2a02:d00:1::1 (temporary)"},
      {"each unstable kind",
       Family::ipv6,
       {held("2a02:d00:1::1", IFA_F_DADFAILED | IFA_F_TENTATIVE),
        held("2a02:d00:1::2", IFA_F_TENTATIVE), held("2a02:d00:1::3", IFA_F_OPTIMISTIC),
        held("2a02:d00:1::4", IFA_F_DEPRECATED), held("2a02:d00:1::6", 0, 0, 600)},
       "it holds no stable public IPv6 address: 2a02:d00:1::1 (DAD failed), 2a02:d00:1::2 "
       "(tentative), 2a02:d00:1::3 (optimistic), 2a02:d00:1::4 (deprecated), 2a02:d00:1::6 "
       "(deprecated)"},
      {"none public",
       Family::ipv6,
       {held("fe80::1", IFA_F_PERMANENT), held("fd00::1"), held("2001:db8::1")},
       "it holds no stable public IPv6 address: fe80::1 (fe80::/10, link-local), fd00::1 "
       "(fc00::/7, unique local), 2001:db8::1 (2001:db8::/32, documentation)"},
      {"no IPv6 address", Family::ipv6, {}, "it holds no IPv6 address"},
      {"an IPv4 record in an IPv6 list",
       Family::ipv6,
       {held("203.0.113.5")},
       "it holds no IPv6 address"},
      {"a public IPv4 address", Family::ipv4, {held("203.0.113.5")}, "203.0.113.5"},
      {"the public one beside a private one",
       Family::ipv4,
       {held("192.168.1.5"), held("203.0.113.5")},
       "203.0.113.5"},
      {"the lowest public IPv4 address",
       Family::ipv4,
       {held("203.0.113.9"), held("198.51.100.7")},
       "198.51.100.7"},
      // IPv4 has no temporary addresses: its flags do not count.
      {"IPv4 flags do not count",
       Family::ipv4,
       {held("203.0.113.5", IFA_F_SECONDARY, 0)},
       "203.0.113.5"},
      {"behind NAT",
       Family::ipv4,
       {held("169.254.0.9"), held("192.168.1.5")},
       "it holds 169.254.0.9 (169.254.0.0/16, link-local), 192.168.1.5 (192.168.0.0/16, "
       "private), no public IPv4 address: this machine is behind NAT, whose public address only "
       "a web service can tell, such as https://api.ipify.org in \"address\""},
      {"behind carrier-grade NAT",
       Family::ipv4,
       {held("100.64.0.1")},
       "it holds 100.64.0.1 (100.64.0.0/10, carrier-grade NAT), no public IPv4 address: this "
       "machine is behind NAT, whose public address only a web service can tell, such as "
       "https://api.ipify.org in \"address\""},
      {"link-local only",
       Family::ipv4,
       {held("169.254.0.9")},
       "it holds no public IPv4 address: 169.254.0.9 (169.254.0.0/16, link-local)"},
      {"no IPv4 address", Family::ipv4, {}, "it holds no IPv4 address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got;
    try {
      // Only Failure is caught: an exception of another type ends the test at this row and leaves
      // the later ones unrun.
      got = chooseAddress(row.family, row.held);
    } catch (const Failure& e) {
      got = e.what();
    }
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
    EXPECT_EQ(got, row.want);
  }
}

}  // namespace
}  // namespace zonepoint
