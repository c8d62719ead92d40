#include "interface_source.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "address.h"
#include "report.h"

namespace zonepoint {
namespace {

// Why an IPv6 address is not one a name should point at for long, or "" when it is stable.
// A temporary address is replaced every day or so; a deprecated one is on its way out (its
// prefix withdrawn); the others may still turn out to belong to another host.
std::string_view unstable(const netlink::Address& address) {
  constexpr struct {
    std::uint32_t flag;
    const char* word;
  } kUnstable[] = {
      {IFA_F_TEMPORARY, "temporary"},   {IFA_F_DADFAILED, "DAD failed"},
      {IFA_F_TENTATIVE, "tentative"},   {IFA_F_OPTIMISTIC, "optimistic"},
      {IFA_F_DEPRECATED, "deprecated"},
  };
  for (const auto& [flag, word] : kUnstable) {
    if ((address.flags & flag) != 0) return word;
  }
  if (address.preferred == 0) return "deprecated";
  return "";
}

// `address` as text, with the block that keeps it from being public ("" when it is public).
struct Judged {
  std::string text;
  std::string block;
  bool nat = false;  // a private or shared IPv4 address, which only a NAT gets out from
};
Judged judged(Family family, const netlink::Address& address) {
  if (family == Family::ipv6) {
    Ipv6Bytes bytes{};
    std::copy_n(address.bytes.begin(), std::min(address.bytes.size(), bytes.size()), bytes.begin());
    return {ipv6Text(bytes), notPublic6(bytes).value_or("")};
  }
  Ipv4Bytes bytes{};
  std::copy_n(address.bytes.begin(), std::min(address.bytes.size(), bytes.size()), bytes.begin());
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, bytes.data(), text.data(), text.size());
  return {text.data(), notPublicBlock(bytes).value_or(""), behindNat(bytes)};
}

}  // namespace

std::string chooseAddress(Family family, const std::vector<netlink::Address>& held) {
  const size_t width = family == Family::ipv4 ? 4 : 16;
  const netlink::Address* best = nullptr;
  std::string holds;  // each address held and why it is passed over
  bool nat = false;   // one of them is private: the machine is behind a NAT
  for (const netlink::Address& address : held) {
    if (address.bytes.size() != width) continue;
    const Judged judge = judged(family, address);
    std::string why = judge.block;
    if (why.empty() && family == Family::ipv6) why = unstable(address);
    if (why.empty()) {
      if (best == nullptr || address.bytes < best->bytes) best = &address;
      continue;
    }
    nat = nat || judge.nat;
    holds += (holds.empty() ? "" : ", ") + judge.text + " (" + why + ")";
  }
  if (best != nullptr) return judged(family, *best).text;
  if (holds.empty()) {
    throw Failure(family == Family::ipv4 ? "it holds no IPv4 address" : "it holds no IPv6 address");
  }
  if (nat) {
    throw Failure("it holds " + holds +
                  ", no public IPv4 address: this machine is behind NAT, whose public address "
                  "only a web service can tell, such as " +
                  kAddressService + " in \"address\"");
  }
  if (family == Family::ipv4) throw Failure("it holds no public IPv4 address: " + holds);
  throw Failure("it holds no stable public IPv6 address: " + holds);
}

std::string interfaceAddress(Family family, const InterfaceSource& source,
                             std::vector<std::string>* held) {
  const netlink::Interface interface =
      netlink::readInterface(source.name, family == Family::ipv4 ? AF_INET : AF_INET6);
  if (held != nullptr && family == Family::ipv4) {
    for (const netlink::Address& address : interface.addresses) {
      if (address.bytes.size() == 4) held->push_back(judged(family, address).text);
    }
  }
  if (!interface.exists) throw Failure("there is no such interface");
  if (!interface.up) throw Failure("it is down");
  if (!interface.carrier) throw Failure("it is up but has no carrier");
  return chooseAddress(family, interface.addresses);
}

}  // namespace zonepoint
