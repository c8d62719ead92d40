#include "output.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace zonepoint {

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n') {
      out += ch;
    } else if (c == '\r') {
      out += "\\r";
    } else {
      std::array<char, 5> hex{};
      std::snprintf(hex.data(), hex.size(), "\\x%02x", c);
      out += hex.data();
    }
  }
  return out;
}

std::string shownAnswer(std::string_view answer) {
  if (answer.size() <= kShownAnswerBytes) return std::string(answer);
  size_t cut = kShownAnswerBytes;
  // Back off over UTF-8 continuation bytes (at most three) to the start of a character.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(answer.substr(0, cut)) + "... [" + std::to_string(answer.size() - cut) +
         " more bytes not shown, " + std::to_string(answer.size()) + " in all]";
}

void printLine(std::string_view text) {
  std::string line = visible(text);
  line += '\n';
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace zonepoint
