#include "upnp/gateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <array>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include "report.h"

namespace upnp {
namespace {

using zonepoint::Failure;

struct FreeDevices {
  void operator()(UPNPDev* list) const noexcept { freeUPNPDevlist(list); }
};
using Devices = std::unique_ptr<UPNPDev, FreeDevices>;

// The control URLs of one gateway, which UPNP_GetValidIGD fills: zeroed until then, so that
// FreeUPNPUrls frees nothing when no gateway was chosen.
class Urls {
 public:
  Urls() = default;
  Urls(const Urls&) = delete;
  Urls& operator=(const Urls&) = delete;
  ~Urls() { FreeUPNPUrls(&urls_); }
  UPNPUrls* get() { return &urls_; }

 private:
  UPNPUrls urls_{};
};

std::string seconds(std::chrono::milliseconds bound) {
  const auto tenths = bound.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10)) +
         " s";
}

// The exchange itself, bounded only by miniupnpc's own timeouts on each connection and read.
std::string ask(std::chrono::milliseconds discovery) {
  // What a gateway answers to: the device, or either of the services that hold its WAN address.
  // All are searched for at once (searchalltypes), so that discovery waits its delay once, not
  // once a type as miniupnpc's upnpDiscover does when nothing answers.
  static constexpr const char* kSearched[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                              "urn:schemas-upnp-org:service:WANIPConnection:1",
                                              "urn:schemas-upnp-org:service:WANPPPConnection:1",
                                              nullptr};
  int error = 0;
  // MiniSSDPd's list where it runs, IPv4, ttl 2 (miniupnpc's default): the gateway is on this link.
  const Devices devices(upnpDiscoverDevices(kSearched, static_cast<int>(discovery.count()), nullptr,
                                            nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 1));
  if (!devices) {
    throw Failure("no UPnP device on the LAN answered a search within " + seconds(discovery));
  }
  Urls urls;
  IGDdatas data{};
  std::array<char, 64> lanAddress{};
#if MINIUPNPC_API_VERSION >= 18
  // 1: a connected gateway; 2: one whose WAN address is private or reserved; 3: one that says
  // it is not connected, which still knows the address its WAN side holds, if any; 4: UPnP
  // devices, none of them a gateway.
  std::array<char, 64> wanAddress{};
  const int found = UPNP_GetValidIGD(devices.get(), urls.get(), &data, lanAddress.data(),
                                     static_cast<int>(lanAddress.size()), wanAddress.data(),
                                     static_cast<int>(wanAddress.size()));
  const bool gateway = found >= 1 && found <= 3;
#else
  // 1: a connected gateway; 2: one that says it is not connected (as when its WAN address is
  // private or reserved), which still knows the address its WAN side holds, if any; 3: UPnP
  // devices, none of them a gateway.
  const int found = UPNP_GetValidIGD(devices.get(), urls.get(), &data, lanAddress.data(),
                                     static_cast<int>(lanAddress.size()));
  const bool gateway = found == 1 || found == 2;
#endif
  if (!gateway) {
    throw Failure("no UPnP device that answered on the LAN is an Internet gateway");
  }
  // miniupnpc's buffer for the address: 15 characters of a dotted quad and the NUL.
  std::array<char, 16> external{};
  const int status =
      UPNP_GetExternalIPAddress(urls.get()->controlURL, data.first.servicetype, external.data());
  if (status != UPNPCOMMAND_SUCCESS) {
    const char* reason = strupnperror(status);
    throw Failure("the router refused GetExternalIPAddress: " +
                  (reason != nullptr ? std::string(reason) : "error " + std::to_string(status)));
  }
  external.back() = '\0';
  return external.data();
}

}  // namespace

std::string routerAddress(const Bounds& bounds) {
  // miniupnpc bounds each connection and each read, not a whole exchange: a router that trickles
  // its answer could hold the run for minutes. The exchange runs on its own thread, which is
  // left to end by itself when the bound passes first; it touches nothing but its own state.
  std::promise<std::string> promise;
  std::future<std::string> answer = promise.get_future();
  std::thread([discovery = bounds.discovery, promise = std::move(promise)]() mutable {
    try {
      promise.set_value(ask(discovery));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
  if (answer.wait_for(bounds.whole) != std::future_status::ready) {
    throw Failure("the router did not answer within " + seconds(bounds.whole));
  }
  return answer.get();
}

}  // namespace upnp
