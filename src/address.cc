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
  const char* what;  // the block and what it is for, as a message names it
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

std::string checkAddress(std::string_view answer) {
  const std::string_view text = trimmed(answer);
  std::array<unsigned char, 4> bytes{};
  // inet_pton takes exactly four decimal parts of 0 to 255 and refuses leading zeros.
  std::string candidate(text.substr(0, 16));
  if (text.size() <= 15 && candidate.find('\0') == std::string::npos &&
      inet_pton(AF_INET, candidate.c_str(), bytes.data()) == 1) {
    if (const AddressRange* range = rangeOf(bytes, kNotPublicV4)) {
      throw Failure("the public address service answered " + candidate +
                    ", which is not a public address (" + range->what + ")");
    }
    return candidate;
  }
  throw Failure("the public address service answered " + excerpt(answer) + " (" +
                std::to_string(answer.size()) + " bytes), which is not an IPv4 address");
}

}  // namespace zonepoint
