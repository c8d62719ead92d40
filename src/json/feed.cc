#include "json/feed.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "json/reader.h"

namespace json {
namespace {

constexpr std::string_view kQuote = "\"";

// A string longer than kMaxStretch is given whole up to this length when only its start is
// wanted, else as its start, more than is ever shown of it.
constexpr size_t kWholeString = size_t{2} << 20;
constexpr size_t kStringStart = size_t{64} << 10;

// For readers of starts only, white space longer than this that would leave less room than
// kLongBlank is given as its first byte too (they show no position): a run that filled the room
// would leave none for the separator after it, where a longer run, given as one byte, leaves
// plenty. Long enough that few such runs fit a stretch, and each costs the feed less than its
// bytes.
constexpr size_t kStartsBlank = 256;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool startsNumber(char c) { return (c >= '0' && c <= '9') || c == '-'; }
bool inNumber(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

int hexValue(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Where the character of a string's content that begins at `at` ends: an escape (a surrogate
// pair as one), a UTF-8 sequence by its first byte, or one byte. A string cut there is cut
// between two characters; whether they are valid is the reader's to say.
size_t characterEnd(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  size_t end = at + 1;
  if (c == '\\' && at + 1 < text.size()) {
    end = at + 2;
    if (text[at + 1] == 'u') {
      end = at + 6;
      const int unit = hexValue(text, at + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF && text.substr(at + 6, 2) == "\\u") {
        const int low = hexValue(text, at + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) end = at + 12;
      }
    }
  } else if (c >= 0xC0) {
    end = at + (c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2);
  }
  return std::min(end, text.size());
}

// Whether the answer can be given as it is without a look at each byte: with no backslash, each
// quote begins or ends a string, and with one in every kLongBlank / 2 bytes no white space or
// stretch can run long. Most answers are such, and this costs a few calls of memchr.
bool plainlyShort(std::string_view a) {
  if (a.size() <= kLongBlank) return true;
  if (std::memchr(a.data(), '\\', a.size()) != nullptr) return false;
  constexpr size_t kWindow = kLongBlank / 2;
  for (size_t at = 0; at + kWindow <= a.size(); at += kWindow) {
    if (std::memchr(a.data() + at, '"', kWindow) == nullptr) return false;
  }
  return true;
}

// Whether `content` is valid as the inside of a JSON string, by the reader.
bool validContent(std::string_view content) {
  const std::vector<std::string_view> pieces{kQuote, content, kQuote};
  return nlohmann::json::accept(Feed::Iterator(&pieces, 0), Feed::Iterator(&pieces, 3));
}

}  // namespace

Feed::Feed(std::string_view answer, bool keepStarts) : answer_(answer) { plan(keepStarts); }

void Feed::add(std::string_view piece, size_t from, size_t size) {
  if (piece.empty()) return;
  const bool verbatim = piece.size() == size && piece.data() == answer_.data() + from;
  if (verbatim && !spans_.empty() && spans_.back().verbatim &&
      spans_.back().from + spans_.back().size == from) {
    pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + piece.size());
    spans_.back().size += size;
  } else {
    pieces_.push_back(piece);
    spans_.push_back({fedSize_, from, size, verbatim});
  }
  fedSize_ += piece.size();
}

void Feed::plan(bool keepStarts) {
  const std::string_view a = answer_;
  const size_t n = a.size();
  if (plainlyShort(a)) {
    add(a, 0, n);
    return;
  }
  size_t copied = 0;  // the answer's bytes before this are in the feed
  const auto copyTo = [&](size_t to) {
    add(a.substr(copied, to - copied), copied, to - copied);
    copied = to;
  };
  // A stretch is what the reader keeps: from the start of a string or a number (where it starts
  // over) to the start of the next one. `stretch` counts its bytes as given, up to `limit`.
  Stretch in = Stretch::filler;
  size_t stretch = 0;
  size_t limit = kMaxStretch;
  size_t from = 0;       // where the string, number or filler being read began
  bool escaped = false;  // in a string, after a backslash
  const auto begin = [&](size_t at, Stretch kind) {
    in = kind;
    from = at;
    if (kind != Stretch::filler) {
      stretch = 0;
      limit = kMaxStretch;
    }
  };
  const auto cutAt = [&](size_t at) {
    copyTo(at);
    cut_ = true;
    cutIn_ = in;
    cutFrom_ = from;
  };
  for (size_t i = 0; i < n;) {
    if (in == Stretch::string && !escaped) {  // most of an answer: on to a quote or backslash
      const size_t stop = std::min(n, i + (limit - std::min(limit, stretch)));
      const size_t was = i;
      while (i < stop && a[i] != '"' && a[i] != '\\') ++i;
      stretch += i - was;
      if (i == n) break;
    }
    const char c = a[i];
    if (in == Stretch::number && !inNumber(c)) begin(i, Stretch::filler);
    bool closes = false;
    if (in == Stretch::filler) {
      if (isBlank(c)) {
        size_t end = i;
        while (end < n && isBlank(a[end])) ++end;
        const bool tight =
            keepStarts && end - i > kStartsBlank && stretch + (end - i) + kLongBlank > limit;
        if (end - i > kLongBlank || tight) {
          if (stretch + 1 > limit) return cutAt(i);
          copyTo(i);
          add(a.substr(i, 1), i, end - i);  // its first byte, on which the reader may fail
          copied = i = end;
          ++stretch;
          continue;
        }
        // Given as it is, all at once: a look at each byte would walk the run again.
        if (stretch + (end - i) > limit) return cutAt(i + (limit - stretch));
        stretch += end - i;
        i = end;
        continue;
      } else if (c == '"') {
        begin(i, Stretch::string);
      } else if (startsNumber(c)) {
        begin(i, Stretch::number);
      }
    } else if (in == Stretch::string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        closes = true;
      }
    }
    if (stretch + 1 > limit) {
      if (!keepStarts || in != Stretch::string) return cutAt(i);
      // The string is read here, by parts, and given whole, as its start, or not at all.
      // The byte that met the bound may be the quote that closes it.
      size_t close = closes ? i : i + 1;
      for (bool esc = escaped; close < n && (esc || a[close] != '"'); ++close) {
        esc = !esc && a[close] == '\\';
      }
      const size_t contentFrom = from + 1;
      size_t startEnd = contentFrom;
      bool valid = close < n;
      for (size_t at = contentFrom, part = contentFrom; valid && at < close;) {
        const size_t end = std::min(characterEnd(a, at), close);
        if (end - contentFrom <= kStringStart) startEnd = end;
        if (end - part > kStringStart || end == close) {
          valid = validContent(a.substr(part, end - part));
          part = end;
        }
        at = end;
      }
      if (!valid) return cutAt(from);  // the reader stops before it, as it would inside it
      i = close + 1;
      escaped = false;
      if (close - contentFrom > kWholeString) {
        copyTo(startEnd);
        add(kQuote, startEnd, i - startEnd);
        copied = i;
        stretch = startEnd - from + 1;
      } else {
        // Kept whole, it stays with the reader until the next value: let little follow it.
        stretch = 0;
        limit = kLongBlank;
      }
      begin(i, Stretch::filler);
      continue;
    }
    ++stretch;
    ++i;
    if (closes) begin(i, Stretch::filler);
    // For a reader of starts only, a string that ends near the bound leaves what follows it as
    // much room as a longer one kept whole (above): no length of it loses what follows.
    if (closes && keepStarts && limit - stretch < kLongBlank) {
      stretch = 0;
      limit = kLongBlank;
    }
  }
  copyTo(n);
}

size_t Feed::answerOffset(size_t fed) const {
  if (spans_.empty()) return fed;
  // The span of the last byte read.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), fed,
                             [](size_t f, const Span& s) { return f <= s.fed; });
  if (it != spans_.begin()) --it;
  const size_t given = it->verbatim ? it->size : 1;
  const size_t into = fed - it->fed;
  if (into > given) return it->from + it->size + (into - given);  // past the end of the feed
  // Within a stand-in the reader has read its first byte only: it failed on it.
  return it->from + into;
}

