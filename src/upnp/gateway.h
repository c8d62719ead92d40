#pragma once

#include <chrono>
#include <string>

// The LAN's Internet gateway as UPnP IGD describes it: found by SSDP, asked for its WAN address.
namespace upnp {

/// How long the router is waited for.
struct Bounds {
  /// How long SSDP discovery waits for gateways to answer a search.
  std::chrono::milliseconds discovery{2000};
  /// The whole exchange: discovery, the device descriptions and the SOAP calls.
  std::chrono::milliseconds whole{10000};
};

/// The WAN address the LAN's gateway gives in its GetExternalIPAddress answer, as it gave it
/// (unchecked, and empty when the router leaves it out), within `bounds`. Throws
/// zonepoint::Failure saying what failed: no gateway found, the call refused, or no answer in time.
std::string routerAddress(const Bounds& bounds);

}  // namespace upnp
