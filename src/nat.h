#pragma once

#include <optional>
#include <string>
#include <string_view>

// Whether the address that is published can be reached from the internet at all: an address
// this side of a carrier's NAT, or of a second NAT, says that inbound connections stop there.
namespace zonepoint {

/// The block that holds the dotted-quad IPv4 `address` when it is carrier-grade NAT
/// (100.64.0.0/10) or private (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16), as messages name it
/// ("100.64.0.0/10, carrier-grade NAT"); nothing for any other address or text.
std::optional<std::string> natBlock(std::string_view address);

/// The warning line for a run whose address services see `published` while the router's WAN
/// side holds `wan`: empty when the router left its address out of its answer (as routers do
/// when it is private or carrier-grade NAT). Nothing when `wan` is neither empty nor in a block
/// of natBlock.
std::optional<std::string> routerNatWarning(std::string_view wan, std::string_view published);

/// The warning line for a run whose address services see `published` while this machine's
/// interface `name` holds `address`: only a carrier-grade NAT address warns, for a private one
/// is the LAN behind a router that may forward connections to it.
std::optional<std::string> machineNatWarning(std::string_view name, std::string_view address,
                                             std::string_view published);

}  // namespace zonepoint
