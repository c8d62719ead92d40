#pragma once

#include <optional>
#include <string>

namespace zonepoint {

/// The addresses the command line gives in place of a lookup (--address, --address6), as typed.
struct GivenAddresses {
  std::optional<std::string> ipv4;  // --address
  std::optional<std::string> ipv6;  // --address6
};

/// `given` checked by the rules an address service's answer is checked by, each in the form a
/// run uses (IPv6 in RFC 5952 form). Throws Failure naming the option when one is not a public
/// address of its family.
GivenAddresses checkGiven(const GivenAddresses& given);

}  // namespace zonepoint
