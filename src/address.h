#pragma once

#include <string>
#include <string_view>

namespace zonepoint {

/// The public address service: answers a GET of its root with the caller's IPv4 address.
inline constexpr char kAddressService[] = "https://api.ipify.org";

/// The address service's answer with surrounding ASCII white space removed, when that is a
/// dotted-quad IPv4 address. Throws Failure quoting (a shortened, escaped form of) the answer
/// otherwise, and naming the address and its range when it is not a public unicast address
/// (this network, private, shared, loopback, link-local, multicast, reserved or broadcast).
std::string checkAddress(std::string_view answer);

}  // namespace zonepoint
