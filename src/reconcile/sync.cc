#include "reconcile/sync.h"

#include <nlohmann/json.hpp>

#include "output.h"
#include "provider/body.h"
#include "provider/calls.h"
#include "reconcile/stale.h"
#include "report.h"

namespace reconcile {
namespace {

// Shown in place of each credential; plain ASCII, so the printed body needs no extra escaping.
constexpr char kMask[] = "********";

// An edit answered below 300 can still be refused in its body: {"status":"ERROR","message":...}.
void checkEditAnswer(const std::string& answer, const std::string& name) {
  const auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return;  // not JSON: nothing to go by, accepted as it is
  const auto status = doc.find("status");
  if (status == doc.end() || !status->is_string() || *status == "SUCCESS") return;
  std::string message = "edit of " + name + " refused: status " + status->get<std::string>();
  if (const auto text = doc.find("message"); text != doc.end() && text->is_string()) {
    message += ": " + text->get<std::string>();
  }
  throw zonepoint::Failure(message);
}

}  // namespace

void syncDns(provider::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, const std::string& serverIp) {
  const auto dnsRecords = provider::retrieve(client, domain, apiSecret, apiKey);
  const auto table = selectStale(dnsRecords, domain, serverIp);
  if (table.empty()) {
    zonepoint::printLine(domain + " is up to date");
    return;
  }
  for (const auto& [name, recordId, subdomain] : table) {
    const std::string url = provider::editUrl(provider::kProviderBase, domain, recordId);
    provider::BodyMap bodyMap = provider::credentials(apiSecret, apiKey);
    bodyMap.insert({{"type", "A"}, {"ttl", "600"}, {"content", serverIp}, {"name", subdomain}});
    std::string body = provider::createBody(bodyMap);
    bodyMap["apikey"] = kMask;
    bodyMap["secretapikey"] = kMask;

    zonepoint::printLine(url);
    zonepoint::printLine(provider::createBody(bodyMap));
    const std::string answer =
        provider::readBody(client.post(url, "application/json", std::move(body)));
    zonepoint::printLine(answer);
    checkEditAnswer(answer, name);
    zonepoint::printLine("UPDATED " + name);
  }
}

}  // namespace reconcile
