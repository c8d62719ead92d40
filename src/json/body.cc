#include "json/body.h"

#include <cstdint>
#include <string_view>

#include "text.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The two-character escape of an ASCII character, if JSON has one for it.
const char* shortEscape(uint8_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (const char* escape = shortEscape(c)) {
        out += escape;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        // Control characters must be escaped; < > & are, so that the text is safe inside HTML.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t n = zonepoint::utf8Length(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
               (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out += '"';
}

}  // namespace

std::string createBody(const BodyMap& bodyMap) {
  std::string out = "{";
  for (const auto& [name, value] : bodyMap) {
    if (out.size() > 1) out += ',';
    appendString(out, name);
    out += ':';
    appendString(out, value);
  }
  out += '}';
  return out;
}

}  // namespace json
