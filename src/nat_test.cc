/*
 * Checks the block lookup and the warning texts with two tables, each walked by a loop that names
 * the failing row in its trace. The first table probes both sides of block edges and text that is
 * no address. The second compares whole messages, so a change of wording in the code has to be
 * made here as well. The functions under test keep no state, so the order of the rows does not
 * matter.
 */
#include "nat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zonepoint {
namespace {

TEST(NatBlock, NamesCarrierGradeAndPrivateBlocksOnly) {
  struct Row {
    const char* name;
    // A std::string, not a C string, because one row carries a NUL as its ninth byte, which a C
    // string would lose.
    std::string address;
    // Comparing optionals checks both whether a block is found and the exact text that names it.
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"carrier-grade start", "100.64.0.0", "100.64.0.0/10, carrier-grade NAT"},
      {"carrier-grade end", "100.127.255.255", "100.64.0.0/10, carrier-grade NAT"},
      {"below carrier-grade", "100.63.255.255", std::nullopt},
      {"above carrier-grade", "100.128.0.0", std::nullopt},
      {"ten", "10.20.30.40", "10.0.0.0/8, private"},
      {"ten's last", "10.255.255.255", "10.0.0.0/8, private"},
      {"before ten", "9.255.255.255", std::nullopt},
      {"after ten", "11.0.0.0", std::nullopt},
      {"172.16 start", "172.16.0.1", "172.16.0.0/12, private"},
      {"172.16 end", "172.31.255.255", "172.16.0.0/12, private"},
      {"below 172.16", "172.15.255.255", std::nullopt},
      {"above 172.16", "172.32.0.0", std::nullopt},
      {"192.168", "192.168.1.1", "192.168.0.0/16, private"},
      {"192.168's last", "192.168.255.255", "192.168.0.0/16, private"},
      {"192.169", "192.169.0.1", std::nullopt},
      {"public", "203.0.113.7", std::nullopt},
      // Blocks that are not public either, but say nothing about a NAT in front.
      {"loopback", "127.0.0.1", std::nullopt},
      {"link-local", "169.254.1.1", std::nullopt},
      {"empty", "", std::nullopt},
      {"not an address", "router", std::nullopt},
      {"trailing text", "10.0.0.1 x", std::nullopt},
      {"too long", "10.0.0.1000000000", std::nullopt},
      {"nul inside", std::string("10.0.0.1\0", 9), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(natBlock(row.address), row.want);
  }
}

TEST(NatWarning, SaysWhyInboundConnectionsStop) {
  struct Row {
    const char* name;
    bool router;  // else this machine's interface "eth0"
    // An empty value differs by side: for the router it stands for an answer without an address
    // and warns, for the machine it gives nothing.
    std::string held;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"carrier-grade router", true, "100.72.1.2",
       "warning: the router's WAN address is 100.72.1.2 (100.64.0.0/10, carrier-grade NAT) while "
       "the address services see 203.0.113.7: the line is behind the carrier's NAT, so inbound "
       "connections to 203.0.113.7 will not reach this machine"},
      {"private router", true, "192.168.0.20",
       "warning: the router's WAN address is 192.168.0.20 (192.168.0.0/16, private) while the "
       "address services see 203.0.113.7: another NAT stands in front of the router, so inbound "
       "connections to 203.0.113.7 will not reach this machine"},
      {"router without an address", true, "",
       "warning: the router gives no WAN address over UPnP, as routers do when theirs is private "
       "or carrier-grade NAT, while the address services see 203.0.113.7: another NAT stands in "
       "front of the router, so inbound connections to 203.0.113.7 will not reach this machine"},
      {"public router", true, "203.0.113.7", std::nullopt},
      {"router with another public address", true, "198.51.100.1", std::nullopt},
      {"carrier-grade machine", false, "100.64.0.9",
       "warning: eth0 holds 100.64.0.9 (100.64.0.0/10, carrier-grade NAT) while the address "
       "services see 203.0.113.7: the line is behind the carrier's NAT, so inbound connections "
       "to 203.0.113.7 will not reach this machine"},
      {"private machine", false, "192.168.1.10", std::nullopt},
      {"machine without an address", false, "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.router ? routerNatWarning(row.held, "203.0.113.7")
                         : machineNatWarning("eth0", row.held, "203.0.113.7"),
              row.want);
  }
}

}  // namespace
}  // namespace zonepoint
