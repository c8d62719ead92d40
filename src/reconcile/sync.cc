#include "reconcile/sync.h"

#include "output.h"
#include "provider/answers.h"
#include "provider/calls.h"
#include "reconcile/stale.h"
#include "shown.h"

namespace reconcile {

void syncDns(provider::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, const std::string& serverIp, zonepoint::Edits edits) {
  StaleSelector selector(domain, serverIp);
  const zonepoint::Kind recordsKind =
      provider::retrieve(client, domain, apiSecret, apiKey, selector);
  const StaleTable table = std::move(selector).finish(recordsKind);
  if (table.empty()) {
    zonepoint::printLine(domain + " is up to date");
    return;
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const auto [name, recordId, subdomain, content] = table[i];
    if (edits == zonepoint::Edits::show) {
      zonepoint::printLine("would update " + zonepoint::shown(name) + " (record " +
                           zonepoint::shown(recordId) + ") from " + zonepoint::shown(content) +
                           " to " + serverIp + "; no edit sent (--dry-run)");
      continue;
    }
    provider::EditCall call =
        provider::editCall(domain, recordId, subdomain, serverIp, apiSecret, apiKey);
    zonepoint::printLine(call.url);
    zonepoint::printLine(call.shownBody);
    const provider::Bytes answer = provider::sendEdit(client, std::move(call));
    // The answer stands on lines of its own, each begun by two spaces.
    zonepoint::printLine("  " + zonepoint::shownAnswer(answer));
    provider::checkEditAnswer(answer, name);
    zonepoint::printLine("UPDATED " + zonepoint::shown(name));
  }
}

}  // namespace reconcile
