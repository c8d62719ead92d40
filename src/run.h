#pragma once

#include <optional>
#include <string>

#include "config.h"
#include "edits.h"
#include "health/pings.h"
#include "reconcile/stale.h"

namespace zonepoint {

/// One whole run in the working directory; with Edits::show, one that sends no edit. Throws
/// Failure at the first failure. Once `.env` has been read, `pings` holds where the run's end is
/// to be told (nowhere for a run that sends no edits).
void run(Edits edits, health::HealthPings& pings);

/// What the records of `entry` are brought to, given the addresses the run learnt: a family the
/// entry does not keep, or whose address is not known (`ipv4`, `ipv6` empty), is left out.
reconcile::Target targetOf(const DomainEntry& entry, const std::optional<std::string>& ipv4,
                           const std::optional<std::string>& ipv6);

}  // namespace zonepoint
