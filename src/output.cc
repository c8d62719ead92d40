/*
 * Escapes a line, ends it with a newline and writes it out, resuming after short writes.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "shown.h"

namespace zonepoint {

void writeLine(int fd, std::string_view line, const KeyMask& mask) {
  std::string out = escaped(line, mask);
  if (out.empty() || out.back() != '\n') out += '\n';
  const char* at = out.data();
  size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    // errno means something only after a negative result; a write of 0 must stop, even with a
    // stale EINTR.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

void printLine(std::string_view text, const KeyMask& mask) { writeLine(STDOUT_FILENO, text, mask); }

}  // namespace zonepoint
