#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "edits.h"
#include "given.h"
#include "health/pings.h"
#include "reconcile/stale.h"

namespace zonepoint {

/// One whole run in the working directory; with Edits::show, one that sends no edit; for a family
/// `given` holds, with that address in place of a lookup. Throws Failure at the first failure (a
/// given address that is not public: before `.env` is read). Once `.env` has been read, `pings`
/// holds where the run's end is to be told (nowhere for a run that sends no edits), and `mask` the
/// keys it read, which the report and the pings must mask too.
void run(Edits edits, const GivenAddresses& given, health::HealthPings& pings, KeyMask& mask);

/// The note a report ends with when the run's bound ended it before `domains` (at least one),
/// the entries after the one it cut, were worked through: "N domains never worked through: "
/// and the first five, then "and M more" when there are more.
std::string notWorkedThrough(const std::vector<std::string>& domains);

/// What the records of `entry` are brought to, given the addresses the run learnt: a family the
/// entry does not keep, or whose address is not known (`ipv4`, `ipv6` empty), is left out; the
/// AAAA records of a "hostid6" entry get the host's address on the prefix of `ipv6`. Throws
/// Failure when that address is not public.
reconcile::Target targetOf(const DomainEntry& entry, const std::optional<std::string>& ipv4,
                           const std::optional<std::string>& ipv6);

}  // namespace zonepoint
