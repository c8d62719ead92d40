/*
 * Looks an IPv4 address up in a constant table of NAT blocks and words a warning from the result.
 * Both warning functions rely on natBlock and choose the reason by comparing its text with the
 * carrier-grade entry; an empty router address warns without a lookup. They share constants and no
 * changing state, so calls may come in any order.
 */
#include "nat.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace zonepoint {
namespace {

struct Block {
  uint32_t prefix;  // in host byte order
  // Must stay within 1 to 32: natBlock shifts a 32-bit value by 32 - bits, and a shift by 32 is
  // undefined.
  unsigned bits;
  const char* what;
};

constexpr char kCarrierGrade[] = "100.64.0.0/10, carrier-grade NAT";

constexpr Block kBlocks[] = {
    {0x64400000U, 10, kCarrierGrade},
    {0x0A000000U, 8, "10.0.0.0/8, private"},
    {0xAC100000U, 12, "172.16.0.0/12, private"},
    {0xC0A80000U, 16, "192.168.0.0/16, private"},
};

// What the line says after "while the address services see PUBLISHED: ".
std::string unreachable(std::string_view published, const char* why) {
  return std::string(why) + ", so inbound connections to " + std::string(published) +
         " will not reach this machine";
}

constexpr char kSecondNat[] = "another NAT stands in front of the router";
constexpr char kCarrierNat[] = "the line is behind the carrier's NAT";

}  // namespace

std::optional<std::string> natBlock(std::string_view address) {
  // The longest dotted quad is 15 characters.
  if (address.size() > 15) return std::nullopt;
  // The copy supplies the terminating NUL that inet_pton needs and a string_view does not promise.
  const std::string text(address);
  std::array<unsigned char, 4> bytes{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  const uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                         (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  for (const Block& block : kBlocks) {
    if ((value >> (32 - block.bits)) == (block.prefix >> (32 - block.bits))) return block.what;
  }
  return std::nullopt;
}

std::optional<std::string> routerNatWarning(std::string_view wan, std::string_view published) {
  const std::string seen = " while the address services see " + std::string(published) + ": ";
  if (wan.empty()) {
    return "warning: the router gives no WAN address over UPnP, as routers do when theirs is "
           "private or carrier-grade NAT," +
           seen + unreachable(published, kSecondNat);
  }
  const auto block = natBlock(wan);
  if (!block) return std::nullopt;
  return "warning: the router's WAN address is " + std::string(wan) + " (" + *block + ")" + seen +
         unreachable(published, *block == kCarrierGrade ? kCarrierNat : kSecondNat);
}

std::optional<std::string> machineNatWarning(std::string_view name, std::string_view address,
                                             std::string_view published) {
  const auto block = natBlock(address);
  if (!block || *block != kCarrierGrade) return std::nullopt;
  return "warning: " + std::string(name) + " holds " + std::string(address) + " (" + *block +
         ") while the address services see " + std::string(published) + ": " +
         unreachable(published, kCarrierNat);
}

}  // namespace zonepoint
