#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address_source.h"
#include "http/exchange.h"
#include "http/url.h"

// The address services a configuration lists ("address", "address6"): asked in order, the first
// public answer winning, or, when several must agree, until that many give the same address.
namespace zonepoint {

/// The family an address lookup is for.
enum class Family : unsigned char { ipv4, ipv6 };

/// The answers of the services asked so far, in order, and whether enough gave one address.
class Agreement {
 public:
  /// `needed` (at least 1) of the `services` listed must give the same address.
  Agreement(size_t needed, size_t services) : needed_(needed), services_(services) {}

  /// Notes that `service` answered `address`; gives the address once `needed` answers named it.
  std::optional<std::string> answered(const std::string& service, const std::string& address);

  /// Notes that `service` gave no address, for `reason`.
  void failed(const std::string& service, const std::string& reason);

  /// Whether the services not asked yet are too few to bring any address to `needed`.
  bool hopeless() const;

  /// The message that ends a lookup without an address: every service asked and what it said,
  /// then those left unasked, of `services` (all the services listed, in order).
  std::string report(Family family, const std::vector<AddressSource>& services) const;

 private:
  struct Said {
    std::string service;
    std::optional<std::string> address;  // none: it failed, for `reason`
    std::string reason;
  };
  size_t needed_;
  size_t services_;
  std::vector<Said> said_;
};

/// What the lookup of one family needs from the configuration.
struct Sources {
  const std::vector<AddressSource>& urls;  // in order, as the configuration checked; not empty
  size_t needed;                           // 1 to urls.size()
  const std::string& apiSecret;            // sent to Porkbun's ping only
  const std::string& apiKey;
  const KeyMask& mask;  // what the failures quote of an answer keeps whole
};

/// Asks the services of `sources` in turn for this machine's address of `family` until
/// `sources.needed` of them give the same public address, and returns it. A plain service is
/// sent a GET and answers in plain text; Porkbun's ping is called as the provider's other calls
/// are and answers in "yourIp"; an interface is read from the kernel (interfaceAddress). Each
/// failure is a line, and so is each answer when more than one must agree or it came from an
/// interface. The router, when listed, is asked over UPnP IGD, and its answer taken as a
/// service's; when it gives a carrier-grade NAT or private address, or none, while the services
/// agree on a public one, a warning line says so; so does one when an interface that gave no
/// address holds a carrier-grade NAT one. Throws Failure with Agreement::report when no address
/// gets enough answers.
std::string lookUpAddress(http::Client& client, Family family, const Sources& sources);

}  // namespace zonepoint
