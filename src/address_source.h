#pragma once

#include <string>
#include <variant>

#include "http/url.h"

namespace zonepoint {

/// An interface of this machine, named as the kernel names it ("eth0"), whose own address the
/// kernel holds: read without any network call.
struct InterfaceSource {
  std::string name;
  bool operator==(const InterfaceSource&) const = default;
};

/// The LAN's router, asked for its WAN address over UPnP IGD: "router" in "address".
struct RouterSource {
  bool operator==(const RouterSource&) const = default;
};

/// The entry of "address" that asks the LAN's router for its WAN address over UPnP IGD.
inline constexpr char kRouterSource[] = "router";

/// One element of "address" or "address6": a web service asked over https, an interface, or
/// the router.
/// A new kind of source is one more alternative here; every visit of it then has to say what
/// that kind does.
using AddressSource = std::variant<http::Url, InterfaceSource, RouterSource>;

/// How the lines and reports name `source`: a service by its origin (never its path, which may
/// hold a token), an interface as "interface NAME", the router as "router over UPnP".
std::string sourceName(const AddressSource& source);

}  // namespace zonepoint
