#include "reconcile/sync.h"

#include "output.h"
#include "provider/body.h"
#include "provider/calls.h"
#include "reconcile/stale.h"
#include "report.h"
#include "shown.h"

namespace reconcile {
namespace {

// Shown in place of each credential; plain ASCII, so the printed body needs no extra escaping.
constexpr char kMask[] = "********";

// An edit answered below 300 can still be refused in its body: {"status":"ERROR","message":...}.
void checkEditAnswer(std::string_view answer, std::string_view name) {
  const provider::EditStatus said = provider::readEditStatus(answer);
  if (!said.status || *said.status == "SUCCESS") return;  // nothing to go by, or success
  std::string message = "edit of " + zonepoint::shown(name) + " refused: status " +
                        zonepoint::shownAnswer(*said.status);
  if (said.message) message += ": " + zonepoint::shownAnswer(*said.message);
  throw zonepoint::Failure(message);
}

}  // namespace

void syncDns(provider::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, const std::string& serverIp) {
  StaleSelector selector(domain, serverIp);
  const provider::Kind recordsKind =
      provider::retrieve(client, domain, apiSecret, apiKey, selector);
  const StaleTable table = std::move(selector).finish(recordsKind);
  if (table.empty()) {
    zonepoint::printLine(domain + " is up to date");
    return;
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const auto [name, recordId, subdomain] = table[i];
    const std::string url = provider::editUrl(provider::kProviderBase, domain, recordId);
    provider::BodyMap bodyMap = provider::credentials(apiSecret, apiKey);
    bodyMap.insert(
        {{"type", "A"}, {"ttl", "600"}, {"content", serverIp}, {"name", std::string(subdomain)}});
    std::string body = provider::createBody(bodyMap);
    bodyMap["apikey"] = kMask;
    bodyMap["secretapikey"] = kMask;

    zonepoint::printLine(url);
    zonepoint::printLine(provider::createBody(bodyMap));
    const provider::Bytes answer =
        provider::readBody(client.post(url, "application/json", std::move(body)));
    zonepoint::printLine(zonepoint::shownAnswer(answer));
    checkEditAnswer(answer, name);
    zonepoint::printLine("UPDATED " + zonepoint::shown(name));
  }
}

}  // namespace reconcile
