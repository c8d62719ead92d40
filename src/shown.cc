#include "shown.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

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

std::string hex(unsigned value, int digits, bool upper) {
  std::array<char, 9> out{};
  std::snprintf(out.data(), out.size(), upper ? "%0*X" : "%0*x", digits, value);
  return out.data();
}

// `key` as a JSON string writes it, without its quotes: "/" as "\/" when `slash`, and with
// `ascii` every character past U+007F as "\uXXXX" (a surrogate pair past U+FFFF).
std::string jsonForm(std::string_view key, bool slash, bool ascii, bool upper) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    const size_t length = std::max<size_t>(1, utf8Length(key.substr(i)));
    if (c == '"' || c == '\\' || (slash && c == '/')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      constexpr std::string_view shortForms = "btn-fr";  // U+0008 to U+000D; U+000B has none
      const bool hasShort = c >= 0x08 && c <= 0x0D && shortForms[c - 0x08] != '-';
      out += hasShort ? std::string{'\\', shortForms[c - 0x08]} : "\\u" + hex(c, 4, upper);
    } else if (ascii && c >= 0x80 && length > 1) {
      unsigned point = c & (0xFFu >> (length + 1));
      for (size_t k = 1; k < length; ++k) {
        point = (point << 6) | (static_cast<unsigned char>(key[i + k]) & 0x3Fu);
      }
      if (point > 0xFFFF) {
        point -= 0x10000;
        out += "\\u" + hex(0xD800 + (point >> 10), 4, upper);
        point = 0xDC00 + (point & 0x3FF);
      }
      out += "\\u" + hex(point, 4, upper);
    } else {
      out.append(key.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string urlEncodedForm(std::string_view key, bool upper) {
  std::string out;
  for (const char c : key) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    out += unreserved ? std::string(1, c) : "%" + hex(static_cast<unsigned char>(c), 2, upper);
  }
  return out;
}

std::string masked(std::string text, const KeyMask& mask) {
  for (const std::string& form : mask.forms) {
    for (size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + kKeyMask.size())) {
      text.replace(at, form.size(), kKeyMask);
    }
  }
  return text;
}

// `start`, a start of `text`, without a key the cut at its end would halve: the start of a key is
// a secret too.
std::string_view beforeCutKey(std::string_view text, std::string_view start, const KeyMask& mask) {
  for (const std::string& form : mask.forms) {
    const size_t from = start.size() >= form.size() ? start.size() - form.size() + 1 : 0;
    for (size_t at = from; at < start.size(); ++at) {
      if (text.substr(at, form.size()) == form) return start.substr(0, at);
    }
  }
  return start;
}

}  // namespace

KeyMask keyMask(const std::vector<std::string>& keys) {
  std::vector<std::string> forms;
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    std::vector<std::string> echoed = {key, urlEncodedForm(key, true), urlEncodedForm(key, false)};
    for (const bool slash : {false, true}) {
      for (const bool upper : {false, true}) {
        echoed.push_back(jsonForm(key, slash, false, upper));
        echoed.push_back(jsonForm(key, slash, true, upper));
      }
    }
    for (const std::string& form : echoed) {
      // A key is looked for in the text as it leaves, after the escapes of its line, and of its
      // peer's text as that was shown or quoted. The escapes work character by character, so a
      // form escaped is found in the escaped text.
      forms.push_back(render(form, Form::own));
      forms.push_back(render(form, Form::peer));
      forms.push_back(render(form, Form::quoted));
    }
  }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return {std::move(forms)};
}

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

std::string escaped(std::string_view text, const KeyMask& mask) {
  return masked(render(text, Form::own), mask);
}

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

std::string shownAnswer(std::string_view answer, const KeyMask& mask) {
  const std::string_view start = beforeCutKey(answer, cutAt(answer, kAnswerShownBytes), mask);
  if (start.size() == answer.size()) return shown(answer);
  return shown(start) + "... [" + std::to_string(answer.size() - start.size()) +
         " more bytes not shown, " + std::to_string(answer.size()) + " in all]";
}

std::string excerpt(std::string_view text, const KeyMask& mask) {
  const std::string_view start = beforeCutKey(text, cutAt(text, kAddressQuotedBytes), mask);
  std::string out = "\"";
  out += render(start, Form::quoted);
  out += start.size() < text.size() ? "\"..." : "\"";
  return out;
}

std::string excerpt(std::string_view text) { return excerpt(text, KeyMask{}); }

}  // namespace zonepoint
