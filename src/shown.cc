#include "shown.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "text.h"

namespace zonepoint {
namespace {

void appendEscape(std::string& out, unsigned char c) {
  if (c == '\r') {
    out += "\\r";
    return;
  }
  std::array<char, 5> hex{};
  std::snprintf(hex.data(), hex.size(), "\\x%02x", c);
  out += hex.data();
}

enum class Form : unsigned char {
  own,     // the program's own text: its newlines are its own
  peer,    // a peer's text: every line after the first indented
  quoted,  // a peer's text inside quotes: one line, `"` and `\` escaped
};

std::string render(std::string_view text, Form form) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = utf8Length(text.substr(i));
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    // U+2028 and U+2029 end a line for many readers of a log.
    const bool separator = length == 3 && text.substr(i, 2) == "\xe2\x80" &&
                           (text[i + 2] == '\xa8' || text[i + 2] == '\xa9');
    if (length == 0 || c1 || separator) {
      // The bytes after the first are continuation bytes, which begin no character: the next
      // rounds escape them one by one.
      appendEscape(out, c);
      ++i;
      continue;
    }
    if (form == Form::quoted && (c == '"' || c == '\\' || c == '\n')) {
      out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    } else if (length > 1 || (c >= 0x20 && c != 0x7F) || c == '\t') {
      out.append(text.substr(i, length));
    } else if (c == '\n') {
      out += '\n';
      if (form == Form::peer) out += "  ";
    } else {
      appendEscape(out, c);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string escaped(std::string_view text) { return render(text, Form::own); }

std::string shown(std::string_view text) { return render(text, Form::peer); }

std::string_view cutAt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // Walk the characters from the start: a byte that begins none counts as one of its own.
  size_t end = 0;
  while (end < limit) {
    const size_t length = std::max<size_t>(1, utf8Length(text.substr(end)));
    if (end + length > limit) break;
    end += length;
  }
  return text.substr(0, end);
}

std::string shownAnswer(std::string_view answer) {
  const std::string_view start = cutAt(answer, kAnswerShownBytes);
  if (start.size() == answer.size()) return shown(answer);
  return shown(start) + "... [" + std::to_string(answer.size() - start.size()) +
         " more bytes not shown, " + std::to_string(answer.size()) + " in all]";
}

std::string excerpt(std::string_view text) {
  const std::string_view start = cutAt(text, kAddressQuotedBytes);
  std::string out = "\"";
  out += render(start, Form::quoted);
  out += start.size() < text.size() ? "\"..." : "\"";
  return out;
}

}  // namespace zonepoint
