#pragma once

#include <string>
#include <vector>

#include "address_source.h"
#include "address_sources.h"
#include "netlink/addresses.h"

// The address an interface of this machine gives a run: read from the kernel, no network call.
namespace zonepoint {

/// Of the addresses of `family` an interface holds, the one a run publishes, as text (IPv6 in
/// RFC 5952 form). IPv6: the numerically lowest of the global unicast addresses (those
/// checkAddress6 takes) that are stable: not temporary, deprecated (or of no preferred
/// lifetime left), tentative, optimistic or DAD-failed. IPv4: the numerically lowest public one
/// (those checkAddress takes). Throws Failure saying what the interface holds when none is.
std::string chooseAddress(Family family, const std::vector<netlink::Address>& held);

/// The address `source` gives for `family`: chooseAddress of what the kernel holds for it.
/// Throws Failure naming what is wrong: no such interface, down, no carrier, no address fit
/// to publish, or the kernel not answering. `held`, when given, gets every IPv4 address the
/// interface holds, as text, once the kernel answered.
std::string interfaceAddress(Family family, const InterfaceSource& source,
                             std::vector<std::string>* held = nullptr);

}  // namespace zonepoint
