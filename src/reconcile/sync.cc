#include "reconcile/sync.h"

#include "output.h"
#include "porkbun/answers.h"
#include "porkbun/calls.h"
#include "reconcile/stale.h"
#include "shown.h"

namespace reconcile {

void syncDns(http::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, Target target, zonepoint::Edits edits) {
  const std::string ipv4 = target.ipv4.value_or("");
  const std::string ipv6 = target.ipv6.value_or("");
  StaleSelector selector(domain, std::move(target));
  const json::Kind recordsKind = porkbun::retrieve(client, domain, apiSecret, apiKey, selector);
  const StaleTable table = std::move(selector).finish(recordsKind);
  if (table.empty()) {
    zonepoint::printLine(domain + " is up to date");
    return;
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const auto [name, recordId, subdomain, content, type, ttl, prio, notes] = table[i];
    const bool isAAAA = type == "AAAA";
    const std::string& address = isAAAA ? ipv6 : ipv4;
    if (edits == zonepoint::Edits::show) {
      zonepoint::printLine("would update " + zonepoint::shown(name) + " (record " +
                           zonepoint::shown(recordId) + (isAAAA ? ", AAAA" : "") + ") from " +
                           zonepoint::shown(content) + " to " + address +
                           "; no edit sent (--dry-run)");
      continue;
    }
    porkbun::EditCall call = porkbun::editCall(domain, recordId, subdomain, address, apiSecret,
                                               apiKey, {type, ttl, prio, notes});
    zonepoint::printLine(call.url);
    zonepoint::printLine(call.shownBody);
    const http::Bytes answer = porkbun::sendEdit(client, std::move(call));
    // The answer stands on lines of its own, each begun by two spaces.
    zonepoint::printLine("  " + zonepoint::shownAnswer(answer));
    porkbun::checkEditAnswer(answer, name);
    zonepoint::printLine("UPDATED " + zonepoint::shown(name));
  }
}

}  // namespace reconcile
