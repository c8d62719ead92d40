#pragma once

#include <string>

#include "edits.h"
#include "http/exchange.h"
#include "reconcile/stale.h"

namespace reconcile {

/// Brings the address records of `domain` that `target` looks at to its addresses: one
/// retrieve, then one edit per stale name and type, printing the progress lines. With
/// zonepoint::Edits::show, each edit is replaced by a line that says which record would change
/// from what to what, and nothing is sent. Throws zonepoint::Failure at the first failure; edits
/// already answered stay made. Every line and report shows the keys of `mask` masked.
void syncDns(http::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, Target target, const zonepoint::KeyMask& mask,
             zonepoint::Edits edits = zonepoint::Edits::send);

}  // namespace reconcile
