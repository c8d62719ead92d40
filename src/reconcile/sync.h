#pragma once

#include <string>

#include "edits.h"
#include "provider/exchange.h"

namespace reconcile {

/// Brings the A records of `domain` to `serverIp`: one retrieve, then one edit per stale name,
/// printing the progress lines. With zonepoint::Edits::show, each edit is replaced by a line that
/// says which record would change from what to what, and nothing is sent. Throws zonepoint::Failure
/// at the first failure; edits already answered stay made.
void syncDns(provider::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, const std::string& serverIp,
             zonepoint::Edits edits = zonepoint::Edits::send);

}  // namespace reconcile
