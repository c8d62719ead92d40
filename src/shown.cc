#include "shown.h"

#include <array>
#include <cstdio>

namespace zonepoint {
namespace {

// The length of the valid UTF-8 character at the start of `text`, or 0 when its first byte
// begins none (a continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t characterLength(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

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
    const size_t length = characterLength(text.substr(i));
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
  return "\"" + shown(start) + (start.size() < text.size() ? "\"..." : "\"");
}

}  // namespace zonepoint
