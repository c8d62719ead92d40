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

std::string urlWithoutUserInfo(std::string_view url) {
  const size_t mark = url.find("://");
  const size_t at = url.rfind('@');
  if (mark == std::string_view::npos || at == std::string_view::npos || at < mark + 3) {
    return std::string(url);
  }
  return std::string(url.substr(0, mark + 3)) + "***" + std::string(url.substr(at));
}

std::string withoutUserInfo(std::string_view text) {
  const auto isSchemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  std::string out;
  size_t done = 0;  // text before this is in `out`
  for (size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    if (mark < done) continue;
    size_t start = mark;
    while (start > done && isSchemeChar(text[start - 1])) --start;
    if (start == mark) continue;  // no scheme before it
    const char quote =
        start > 0 && (text[start - 1] == '\'' || text[start - 1] == '"') ? text[start - 1] : '\0';
    const size_t from = mark + 3;
    size_t end = from;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '/' || c == '?' || c == '#') break;
      if (quote != '\0'
              ? c == quote
              : c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"') {
        break;
      }
      ++end;
    }
    const size_t at = text.substr(from, end - from).rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(done, from - done));
    out += "***";
    done = from + at;
  }
  out.append(text.substr(done));
  return out;
}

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
