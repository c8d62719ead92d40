#include "run.h"

#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "address_sources.h"
#include "environment.h"
#include "file.h"
#include "given.h"
#include "http/exchange.h"
#include "http/libraries.h"
#include "lan/host_id.h"
#include "output.h"
#include "reconcile/sync.h"
#include "report.h"
#include "shown.h"
#include "turns.h"
#include "version.h"

namespace zonepoint {
namespace {

// This machine's public address of `family`: from the services `.env` lists for it, else from
// the built-in one.
std::string learnAddress(http::Client& client, const Config& config, Family family,
                         const KeyMask& mask) {
  const bool isIpv6 = family == Family::ipv6;
  const std::vector<AddressSource>& services = isIpv6 ? config.address6 : config.address;
  if (!services.empty()) {
    return lookUpAddress(client, family,
                         {services, config.agree, config.apiSecret, config.apiKey, mask});
  }
  // The built-in services are named whole: their URLs, the program's own, hold no token.
  return isIpv6 ? checkAddress6(http::readBody(client.get(kAddressService6, http::Reach::ipv6Only,
                                                          http::Naming::whole),
                                               mask),
                                mask)
                : checkAddress(
                      http::readBody(
                          client.get(kAddressService, http::Reach::any, http::Naming::whole), mask),
                      mask);
}

}  // namespace

reconcile::Target targetOf(const DomainEntry& entry, const std::optional<std::string>& ipv4,
                           const std::optional<std::string>& ipv6) {
  reconcile::Target target;
  if (entry.wantsA) target.ipv4 = ipv4;
  if (entry.wantsAAAA) {
    target.ipv6 = entry.hostId6 && ipv6 ? lan::hostAddress(*entry.hostId6, *ipv6) : ipv6;
  }
  target.names = entry.names;
  target.keepsRecord = entry.keepsRecord;
  target.ttl = entry.ttl;
  return target;
}

std::string notWorkedThrough(const std::vector<std::string>& domains) {
  constexpr size_t kNamed = 5;
  std::string text = std::to_string(domains.size()) +
                     (domains.size() == 1 ? " domain" : " domains") + " never worked through: ";
  for (size_t i = 0; i < domains.size() && i < kNamed; ++i) {
    text += (i == 0 ? "" : ", ") + domains[i];
  }
  if (domains.size() > kNamed) text += " and " + std::to_string(domains.size() - kNamed) + " more";
  return text;
}

void run(Edits edits, const GivenAddresses& given, health::HealthPings& pings, KeyMask& mask) {
  // An address from the command line comes from outside: refused before anything is read or sent.
  const GivenAddresses checked = checkGiven(given);
  http::checkTlsBackend();
  const FileContents file = readWholeFile(kConfigPath, kMaxConfigBytes);
  checkE(file.error);
  const Config config = parseConfig(file.data);
  // The keys go to Porkbun alone: whatever a peer echoes of them is masked in all the run shows.
  mask = keyMask({config.apiKey, config.apiSecret});

  http::ClientSettings settings{std::string("zonepoint/") + kVersion, captureEnvironment()};
  settings.mask = mask;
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
    const bool isIpv4 = lookup.family == Family::ipv4;
    const std::optional<std::string>& address = isIpv4 ? checked.ipv4 : checked.ipv6;
    const std::string option = isIpv4 ? "--address" : "--address6";
    // A hook may give what the machine holds whatever .env wants: an unwanted family is said.
    if (address && !lookup.wanted) {
      printLine(option + " " + *address + " not used: no entry wants " + (isIpv4 ? "A" : "AAAA") +
                    " records",
                mask);
    }
    if (!lookup.wanted) continue;
    if (address) {
      lookup.address = address;
      printLine(lookup.line + *address + " (from " + option + ")", mask);
      continue;
    }
    try {
      lookup.address = learnAddress(client, config, lookup.family, mask);
      printLine(lookup.line + *lookup.address, mask);
    } catch (const Failure& failure) {
      if (heldBack || !bothWanted) throw heldBack.value_or(failure);
      heldBack = failure;
    }
  }

  // Entries of one domain that keep LAN hosts' records share its turn, and its one retrieve.
  const std::vector<std::vector<size_t>> turns = turnsOf(config.domains);
  for (size_t i = 0; i < turns.size(); ++i) {
    const DomainEntry& entry = config.domains[turns[i].front()];
    checkE(entry.refusal);
    std::vector<reconcile::Target> targets;
    std::vector<std::string> hosts;  // the line of each LAN host's address
    for (const size_t place : turns[i]) {
      reconcile::Target target = targetOf(config.domains[place], ipv4, ipv6);
      if (!target.ipv4 && !target.ipv6) continue;  // its only family is held back
      if (const auto& host = config.domains[place].hostId6; host && target.ipv6) {
        hosts.push_back("HOST IPv6: " + *target.ipv6 + " (hostid6 " + host->text + " on " +
                        lan::prefixText(*parseIpv6(*ipv6), *host) + ")");
      }
      targets.push_back(std::move(target));
    }
    if (targets.empty()) continue;
    printLine("checking " + entry.domain, mask);
    for (const std::string& line : hosts) printLine(line, mask);
    try {
      reconcile::syncDns(client, entry.domain, config.apiSecret, config.apiKey, std::move(targets),
                         mask, edits);
    } catch (const Failure& failure) {
      if (!client.runEnded() || i + 1 == turns.size()) throw;
      std::vector<std::string> left;
      for (size_t later = i + 1; later < turns.size(); ++later) {
        // An element that is no domain entry ends the run when reached: named by its place.
        const DomainEntry& never = config.domains[turns[later].front()];
        left.push_back(never.refusal ? "element " + std::to_string(turns[later].front())
                                     : never.domain);
      }
      std::string report = failure.what();
      while (report.ends_with('\n')) report.pop_back();
      throw Failure(report + "; " + notWorkedThrough(left));
    }
  }
  if (heldBack) throw *heldBack;
}

}  // namespace zonepoint
