#include "address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "report.h"
#include "shown.h"
#include "text.h"

namespace zonepoint {
namespace {

// A block of addresses of one family: those whose first `bits` bits (at most the family's
// width) are those of `prefix`, in network byte order.
struct AddressRange {
  std::array<unsigned char, 16> prefix;  // room for the widest family; zeros past the prefix
  size_t bits;
  const char* what;  // the block and what it is for, as a message names it; none: it passes
};

// Ranges no machine can be reached at from the internet: a service that answers one of these is
// broken or lying, and every A record would be pointed at it.
constexpr AddressRange kNotPublicV4[] = {
    {{0}, 8, "0.0.0.0/8, \"this network\""},
    {{10}, 8, "10.0.0.0/8, private"},
    {{100, 64}, 10, "100.64.0.0/10, carrier-grade NAT"},
    {{127}, 8, "127.0.0.0/8, loopback"},
    {{169, 254}, 16, "169.254.0.0/16, link-local"},
    {{172, 16}, 12, "172.16.0.0/12, private"},
    {{192, 168}, 16, "192.168.0.0/16, private"},
    {{224}, 4, "224.0.0.0/4, multicast"},
    {{240}, 4, "240.0.0.0/4, reserved"},
};

// IPv6 blocks by IANA's special-purpose registry, the first that holds an address counting:
// global unicast is 2000::/3 without the blocks the registry marks as not globally reachable
// (2001::/23 but for the reachable assignments carved out of it); nothing outside it is public.
constexpr AddressRange kNotPublicV6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 32, "2001::/32, Teredo"},
    {{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48, "2001:2::/48, benchmarking"},
    {{0x20, 0x01, 0x00, 0x10}, 28, "2001:10::/28, ORCHID"},
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128, nullptr},  // PCP
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128, nullptr},  // TURN
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, 128, nullptr},  // DNS-SD
    {{0x20, 0x01, 0x00, 0x03}, 32, nullptr},                                          // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48, nullptr},                              // AS112
    {{0x20, 0x01, 0x00, 0x20}, 28, nullptr},                                          // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28, nullptr},  // drone remote ID
    {{0x20, 0x01, 0x00, 0x00}, 23, "2001::/23, IETF protocol assignments"},
    {{0x20, 0x01, 0x0d, 0xb8}, 32, "2001:db8::/32, documentation"},
    {{0x20, 0x02}, 16, "2002::/16, 6to4"},
    {{0x3f, 0xff, 0x00}, 20, "3fff::/20, documentation"},
    {{0x5f, 0x00}, 16, "5f00::/16, SRv6 segment identifiers"},
    {{0x20}, 3, nullptr},  // the rest of global unicast
    {{}, 128, "::/128, unspecified"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128, "::1/128, loopback"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, "::ffff:0:0/96, IPv4-mapped"},
    {{0x00, 0x64, 0xff, 0x9b}, 96, "64:ff9b::/96, IPv4/IPv6 translation"},
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48, "64:ff9b:1::/48, IPv4/IPv6 translation"},
    {{0x01, 0x00}, 64, "100::/64, discard-only"},
    {{0xfc}, 7, "fc00::/7, unique local"},
    {{0xfe, 0x80}, 10, "fe80::/10, link-local"},
    {{0xff}, 8, "ff00::/8, multicast"},
    {{}, 0, "outside 2000::/3, global unicast"},
};

bool holds(const AddressRange& range, std::span<const unsigned char> address) {
  const size_t whole = range.bits / 8;  // bytes compared whole, then the bits left in the next
  if (!std::equal(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(whole),
                  range.prefix.begin())) {
    return false;
  }
  const size_t rest = range.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (address[whole] & mask) == (range.prefix[whole] & mask);
}

// The first range of `table` that holds `address`, or nothing.
const AddressRange* rangeOf(std::span<const unsigned char> address,
                            std::span<const AddressRange> table) {
  for (const AddressRange& range : table) {
    if (holds(range, address)) return &range;
  }
  return nullptr;
}

}  // namespace

std::optional<Ipv6Bytes> parseIpv6(std::string_view text) {
  // The longest text form: six groups of four digits and a dotted quad, 45 characters.
  constexpr size_t kLongest = 45;
  if (text.size() > kLongest || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string candidate(text);
  Ipv6Bytes bytes{};
  if (inet_pton(AF_INET6, candidate.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::string ipv6Text(const Ipv6Bytes& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  inet_ntop(AF_INET6, address.data(), text.data(), text.size());
  return text.data();
}

std::string checkAddress6(std::string_view answer, const KeyMask& mask, std::string_view said) {
  const auto address = parseIpv6(trimmed(answer));
  if (!address) {
    throw Failure(std::string(said) + " " + excerpt(answer, mask) + " (" +
                  std::to_string(answer.size()) + " bytes), which is not an IPv6 address");
  }
  std::string text = ipv6Text(*address);
  if (const AddressRange* range = rangeOf(*address, kNotPublicV6);
      range != nullptr && range->what != nullptr) {
    throw Failure(std::string(said) + " " + text + ", which is not a public address (" +
                  range->what + ")");
  }
  return text;
}

std::optional<std::string> notPublic6(const Ipv6Bytes& address) {
  const AddressRange* range = rangeOf(address, kNotPublicV6);
  if (range == nullptr || range->what == nullptr) return std::nullopt;
  return range->what;
}

std::string checkAddress(std::string_view answer, const KeyMask& mask, std::string_view said) {
  const std::string_view text = trimmed(answer);
  std::array<unsigned char, 4> bytes{};
  // inet_pton takes exactly four decimal parts of 0 to 255 and refuses leading zeros.
  std::string candidate(text.substr(0, 16));
  if (text.size() <= 15 && candidate.find('\0') == std::string::npos &&
      inet_pton(AF_INET, candidate.c_str(), bytes.data()) == 1) {
    if (const AddressRange* range = rangeOf(bytes, kNotPublicV4)) {
      throw Failure(std::string(said) + " " + candidate + ", which is not a public address (" +
                    range->what + ")");
    }
    return candidate;
  }
  throw Failure(std::string(said) + " " + excerpt(answer, mask) + " (" +
                std::to_string(answer.size()) + " bytes), which is not an IPv4 address");
}

std::optional<std::string> notPublicBlock(const Ipv4Bytes& address) {
  if (const AddressRange* range = rangeOf(address, kNotPublicV4)) return range->what;
  return std::nullopt;
}

bool behindNat(const Ipv4Bytes& address) {
  constexpr AddressRange kNat[] = {
      {{10, 0, 0, 0}, 8, nullptr},
      {{100, 64, 0, 0}, 10, nullptr},
      {{172, 16, 0, 0}, 12, nullptr},
      {{192, 168, 0, 0}, 16, nullptr},
  };
  return rangeOf(address, kNat) != nullptr;
}

}  // namespace zonepoint
