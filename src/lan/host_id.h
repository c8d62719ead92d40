#pragma once

#include <string>
#include <string_view>

#include "address.h"

namespace lan {

/// The prefix length a host's id is joined to when its entry gives none: the /64 of SLAAC.
inline constexpr unsigned kDefaultPrefix = 64;
/// The shortest prefix a LAN may have: no site is delegated more than a /48.
inline constexpr unsigned kMinPrefix = 48;
/// The longest: at least one bit of the address is the host's.
inline constexpr unsigned kMaxPrefix = 127;

/// Another host of this machine's LAN: its interface id and the prefix it shares with this
/// machine.
struct HostId {
  zonepoint::Ipv6Bytes id{};  // zero in the prefix's bits, not zero as a whole
  unsigned prefixLength = kDefaultPrefix;
  std::string text;  // as a line shows it: the id (RFC 5952), or the MAC address in lower case
};

/// `text` as a host's id on a LAN of `prefixLength` bits (kMinPrefix to kMaxPrefix): an IPv6
/// address whose first prefixLength bits are zero, or a MAC address (six pairs of hex digits
/// separated by ":" or by "-") turned into its modified EUI-64 id. Throws zonepoint::Failure
/// saying what is wrong in the words that follow "holds TEXT, " in a refusal: neither form, a
/// multicast MAC address, the zero id, or bits set in the prefix.
HostId readHostId(std::string_view text, unsigned prefixLength);

/// The address of `host` on the LAN of `machine`: the prefix's bits of `machine`, the rest of
/// `host.id`.
zonepoint::Ipv6Bytes joinedAddress(const zonepoint::Ipv6Bytes& machine, const HostId& host);

/// The prefix of `machine` that `host` is joined to, as "2001:db8:1:2::/64".
std::string prefixText(const zonepoint::Ipv6Bytes& machine, const HostId& host);

/// The address of `host` beside `machine`, this machine's IPv6 address, in RFC 5952 form.
/// Throws zonepoint::Failure naming the host, the prefix and the block when the address is not
/// a globally reachable unicast one.
std::string hostAddress(const HostId& host, std::string_view machine);

}  // namespace lan
