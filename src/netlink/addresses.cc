/*
 * Asks the kernel over one netlink socket for an interface and then for its addresses, and copies
 * the answers into plain values. The link comes first because its index picks its addresses out of
 * the list. Each libnl object is owned by a unique_ptr with a matching deleter, so it is released
 * on early returns and when check throws.
 */
#include "netlink/addresses.h"

#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>

#include <memory>
#include <span>

#include "report.h"

namespace netlink {
namespace {

struct FreeSocket {
  void operator()(nl_sock* socket) const noexcept { nl_socket_free(socket); }
};
struct FreeCache {
  void operator()(nl_cache* cache) const noexcept { nl_cache_free(cache); }
};
// A link is reference counted: this gives back our reference rather than freeing the object
// outright.
struct PutLink {
  void operator()(rtnl_link* link) const noexcept { rtnl_link_put(link); }
};
using Socket = std::unique_ptr<nl_sock, FreeSocket>;
using Cache = std::unique_ptr<nl_cache, FreeCache>;
using Link = std::unique_ptr<rtnl_link, PutLink>;

// libnl returns a negative NLE_* code on failure.
void check(int code, const char* what) {
  if (code < 0) {
    throw zonepoint::Failure(std::string("netlink: ") + what + ": " + nl_geterror(code));
  }
}

Socket connected() {
  Socket socket(nl_socket_alloc());
  if (!socket) throw zonepoint::Failure("netlink: out of memory for a socket");
  check(nl_connect(socket.get(), NETLINK_ROUTE), "connecting to the kernel");
  return socket;
}

}  // namespace

Interface readInterface(const std::string& name, int family) {
  const Socket socket = connected();
  Interface interface;
  rtnl_link* found = nullptr;
  const int got = rtnl_link_get_kernel(socket.get(), 0, name.c_str(), &found);
  // Takes ownership before the code is checked, so that no path below leaks the link; on failure
  // the pointer may still be null, which unique_ptr leaves alone.
  const Link link(found);
  // Has to precede check, which would turn a missing interface into a Failure.
  if (got == -NLE_OBJ_NOTFOUND || got == -NLE_NODEV) return interface;
  check(got, "reading the interface");
  interface.exists = true;
  const unsigned flags = rtnl_link_get_flags(link.get());
  interface.up = (flags & IFF_UP) != 0;
  interface.carrier = (flags & IFF_RUNNING) != 0;
  const int index = rtnl_link_get_ifindex(link.get());

  nl_cache* listed = nullptr;
  check(rtnl_addr_alloc_cache(socket.get(), &listed), "reading the addresses");
  const Cache cache(listed);
  for (nl_object* object = nl_cache_get_first(cache.get()); object != nullptr;
       object = nl_cache_get_next(object)) {
    // Every object of an address cache is an address.
    auto* address = reinterpret_cast<rtnl_addr*>(object);
    // The cache lists the addresses of the whole machine, in both families, so the others are
    // skipped here.
    if (rtnl_addr_get_ifindex(address) != index || rtnl_addr_get_family(address) != family) {
      continue;
    }
    nl_addr* local = rtnl_addr_get_local(address);
    if (local == nullptr) continue;
    const std::span bytes(static_cast<const unsigned char*>(nl_addr_get_binary_addr(local)),
                          nl_addr_get_len(local));
    // The bytes are copied since the span points into the cache, which is freed on return.
    interface.addresses.push_back({{bytes.begin(), bytes.end()},
                                   static_cast<unsigned>(rtnl_addr_get_prefixlen(address)),
                                   rtnl_addr_get_flags(address),
                                   rtnl_addr_get_preferred_lifetime(address),
                                   rtnl_addr_get_valid_lifetime(address)});
  }
  return interface;
}

}  // namespace netlink
