#pragma once

#include <string>
#include <vector>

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

/// The same for several targets of `domain` (at least one) read from its one retrieve: each
/// target's records chosen as if it were alone, then the edits of each in the order of
/// `targets`; the domain is up to date when none of them has a stale record.
void syncDns(http::Client& client, const std::string& domain, const std::string& apiSecret,
             const std::string& apiKey, std::vector<Target> targets, const zonepoint::KeyMask& mask,
             zonepoint::Edits edits);

}  // namespace reconcile
