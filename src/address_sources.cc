#include "address_sources.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "address.h"
#include "interface_source.h"
#include "json/reader.h"
#include "nat.h"
#include "output.h"
#include "porkbun/calls.h"
#include "report.h"
#include "shown.h"
#include "text.h"
#include "upnp/gateway.h"

namespace zonepoint {
namespace {

// How the lines name the services of `family`, and the address they are asked for.
const char* servicesWord(Family family) {
  return family == Family::ipv4 ? "address service" : "IPv6 address service";
}
const char* addressWord(Family family) {
  return family == Family::ipv4 ? "an IPv4 address" : "an IPv6 address";
}

// What a service said, as one line's end: "answered ADDRESS" or "failed: REASON".
std::string saying(const std::optional<std::string>& address, const std::string& reason) {
  return address ? "answered " + *address : "failed: " + reason;
}

// The address in one service's answer, checked; or a Failure saying why there is none. A status
// above 299 is told in one line (the status and the start of the body), not as a status report.
std::string addressOf(http::Client& client, Family family, const http::Url& url,
                      const Sources& sources) {
  const http::Reach reach = family == Family::ipv4 ? http::Reach::ipv4Only : http::Reach::ipv6Only;
  const bool ping = porkbun::isPing(url);
  http::Response response =
      ping ? porkbun::ping(client, url.given(), sources.apiSecret, sources.apiKey, reach)
           : client.get(url.given(), reach);
  if (response.status > 299) {
    throw Failure("status " + std::to_string(response.status) + ", " +
                  excerpt(response.body, sources.mask));
  }
  checkE(response.readError);
  std::string answer;
  if (ping) {
    // Its answer is a few dozen bytes: a larger one is not decoded into a tree at all.
    constexpr size_t kLargestPing = size_t{64} << 10;
    if (response.body.size() > kLargestPing) {
      throw Failure("the ping answer: larger than " + std::to_string(kLargestPing) + " bytes");
    }
    nlohmann::json doc;
    try {
      doc = json::decodeObject(response.body);
    } catch (const Failure& e) {
      throw Failure(std::string("the ping answer: ") + e.what());
    }
    answer = json::memberText(doc, "yourIp", "the ping answer");
  } else {
    answer = response.body.view();
  }
  return family == Family::ipv4 ? checkAddress(answer, sources.mask)
                                : checkAddress6(answer, sources.mask);
}

// The router's WAN address, checked as a service's answer is; `said` keeps what it gave, for
// the warning once the services agree.
std::string routerAddressOf(const Sources& sources, std::optional<std::string>& said) {
  std::string wan = upnp::routerAddress(upnp::Bounds{});
  said = wan;
  if (wan.empty()) {
    throw Failure(
        "the router gave no WAN address (routers leave it out when it is private or "
        "carrier-grade NAT)");
  }
  return checkAddress(wan, sources.mask, "the router answered");
}

// The address one source gives, checked; or a Failure saying why there is none.
struct Ask {
  http::Client& client;
  Family family;
  const Sources& sources;
  std::optional<std::string>& routerSaid;  // the router's answer, unchecked, once asked
  // (name, address) of each IPv4 address an interface that gave none holds, for the warning
  std::vector<std::pair<std::string, std::string>>& interfacesHeld;
  std::string operator()(const http::Url& url) const {
    return addressOf(client, family, url, sources);
  }
  std::string operator()(const InterfaceSource& interface) const {
    std::vector<std::string> held;
    try {
      return interfaceAddress(family, interface, &held);
    } catch (const Failure&) {
      for (std::string& address : held) {
        interfacesHeld.emplace_back(sourceName(interface), std::move(address));
      }
      throw;
    }
  }
  std::string operator()(const RouterSource& /*router*/) const {
    return routerAddressOf(sources, routerSaid);
  }
};

}  // namespace

std::optional<std::string> Agreement::answered(const std::string& service,
                                               const std::string& address) {
  // Stored before counting, so the new answer counts itself and with `needed_` of 1 the first
  // address wins at once.
  said_.push_back({service, address, ""});
  const auto same = std::ranges::count_if(
      said_, [&](const Said& said) { return said.address && *said.address == address; });
  if (static_cast<size_t>(same) >= needed_) return address;
  return std::nullopt;
}

void Agreement::failed(const std::string& service, const std::string& reason) {
  // A failure uses up one of the listed services, which is how hopeless() sees fewer left.
  said_.push_back({service, std::nullopt, reason});
}

bool Agreement::hopeless() const {
  size_t best = 0;
  for (const Said& said : said_) {
    // Failures have to be skipped: two empty optionals compare equal and would count as agreeing.
    if (!said.address) continue;
    const auto same = std::ranges::count_if(
        said_, [&](const Said& other) { return other.address == said.address; });
    best = std::max(best, static_cast<size_t>(same));
  }
  // With 3 needed of 4, two different answers give 1 + 2 = 3, still possible; a third different
  // one gives 1 + 1 = 2, hopeless. The subtraction is unsigned, so no more answers may be noted
  // than there are services.
  return best + (services_ - said_.size()) < needed_;
}

std::string Agreement::report(Family family, const std::vector<AddressSource>& services) const {
  std::string message =
      needed_ == 1 ? std::string("no address service gave ") + addressWord(family) + ": "
                   : std::string("the address services did not agree on ") + addressWord(family) +
                         " (" + std::to_string(needed_) + " must give the same): ";
  for (size_t i = 0; i < said_.size(); ++i) {
    message +=
        (i == 0 ? "" : "; ") + said_[i].service + " " + saying(said_[i].address, said_[i].reason);
  }
  if (said_.size() < services.size()) {
    message += "; not asked, too few left to agree:";
    for (size_t i = said_.size(); i < services.size(); ++i)
      message += " " + sourceName(services[i]);
  }
  return message;
}

std::string lookUpAddress(http::Client& client, Family family, const Sources& sources) {
  Agreement agreement(sources.needed, sources.urls.size());
  std::optional<std::string> routerSaid;
  std::vector<std::pair<std::string, std::string>> interfacesHeld;
  for (const AddressSource& source : sources.urls) {
    if (agreement.hopeless()) break;
    const std::string origin = sourceName(source);
    const auto* url = std::get_if<http::Url>(&source);
    const std::string lead =
        url != nullptr ? std::string(servicesWord(family)) + " " + origin + " " : origin + " ";
    try {
      const std::string address =
          std::visit(Ask{client, family, sources, routerSaid, interfacesHeld}, source);
      // An interface's or the router's line tells where the address came from, in a dry run
      // too; a web service's answer is said only when several must agree.
      if (sources.needed > 1 || url == nullptr) {
        printLine(lead + saying(address, ""), sources.mask);
      }
      if (auto agreed = agreement.answered(origin, address)) {
        if (routerSaid) {
          if (auto warning = routerNatWarning(*routerSaid, *agreed)) {
            printLine(*warning, sources.mask);
          }
        }
        // One warning for each interface that holds a carrier-grade NAT address.
        std::string warned;
        for (const auto& [name, held] : interfacesHeld) {
          if (name == warned) continue;
          if (auto warning = machineNatWarning(name, held, *agreed)) {
            printLine(*warning, sources.mask);
            warned = name;
          }
        }
        return *std::move(agreed);
      }
    } catch (const Failure& failure) {
      printLine(lead + saying(std::nullopt, failure.what()), sources.mask);
      agreement.failed(origin, failure.what());
    }
  }
  throw Failure(agreement.report(family, sources.urls));
}

}  // namespace zonepoint
