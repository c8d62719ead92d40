#pragma once

#include <cstdint>
#include <string>
#include <vector>

// This machine's interfaces and the addresses the kernel holds on them, read over rtnetlink.
namespace netlink {

/// One address of an interface as the kernel lists it.
struct Address {
  std::vector<unsigned char> bytes;  // network byte order: 4 bytes for IPv4, 16 for IPv6
  unsigned prefixLength = 0;
  std::uint32_t flags = 0;      // IFA_F_* of <linux/if_addr.h>
  std::uint32_t preferred = 0;  // seconds left of its preferred lifetime; ~0: forever
  std::uint32_t valid = 0;      // seconds left of its valid lifetime; ~0: forever
  bool operator==(const Address&) const = default;
};

/// What the kernel holds for one interface name.
struct Interface {
  bool exists = false;
  bool up = false;                 // administratively up (IFF_UP)
  bool carrier = false;            // its link is running (IFF_RUNNING)
  std::vector<Address> addresses;  // of the family asked for, in the kernel's order
};

/// The interface called `name` and its addresses of `family` (AF_INET or AF_INET6), in one
/// netlink conversation. Throws zonepoint::Failure with libnl's reason when the kernel cannot
/// be asked; a missing interface is `exists` false, not a failure.
Interface readInterface(const std::string& name, int family);

}  // namespace netlink
