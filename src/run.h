#pragma once

#include "edits.h"
#include "health/pings.h"

namespace zonepoint {

/// One whole run in the working directory; with Edits::show, one that sends no edit. Throws
/// Failure at the first failure. Once `.env` has been read, `pings` holds where the run's end is
/// to be told (nowhere for a run that sends no edits).
void run(Edits edits, health::HealthPings& pings);

}  // namespace zonepoint
