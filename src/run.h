#pragma once

namespace zonepoint {

/// One whole run in the working directory; with `dryRun`, one that sends no edit. Throws Failure
/// at the first failure.
void run(bool dryRun = false);

}  // namespace zonepoint
