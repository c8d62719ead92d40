#pragma once

#include <string>

#include "provider/exchange.h"

namespace reconcile {

/// Brings the A records of `domain` to `serverIp`: one retrieve, then one edit per stale name,
/// printing the progress lines. Throws zonepoint::Failure at the first failure; edits already
/// answered stay made.
void syncDns(provider::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, const std::string& serverIp);

}  // namespace reconcile
