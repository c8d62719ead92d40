#include "shown.h"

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

std::string render(std::string_view text, bool indent) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = utf8Length(text.substr(i));
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || c1) {
      for (size_t j = 0; j < (c1 ? 2 : 1); ++j)
        appendEscape(out, static_cast<unsigned char>(text[i + j]));
      i += c1 ? 2 : 1;
    } else if (length > 1 || (c >= 0x20 && c != 0x7F) || c == '\t') {
      out.append(text.substr(i, length));
      i += length;
    } else if (c == '\n') {
      out += '\n';
      if (indent && i + 1 < text.size()) out += "  ";
      ++i;
    } else {
      appendEscape(out, c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string escaped(std::string_view text) { return render(text, false); }

std::string shown(std::string_view text) { return render(text, true); }

std::string_view cutAt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // Back off over continuation bytes (at most three) to the start of a character.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return text.substr(0, cut);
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
  out += shown(start);
  out += start.size() < text.size() ? "\"..." : "\"";
  return out;
}

}  // namespace zonepoint