zonepoint::Failure Feed::refusal() const {
  const std::string limit = std::to_string(kMaxStretch >> 10) + " KiB";
  const std::string from = " at offset " + std::to_string(cutFrom_);
  switch (cutIn_) {
    case Stretch::string:
      return zonepoint::Failure("invalid JSON: a string longer than " + limit + from);
    case Stretch::number:
      return zonepoint::Failure("invalid JSON: a number longer than " + limit + from);
    case Stretch::filler:
      break;
  }
  return zonepoint::Failure("invalid JSON: more than " + limit +
                            " of brackets, separators and white space without a value" + from);
}

zonepoint::Failure Feed::failure(size_t read, const nlohmann::json::exception& e) const {
  // Running out of a cut feed is the cut's doing, and so is a number that ends where the feed
  // does (an overflow, say): the reader reads one byte past a number and gives it back.
  const bool isParse = dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr;
  if (cut_ && (read > fedSize_ || (!isParse && read == fedSize_))) return refusal();
  const size_t at = answerOffset(read);
  if (at == read) return json::readerFailure(e, answer_.size());
  if (at > answer_.size()) return zonepoint::Failure("unexpected end of JSON input");
  // Some white space was given as one byte: the reader's line and column are the feed's.
  std::string message = json::readerFailure(e, fedSize_ + 1).what();
  constexpr std::string_view kAt = "parse error at line ";
  if (const size_t where = message.find(kAt); where != std::string::npos) {
    const size_t colon = message.find(':', where);
    const std::string_view before = answer_.substr(0, at);
    const size_t lastNewline = before.rfind('\n');
    const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    size_t column = lastNewline == std::string_view::npos ? at : at - lastNewline - 1;
    // The reader gives back the byte after a number, and a newline given back leaves it at
    // column 0.
    if (message.find("unexpected number literal") != std::string::npos && at < answer_.size() &&
        answer_[at] == '\n') {
      column = 0;
    }
    message.replace(where + kAt.size(), colon - where - kAt.size(),
                    std::to_string(line) + ", column " + std::to_string(column));
  }
  return zonepoint::Failure(message);
}

}  // namespace json
