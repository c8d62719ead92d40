#pragma once

#include <string_view>

namespace zonepoint {

/// Writes `text` and a newline to standard output in one unbuffered write. A failed write (a
/// closed pipe, a full disk) is ignored: progress lines never decide a run.
void printLine(std::string_view text);

}  // namespace zonepoint
