#include "lan/host_id.h"

#include <algorithm>
#include <optional>

#include "report.h"

namespace lan {
namespace {

using zonepoint::Ipv6Bytes;

// The value of one hex digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` as the six bytes of a MAC address, "52:54:00:12:34:56" or "52-54-00-12-34-56" (one
// separator throughout, two digits a byte), or nothing.
std::optional<std::array<unsigned char, 6>> readMac(std::string_view text) {
  constexpr size_t kLength = 17;  // six pairs and five separators
  if (text.size() != kLength || (text[2] != ':' && text[2] != '-')) return std::nullopt;
  std::array<unsigned char, 6> mac{};
  for (size_t i = 0; i < mac.size(); ++i) {
    const size_t at = i * 3;
    const int high = hexValue(text[at]);
    const int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0 || (i + 1 < mac.size() && text[at + 2] != text[2])) {
      return std::nullopt;
    }
    mac[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return mac;
}

// Whether any of the first `bits` bits of `id` is set.
bool setInPrefix(const Ipv6Bytes& id, unsigned bits) {
  const size_t whole = bits / 8;
  if (std::any_of(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(whole),
                  [](unsigned char byte) { return byte != 0; })) {
    return true;
  }
  const unsigned rest = bits % 8;
  return rest != 0 && (id[whole] & static_cast<unsigned char>(0xFF << (8 - rest))) != 0;
}

}  // namespace

HostId readHostId(std::string_view text, unsigned prefixLength) {
  HostId host;
  host.prefixLength = prefixLength;
  const std::string prefix = "/" + std::to_string(prefixLength) + " prefix";
  if (const auto mac = readMac(text)) {
    // Its low bit of the first byte set, the address is a group's: no interface has it.
    if (((*mac)[0] & 0x01) != 0) throw zonepoint::Failure("a multicast MAC address");
    // The modified EUI-64 id: the universal/local bit flipped, ff:fe in the middle.
    host.id[8] = static_cast<unsigned char>((*mac)[0] ^ 0x02);
    host.id[9] = (*mac)[1];
    host.id[10] = (*mac)[2];
    host.id[11] = 0xff;
    host.id[12] = 0xfe;
    host.id[13] = (*mac)[3];
    host.id[14] = (*mac)[4];
    host.id[15] = (*mac)[5];
    for (unsigned char byte : *mac) {
      constexpr char kDigits[] = "0123456789abcdef";
      if (!host.text.empty()) host.text += ':';
      host.text += kDigits[byte >> 4];
      host.text += kDigits[byte & 0x0F];
    }
    if (setInPrefix(host.id, prefixLength)) {
      throw zonepoint::Failure("whose EUI-64 id " + zonepoint::ipv6Text(host.id) +
                               " sets bits of the " + prefix);
    }
    return host;
  }
  const auto id = zonepoint::parseIpv6(text);
  if (!id) {
    throw zonepoint::Failure(
        "which is neither an interface id such as \"::1:2:3:4\" nor a MAC address");
  }
  host.id = *id;
  host.text = zonepoint::ipv6Text(*id);
  if (setInPrefix(host.id, prefixLength)) {
    throw zonepoint::Failure("which sets bits of the " + prefix +
                             " (an interface id is zero there)");
  }
  if (std::ranges::all_of(host.id, [](unsigned char byte) { return byte == 0; })) {
    // Every address of the prefix with a zero id is its routers' anycast address.
    throw zonepoint::Failure("the zero id, the LAN's router anycast address");
  }
  return host;
}

Ipv6Bytes joinedAddress(const Ipv6Bytes& machine, const HostId& host) {
  Ipv6Bytes address = host.id;
  const size_t whole = host.prefixLength / 8;
  std::copy_n(machine.begin(), whole, address.begin());
  if (const unsigned rest = host.prefixLength % 8; rest != 0) {
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    address[whole] = static_cast<unsigned char>((machine[whole] & mask) | (host.id[whole] & ~mask));
  }
  return address;
}

std::string prefixText(const Ipv6Bytes& machine, const HostId& host) {
  HostId zero = host;
  zero.id = {};
  return zonepoint::ipv6Text(joinedAddress(machine, zero)) + "/" +
         std::to_string(host.prefixLength);
}

std::string hostAddress(const HostId& host, std::string_view machine) {
  const auto bytes = zonepoint::parseIpv6(machine);
  if (!bytes) throw zonepoint::Failure("not an IPv6 address: " + std::string(machine));
  const Ipv6Bytes address = joinedAddress(*bytes, host);
  std::string text = zonepoint::ipv6Text(address);
  if (const auto block = zonepoint::notPublic6(address)) {
    throw zonepoint::Failure("the address of hostid6 " + host.text + " on " +
                             prefixText(*bytes, host) + ", " + text +
                             ", is not a public address (" + *block + ")");
  }
  return text;
}

}  // namespace lan
