#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "shown.h"

namespace zonepoint {

/// The public address service: answers a GET of its root with the caller's IPv4 address.
inline constexpr char kAddressService[] = "https://api.ipify.org";

/// The address service's answer with surrounding ASCII white space removed, when that is a
/// dotted-quad IPv4 address. Throws Failure quoting (a shortened, escaped form of) the answer
/// otherwise, and naming the address and its range when it is not a public unicast address
/// (this network, private, shared, loopback, link-local, multicast, reserved or broadcast). The
/// message says `said` before what it quotes.
std::string checkAddress(std::string_view answer, const KeyMask& mask = {},
                         std::string_view said = "the public address service answered");

/// An IPv4 address as 4 bytes in network byte order.
using Ipv4Bytes = std::array<unsigned char, 4>;

/// The block that keeps `address` from being public, as checkAddress names it ("10.0.0.0/8,
/// private"), or nothing when it is a public unicast address.
std::optional<std::string> notPublicBlock(const Ipv4Bytes& address);

/// Whether `address` is private or carrier-grade NAT's: one a machine reaches the internet
/// from only through a NAT.
bool behindNat(const Ipv4Bytes& address);

/// The IPv6 address service: reachable over IPv6 only, it answers with the caller's IPv6 address.
inline constexpr char kAddressService6[] = "https://api6.ipify.org";

/// An IPv6 address as 16 bytes in network byte order.
using Ipv6Bytes = std::array<unsigned char, 16>;

/// `text` as an IPv6 address in any of its text forms (upper or lower case, zeros written out
/// or left out, a dotted IPv4 tail), or nothing when it is not one. Nothing is trimmed.
std::optional<Ipv6Bytes> parseIpv6(std::string_view text);

/// `address` in the form RFC 5952 asks for (lower case, zeros shortened).
std::string ipv6Text(const Ipv6Bytes& address);

/// The IPv6 address service's answer with surrounding ASCII white space removed, when that is one
/// IPv6 address, in RFC 5952 form. Throws Failure quoting (a shortened, escaped form of) the
/// answer otherwise, and naming the address and the block of IANA's special-purpose registry
/// that holds it when it is not a globally reachable unicast address (outside 2000::/3, or one
/// of the registry's blocks inside it that are not globally reachable). The message says `said`
/// before what it quotes.
std::string checkAddress6(std::string_view answer, const KeyMask& mask = {},
                          std::string_view said = "the IPv6 address service answered");

/// The block that checkAddress6 would name for `address` when it is not a globally reachable
/// unicast address, or nothing when it is one.
std::optional<std::string> notPublic6(const Ipv6Bytes& address);

}  // namespace zonepoint
