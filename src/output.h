#pragma once

#include <string_view>

#include "shown.h"

namespace zonepoint {

/// The one way a line leaves the program: `escaped(line, mask)` and, unless it ends in one, a
/// newline, written to `fd` whole in one unbuffered write (retried after EINTR). A failed write (a
/// closed pipe, a full disk) is ignored: nothing written decides a run.
void writeLine(int fd, std::string_view line, const KeyMask& mask);

/// writeLine to standard output: the progress lines.
void printLine(std::string_view text, const KeyMask& mask);

}  // namespace zonepoint
