#include "run.h"

#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "address_sources.h"
#include "environment.h"
#include "file.h"
#include "http/exchange.h"
#include "http/libraries.h"
#include "output.h"
#include "reconcile/sync.h"
#include "report.h"
#include "version.h"

namespace zonepoint {
namespace {

// This machine's public address of `family`: from the services `.env` lists for it, else from
// the built-in one.
std::string learnAddress(http::Client& client, const Config& config, Family family) {
  const bool isIpv6 = family == Family::ipv6;
  const std::vector<http::Url>& services = isIpv6 ? config.address6 : config.address;
  if (!services.empty()) {
    return lookUpAddress(client, family, {services, config.agree, config.apiSecret, config.apiKey});
  }
  return isIpv6 ? checkAddress6(http::readBody(client.get(kAddressService6, http::Reach::ipv6Only)))
                : checkAddress(http::readBody(client.get(kAddressService)));
}

}  // namespace

reconcile::Target targetOf(const DomainEntry& entry, const std::optional<std::string>& ipv4,
                           const std::optional<std::string>& ipv6) {
  reconcile::Target target;
  if (entry.wantsA) target.ipv4 = ipv4;
  if (entry.wantsAAAA) target.ipv6 = ipv6;
  target.names = entry.names;
  target.keepsRecord = entry.keepsRecord;
  target.ttl = entry.ttl;
  return target;
}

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
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  struct Lookup {
    Family family;
    bool wanted;
    std::optional<std::string>& address;
    const char* line;  // what the address is shown after
  };
  const Lookup lookups[] = {{Family::ipv4, config.wantsA(), ipv4, "SERVER IP: "},
                            {Family::ipv6, config.wantsAAAA(), ipv6, "SERVER IPv6: "}};
  const bool bothWanted = lookups[0].wanted && lookups[1].wanted;
  std::optional<Failure> heldBack;
  for (const Lookup& lookup : lookups) {
    if (!lookup.wanted) continue;
    try {
      lookup.address = learnAddress(client, config, lookup.family);
      printLine(lookup.line + *lookup.address);
    } catch (const Failure& failure) {
      if (heldBack || !bothWanted) throw heldBack.value_or(failure);
      heldBack = failure;
    }
  }

  for (const DomainEntry& entry : config.domains) {
    checkE(entry.refusal);
    reconcile::Target target = targetOf(entry, ipv4, ipv6);
    if (!target.ipv4 && !target.ipv6) continue;  // its only family is held back
    printLine("checking " + entry.domain);
    reconcile::syncDns(client, entry.domain, config.apiSecret, config.apiKey, std::move(target),
                       edits);
  }
  if (heldBack) throw *heldBack;
}

}  // namespace zonepoint
