#include "run.h"

#include <optional>
#include <string>

#include "address.h"
#include "address_sources.h"
#include "config.h"
#include "environment.h"
#include "file.h"
#include "http/exchange.h"
#include "http/libraries.h"
#include "output.h"
#include "reconcile/sync.h"
#include "report.h"
#include "version.h"

namespace zonepoint {

void run(Edits edits, health::HealthPings& pings) {
  http::checkTlsBackend();
  const FileContents file = readWholeFile(kConfigPath, kMaxConfigBytes);
  checkE(file.error);
  const Config config = parseConfig(file.data);

  http::ClientSettings settings{std::string("zonepoint/") + kVersion, captureEnvironment()};
  if (edits == Edits::send) pings = {settings, config.healthchecks, config.uptimeKuma};
  http::Client client(std::move(settings));
  // When both families are wanted, a failed lookup holds back only its own family's records:
  // the other's are still brought up to date, and the failure ends the run after them.
  const bool wantsA = config.wantsA();
  const bool wantsAAAA = config.wantsAAAA();
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::optional<Failure> heldBack;
  if (wantsA) {
    try {
      ipv4 = config.address.empty()
                 ? checkAddress(http::readBody(client.get(kAddressService)))
                 : lookUpAddress(client, Family::ipv4,
                                 {config.address, config.agree, config.apiSecret, config.apiKey});
      printLine("SERVER IP: " + *ipv4);
    } catch (const Failure& failure) {
      if (!wantsAAAA) throw;
      heldBack = failure;
    }
  }
  if (wantsAAAA) {
    try {
      ipv6 =
          config.address6.empty()
              ? checkAddress6(http::readBody(client.get(kAddressService6, http::Reach::ipv6Only)))
              : lookUpAddress(client, Family::ipv6,
                              {config.address6, config.agree, config.apiSecret, config.apiKey});
      printLine("SERVER IPv6: " + *ipv6);
    } catch (const Failure& failure) {
      if (heldBack || !wantsA) throw heldBack.value_or(failure);
      heldBack = failure;
    }
  }

  for (size_t i = 0; i < config.domains.size(); ++i) {
    reconcile::Target target;
    std::string domain;
    if (const auto& entry = config.entries[i]) {
      domain = entry->domain;
      if (entry->wantsA) target.ipv4 = ipv4;
      if (entry->wantsAAAA) target.ipv6 = ipv6;
      target.names = entry->names;
      target.keepsRecord = true;
      target.ttl = entry->ttl;
    } else {
      domain = domainAt(config, i);
      target.ipv4 = ipv4;
    }
    if (!target.ipv4 && !target.ipv6) continue;  // its only family is held back
    printLine("checking " + domain);
    reconcile::syncDns(client, domain, config.apiSecret, config.apiKey, std::move(target), edits);
  }
  if (heldBack) throw *heldBack;
}

}  // namespace zonepoint
