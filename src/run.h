#pragma once

#include "edits.h"

namespace zonepoint {

/// One whole run in the working directory; with Edits::show, one that sends no edit. Throws
/// Failure at the first failure.
void run(Edits edits = Edits::send);

}  // namespace zonepoint
