#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zonepoint {

/// The longest answer shown whole; a longer one is cut there (see `shownAnswer`).
inline constexpr size_t kShownAnswerBytes = size_t{16} << 10;

/// `text` safe for a terminal or a log: C0 control bytes other than tab and newline, and DEL,
/// become visible escapes ("\r", "\x1b"); everything else, UTF-8 included, stays as it is.
std::string visible(std::string_view text);

/// An answer as the program shows it: whole when it is at most `kShownAnswerBytes` long, else
/// its first bytes (never half a UTF-8 character) and a note with its full size.
std::string shownAnswer(std::string_view answer);

/// Writes `visible(text)` and a newline to standard output in one unbuffered write. A failed
/// write (a closed pipe, a full disk) is ignored: progress lines never decide a run.
void printLine(std::string_view text);

}  // namespace zonepoint
