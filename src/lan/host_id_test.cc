/*
 * Checks how the text of a host id, either an IPv6 interface id or a MAC address, becomes address
 * bytes, and how these are joined to the prefix of a machine's address. Each test starts from
 * readHostId, whose result carries the id, the prefix length and the display text that the joining
 * functions use. Many rows choose prefix lengths just before or after a set bit, or inside a byte,
 * because the code treats whole prefix bytes apart from the byte in which the prefix ends.
 */
#include "lan/host_id.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace lan {
namespace {

// `value()` throws on text that is no IPv6 address, so a mistyped table entry ends the test
// instead of being compared as some other address.
zonepoint::Ipv6Bytes bytesOf(const char* text) { return zonepoint::parseIpv6(text).value(); }

// For 52:54:00:12:34:56 the first byte becomes 0x52 ^ 0x02 = 0x50 and ff:fe goes between the third
// and fourth bytes, which gives 5054:00ff:fe12:3456. The display text comes from the parsed bytes,
// so upper case and "-" in the input turn into lower case and ":". In fe:ff:ff:ff:ff:ff the lowest
// bit of the first byte is clear, so it is not taken for a multicast address.
TEST(ReadHostId, MacAddressesBecomeModifiedEui64Ids) {
  struct Row {
    const char* mac;
    const char* id;    // the EUI-64 id, as an IPv6 address
    const char* text;  // as a line shows the MAC address
  };
  const Row rows[] = {
      // The universal/local bit flipped both ways: a locally administered address (qemu's) loses
      // it, a universal one gains it.
      {"52:54:00:12:34:56", "::5054:ff:fe12:3456", "52:54:00:12:34:56"},
      {"00:1A:2B:3C:4D:5E", "::21a:2bff:fe3c:4d5e", "00:1a:2b:3c:4d:5e"},
      {"b8-27-eb-01-02-03", "::ba27:ebff:fe01:203", "b8:27:eb:01:02:03"},
      {"fe:ff:ff:ff:ff:ff", "::fcff:ffff:feff:ffff", "fe:ff:ff:ff:ff:ff"},
      {"02:00:00:00:00:00", "::ff:fe00:0", "02:00:00:00:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mac);
    const HostId host = readHostId(row.mac, kDefaultPrefix);
    EXPECT_EQ(zonepoint::ipv6Text(host.id), row.id);
    EXPECT_EQ(host.text, row.text);
    EXPECT_EQ(host.prefixLength, kDefaultPrefix);
  }
}

// None of these texts has the 17 characters of a MAC address, so they go on to parseIpv6. Several
// are not in canonical form, which shows that `text` is rewritten from the bytes: 0:0:0:0:0:0:0:1
// is shown as ::1.
TEST(ReadHostId, InterfaceIdsAreTakenAsAddresses) {
  struct Row {
    const char* text;
    unsigned length;
    const char* want;
  };
  const Row rows[] = {
      {"::1:2:3:4", 64, "::1:2:3:4"},
      {"0:0:0:0:0:0:0:1", 64, "::1"},
      {"::FFFF:FFFF:FFFF:FFFF", 64, "::ffff:ffff:ffff:ffff"},
      {"::0.0.0.9", 64, "::9"},
      {"::1:0:0:0:5", 48, "::1:0:0:0:5"},   // a /48 leaves the host 80 bits
      {"0:0:0:ff::5", 56, "::ff:0:0:0:5"},  // the subnet byte of a /56
      {"::1", 127, "::1"},
      {"::10", 120, "::10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const HostId host = readHostId(row.text, row.length);
    EXPECT_EQ(zonepoint::ipv6Text(host.id), row.want);
    EXPECT_EQ(host.text, row.want);
    EXPECT_EQ(host.prefixLength, row.length);
  }
}

// Several rows come in pairs around one bit. 0:0:0:1::5 sets the 64th bit, so it fits a /63 and is
// refused for a /64. At /63 the mask for byte 7 is 0xFE, which lets 0x01 through but catches the
// 0x02 of 0:0:0:2::5. For the MAC address 52:54:00:12:34:56 the id starts with 0x50, binary 0101
// 0000: its first bit is clear for a /65, its second is set for a /66.
TEST(ReadHostId, Refusals) {
  struct Row {
    const char* text;
    unsigned length;
    const char* want;
  };
  // Given when both readings fail. A MAC address of the wrong length is still tried as IPv6, where
  // five or seven groups without "::" make no address.
  constexpr char kNeither[] =
      "which is neither an interface id such as \"::1:2:3:4\" nor a MAC address";
  const Row rows[] = {
      {"", 64, kNeither},
      {"nas", 64, kNeither},
      {"::1:2:3:4/64", 64, kNeither},
      {" ::1", 64, kNeither},
      {"52:54:00:12:34", 64, kNeither},
      {"52:54:00:12:34:56:78", 64, kNeither},
      {"52:54-00:12:34:56", 64, kNeither},  // one separator throughout
      {"52:54:00:12:34:5g", 64, kNeither},
      {"5:54:00:12:34:567", 64, kNeither},
      {"52.54.00.12.34.56", 64, kNeither},
      {"01:00:5e:00:00:01", 64, "a multicast MAC address"},
      {"ff:ff:ff:ff:ff:ff", 64, "a multicast MAC address"},
      {"33-33-00-00-00-01", 64, "a multicast MAC address"},
      {"::", 64, "the zero id, the LAN's router anycast address"},
      {"::", 127, "the zero id, the LAN's router anycast address"},
      {"1::5", 64, "which sets bits of the /64 prefix (an interface id is zero there)"},
      {"0:0:0:1::5", 64, "which sets bits of the /64 prefix (an interface id is zero there)"},
      {"0:0:0:1::5", 63, "(no failure)"},
      {"0:0:0:2::5", 63, "which sets bits of the /63 prefix (an interface id is zero there)"},
      {"::8000:0:0:0", 64, "(no failure)"},
      {"::8000:0:0:0", 65, "which sets bits of the /65 prefix (an interface id is zero there)"},
      {"::2", 127, "which sets bits of the /127 prefix (an interface id is zero there)"},
      {"0:0:0:100::", 56, "which sets bits of the /56 prefix (an interface id is zero there)"},
      {"52:54:00:12:34:56", 65, "(no failure)"},  // 0x50: its first bit is clear
      {"52:54:00:12:34:56", 66, "whose EUI-64 id ::5054:ff:fe12:3456 sets bits of the /66 prefix"},
      // With the universal/local bit flipped, 02:... leaves the first 24 bits of the id zero.
      {"02:00:00:00:00:01", 88, "(no failure)"},
      {"02:00:00:00:00:01", 89, "whose EUI-64 id ::ff:fe00:1 sets bits of the /89 prefix"},
  };
  for (const Row& row : rows) {
    // The length belongs in the trace because the same text appears with several lengths and
    // different outcomes.
    SCOPED_TRACE(std::string(row.text) + " /" + std::to_string(row.length));
    // "(no failure)" in `want` stands for a call that returns normally, so accepted and refused
    // lengths can share one table.
    EXPECT_FAILURE(readHostId(row.text, row.length), row.want);
  }
}

// In the /60 row the prefix ends inside byte 7. The mask 0xF0 keeps 0x80 of the machine's 0x8f,
// the id adds its 0x01, and the byte becomes 0x81, hence b81. In the first /65 row the machine
// gives only the top bit of byte 8 and the id the other seven: 0x80 | 0x7f = 0xff.
TEST(JoinedAddress, TakesThePrefixOfTheMachineAndTheRestOfTheId) {
  struct Row {
    const char* machine;
    const char* id;
    unsigned length;
    const char* want;
    const char* prefix;
  };
  const Row rows[] = {
      {"2a01:4f8:c17:b8f::2", "::1:2:3:4", 64, "2a01:4f8:c17:b8f:1:2:3:4", "2a01:4f8:c17:b8f::/64"},
      // The machine's own id bits never reach the host's address.
      {"2a01:4f8:c17:b8f:aaaa:bbbb:cccc:dddd", "::5054:ff:fe12:3456", 64,
       "2a01:4f8:c17:b8f:5054:ff:fe12:3456", "2a01:4f8:c17:b8f::/64"},
      {"2a01:4f8:c17:b8f::2", "::ff:0:0:0:5", 56, "2a01:4f8:c17:bff::5", "2a01:4f8:c17:b00::/56"},
      {"2a01:4f8:c17:b8f::2", "::1:0:0:0:5", 48, "2a01:4f8:c17:1::5", "2a01:4f8:c17::/48"},
      // Lengths that end inside a byte, and inside a nibble.
      {"2a01:4f8:c17:b8f::2", "::1:0:0:0:5", 60, "2a01:4f8:c17:b81::5", "2a01:4f8:c17:b80::/60"},
      {"2a01:4f8:c17:b8f:ffff::", "::7fff:0:0:1", 65, "2a01:4f8:c17:b8f:ffff::1",
       "2a01:4f8:c17:b8f:8000::/65"},
      {"2a01:4f8:c17:b8f:ffff::", "::0:0:0:1", 65, "2a01:4f8:c17:b8f:8000::1",
       "2a01:4f8:c17:b8f:8000::/65"},
      {"2001:db8::ffff", "::1", 127, "2001:db8::ffff", "2001:db8::fffe/127"},
      {"2001:db8::ffff", "::10", 120, "2001:db8::ff10", "2001:db8::ff00/120"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.machine) + " " + row.id);
    const HostId host = readHostId(row.id, row.length);
    EXPECT_EQ(zonepoint::ipv6Text(joinedAddress(bytesOf(row.machine), host)), row.want);
    // prefixText joins a copy of the host with its id zeroed, so only the machine's prefix bits
    // remain: fffe, not ffff, for the /127.
    EXPECT_EQ(prefixText(bytesOf(row.machine), host), row.prefix);
  }
}

// The check applies to the joined address, not to the machine's own: 2001:1::1 as the machine
// gives a refused address with one id, and 2001:1::3 gives an accepted one with ::2.
TEST(HostAddress, MustBePublic) {
  struct Row {
    const char* machine;
    const char* id;
    const char* want;
  };
  const Row rows[] = {
      {"2a01:4f8:c17:b8f::2", "::1:2:3:4", "2a01:4f8:c17:b8f:1:2:3:4"},
      // A machine at one of the public single addresses of 2001::/23 has neighbours that are not.
      {"2001:1::1", "::1:2:3:4",
       "the address of hostid6 ::1:2:3:4 on 2001:1::/64, 2001:1::1:2:3:4, is not a public address "
       "(2001::/23, IETF protocol assignments)"},
      {"2001:1::3", "::2", "2001:1::2"},  // TURN's own address is one of them
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.machine);
    const HostId host = readHostId(row.id, kDefaultPrefix);
    std::string got;
    const std::string failure = zonepoint::failureOf([&] { got = hostAddress(host, row.machine); });
    // `got` is assigned only if hostAddress returns. Comparing the failure text otherwise lets one
    // column hold either outcome, and an unexpected refusal shows its message instead of an empty
    // string.
    EXPECT_EQ(failure == "(no failure)" ? got : failure, row.want);
  }
}

}  // namespace
}  // namespace lan
