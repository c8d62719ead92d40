#include "json/feed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "porkbun/answers.h"
#include "report.h"
#include "shown.h"
#include "test_support.h"

namespace porkbun {
namespace {

using json::Kind;

// Takes nothing: only whether and how the answer is refused counts here.
class Ignore final : public RecordSink {
 public:
  void restart() override {}
  void member(Member, Kind, std::string&) override {}
  void element(size_t, Kind) override {}
};

std::string readFailure(std::string_view answer) {
  Ignore sink;
  return zonepoint::failureOf([&] { readRecords(answer, sink); });
}

// The message the reader gives on the whole answer, read as it is.
std::string readersOwn(std::string_view answer) {
  try {
    const auto doc = nlohmann::json::parse(answer.begin(), answer.end());
    (void)doc;
  } catch (const nlohmann::json::exception& e) {
    return json::readerFailure(e, answer.size()).what();
  }
  return "(no failure)";
}

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kBlanks = std::string(json::kLongBlank + 1, ' ');
const std::string kNewlines = std::string(json::kLongBlank + 7, '\n');
const std::string kTabs = std::string(2 * json::kLongBlank, '\t');
const std::string kCrLf = repeat("\r\n", json::kLongBlank);

TEST(Feed, LongWhiteSpaceKeepsTheReadersMessage) {
  // Given as one space, the white space still counts in the lines and columns of the message.
  const std::string cases[] = {
      kTabs + "x",
      kNewlines + "x",
      kCrLf + "x",
      "{\"records\":[" + kNewlines + "{\"id\":" + kCrLf + "tru}",
      "{" + kBlanks + "\"a\"" + kNewlines + "1}",
      "[1," + kNewlines + "]",
      "[1," + kNewlines + "2" + kTabs + "," + kCrLf + "]" + kNewlines + "x",
      kNewlines + "{\"a\":1}" + kNewlines + "{",
      "{\"a\":\"" + kNewlines + "\"}",  // inside a string: a control character
      kNewlines + "\"a\nb\"",
      "{\"a\":" + kNewlines,  // cut off
      kNewlines,
      // Cut off after a little that follows it: the end is past the answer's last byte.
      kNewlines + "[1",
      kTabs + "{\"a\":",
      "[" + kCrLf + "\"x\"",
      kBlanks + "{\"a\":" + kNewlines + "[tru",
      kTabs + "\xEF\xBB\xBF{}",
      // The reader fails on the white space itself.
      "[tru" + kNewlines + "e]",
      "[0." + kTabs + "1]",
      "{\"a\":fals" + kCrLf,
      kTabs + "1 2\n",  // a newline given back after a number
      kTabs + "tr1\n",
      // Errors that name no position, after white space given as one byte.
      kNewlines + "[1e999]",
      "[" + kTabs + "1" + std::string(400, '0') + "]",
  };
  for (const auto& answer : cases) {
    SCOPED_TRACE(zonepoint::shown(answer.substr(0, 40)));
    const std::string want = readersOwn(answer);
    ASSERT_NE(want, "(no failure)");
    EXPECT_EQ(readFailure(answer), want);
  }
}

TEST(Feed, LongWhiteSpaceReadsAsItIs) {
  // Valid answers padded with white space read as without it.
  const std::string answer = kNewlines + "{" + kTabs + "\"records\"" + kCrLf + ":" + kBlanks + "[" +
                             kNewlines + "{\"id\":\"1\"}" + kTabs + "]}" + kNewlines;
  Ignore sink;
  EXPECT_EQ(readRecords(answer, sink), Kind::array);
  EXPECT_EQ(readEditStatus(kNewlines + "{\"status\":" + kTabs + "\"ERROR\"}").status, "ERROR");
}

TEST(Feed, RefusesWhatGrowsPastTheBound) {
  struct Row {
    const char* name;
    std::string answer;
    std::string want;
  };
  const std::string at21 = " at offset 21";
  const std::string fill = repeat("[", json::kMaxStretch + 1);
  const Row rows[] = {
      {"a string", "{\"records\":[{\"notes\":\"" + std::string(json::kMaxStretch, 'n') + "\"}]}",
       "invalid JSON: a string longer than 256 KiB" + at21},
      {"a string cut short", "{\"records\":[{\"notes\":\"" + std::string(json::kMaxStretch, 'n'),
       "invalid JSON: a string longer than 256 KiB" + at21},
      {"a string of escapes", "{\"records\":[{\"notes\":\"" + repeat("\\n", json::kMaxStretch),
       "invalid JSON: a string longer than 256 KiB" + at21},
      {"a string of escaped quotes", "\"" + repeat("\\\"", json::kMaxStretch / 2) + "\"",
       "invalid JSON: a string longer than 256 KiB at offset 0"},
      {"a number", "{\"records\":[{\"notes\":" + std::string(json::kMaxStretch + 1, '1') + "}]}",
       "invalid JSON: a number longer than 256 KiB" + std::string(" at offset 21")},
      {"a number that would be valid", "0." + std::string(json::kMaxStretch, '0'),
       "invalid JSON: a number longer than 256 KiB at offset 0"},
      {"brackets", "{\"records\":" + fill,
       "invalid JSON: more than 256 KiB of brackets, separators and white space without a value "
       "at offset 10"},
      {"empty arrays", "{\"records\":[" + repeat("[],", json::kMaxStretch),
       "invalid JSON: more than 256 KiB of brackets, separators and white space without a value "
       "at offset 10"},
      {"long white space past the bound", repeat("[", json::kMaxStretch) + kNewlines + "1",
       "invalid JSON: more than 256 KiB of brackets, separators and white space without a value "
       "at offset 0"},
      {"brackets and short white space", repeat("[\n", json::kMaxStretch),
       "invalid JSON: more than 256 KiB of brackets, separators and white space without a value "
       "at offset 0"},
      // What goes wrong within the bound is said as the reader says it.
      {"an error before", "{\"records\":x" + fill,
       "parse error at line 1, column 12: syntax error while parsing value - invalid literal"},
      {"an error on the last byte within it",
       repeat("[", json::kMaxStretch - 1) + "x" + repeat("[", 10),
       "parse error at line 1, column 262144: syntax error while parsing value - invalid literal"},
      {"an error inside, within the bound",
       "{\"records\":[{\"notes\":\"" + std::string(1000, 'n') + "\x01" +
           std::string(json::kMaxStretch, 'n'),
       readersOwn("{\"records\":[{\"notes\":\"" + std::string(1000, 'n') + "\x01")},
      {"an overflow within the bound", "[1" + std::string(400, '0') + "," + fill,
       "number overflow"},
      {"a string right at the bound", "\"" + std::string(json::kMaxStretch - 2, 's') + "\"",
       "JSON top level is string, not an object"},
      {"a string one past it", "\"" + std::string(json::kMaxStretch - 1, 's') + "\"",
       "invalid JSON: a string longer than 256 KiB at offset 0"},
      {"a number and what follows it, at the bound",
       "[0." + std::string(json::kMaxStretch - 3, '0') + "]",
       "JSON top level is array, not an object"},
      {"strings and numbers start stretches over", repeat("[null,1,\"s\",", json::kMaxStretch),
       "unexpected end of JSON input"},
      {"literals do not", repeat("[null,", json::kMaxStretch),
       "invalid JSON: more than 256 KiB of brackets, separators and white space without a value "
       "at offset 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readFailure(row.answer), row.want);
  }
}

TEST(Feed, ReadsNothingPastTheAnswerOnAnError) {
  // A number given back at the answer's very end: the newline just past it in memory is none
  // of its own.
  for (const std::string& buffer : {kTabs + "1 2\n", kNewlines + "[1 2\n"}) {
    const std::string_view answer = std::string_view(buffer).substr(0, buffer.size() - 1);
    SCOPED_TRACE(zonepoint::shown(answer.substr(answer.size() - 3)));
    EXPECT_EQ(readFailure(answer), readersOwn(answer));
  }
}

TEST(Feed, ReadsNothingPastTheAnswer) {
  // An answer is a view: the white space after it in memory is none of its own.
  const std::string buffer = R"({"status":"ERROR"})" + kNewlines + " ";
  const std::string_view answer = std::string_view(buffer).substr(0, buffer.size() - 1);
  EXPECT_EQ(readEditStatus(answer).status, "ERROR");
  Ignore sink;
  EXPECT_EQ(readRecords(answer, sink), Kind::missing);
}

TEST(Feed, EditTextsAreReadAsTheirStart) {
  using S = std::optional<std::string>;
  constexpr size_t kLong = (size_t{2} << 20) + (size_t{64} << 10);  // given as its start
  struct Row {
    const char* name;
    std::string answer;
    S status;
    size_t messageSize;  // 0: none
  };
  const std::string refusal = R"({"status":"ERROR","message":")";
  const Row rows[] = {
      {"whole up to 2 MiB", refusal + std::string(size_t{2} << 20, 'm') + "\"}", "ERROR",
       size_t{2} << 20},
      {"its start past it", refusal + std::string(kLong, 'm') + "\"}", "ERROR", size_t{64} << 10},
      {"its start, whole characters", refusal + repeat("\xc3\xa9", kLong / 2) + "\"}", "ERROR",
       size_t{64} << 10},
      {"its start, whole escapes", refusal + repeat("\\n", kLong / 2) + "\"}", "ERROR",
       size_t{32} << 10},
      // The bound falls on an escaped quote: the string still ends at the quote that closes it.
      {"its start, whole escaped quotes", refusal + repeat("\\\"", kLong / 2) + "\"}", "ERROR",
       size_t{32} << 10},
      {"its start, whole 3-byte characters", refusal + repeat("\xe2\x82\xac", kLong / 3) + "\"}",
       "ERROR", 65535},
      {"its start, whole 4-byte characters",
       refusal + repeat("\xf0\x9f\x98\x80", kLong / 4) + "\"}", "ERROR", size_t{64} << 10},
      // Seven bytes before them, so that a cut between two escapes would split a pair.
      {"its start, whole surrogate pairs",
       refusal + "xxxxxxx" + repeat("\\ud83d\\ude00", kLong / 12) + "\"}", "ERROR", 7 + (5460 * 4)},
      {"its start, whole surrogate pairs, digits of both cases",
       refusal + "xxxxxxx" + repeat("\\uD839\\udE9f", kLong / 12) + "\"}", "ERROR", 7 + (5460 * 4)},
      {"a status after it",
       "{\"message\":\"" + std::string(json::kMaxStretch + 10, 'm') + "\",\"status\":\"FAILED\"}",
       "FAILED", json::kMaxStretch + 10},
      // The string after it is read from its first byte: an empty name is not taken for more.
      {"an empty name after it",
       "{\"x\":\"" + std::string(json::kMaxStretch + 10, 'x') + "\",\"\":1,\"message\":\"" +
           std::string(json::kMaxStretch + 10, 'm') + "\",\"status\":\"FAILED\"}",
       "FAILED", json::kMaxStretch + 10},
      {"a status after its start",
       "{\"message\":\"" + std::string(kLong, 'm') + "\",\"status\":\"FAILED\"}", "FAILED",
       size_t{64} << 10},
      {"little may follow it",
       "{\"x\":[\"" + std::string(json::kMaxStretch, 'x') + "\"" + repeat(",[]", 2000) +
           "],\"status\":\"ERROR\"}",
       {},
       0},
      {"a little may",
       "{\"x\":[\"" + std::string(json::kMaxStretch, 'x') + "\"" + repeat(",[]", 1000) +
           "],\"status\":\"ERROR\"}",
       "ERROR", 0},
      // Not a whole valid string: not read, and nothing after it.
      {"cut short", refusal + std::string(kLong, 'm'), "ERROR", 0},
      {"a control character late in it",
       refusal + std::string(kLong, 'm') + "\x01" + "\",\"message\":\"m\"}", "ERROR", 0},
      {"a lone surrogate late in it", refusal + std::string(kLong, 'm') + "\\ud83d\"}", "ERROR", 0},
      {"ill-formed UTF-8 late in it", refusal + std::string(kLong, 'm') + "\xc3(\"}", "ERROR", 0},
      {"an invalid status", "{\"status\":\"" + std::string(kLong, 's') + "\x01\"}", {}, 0},
      {"a long number", "{\"status\":\"ERROR\",\"x\":" + std::string(kLong, '1') + "}", "ERROR", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const EditStatus said = readEditStatus(row.answer);
    EXPECT_EQ(said.status, row.status);
    EXPECT_EQ(said.message ? said.message->size() : 0, row.messageSize);
  }
}

TEST(Feed, EditStatusAfterATextOfAnyLength) {
  // However long a text before it, the status that follows is read: the texts end where each of
  // the feed's bounds falls, as Porkbun writes them (", ") and compact.
  constexpr size_t kWhole = size_t{2} << 20;  // given whole up to this, else as its start
  constexpr size_t kStart = size_t{64} << 10;
  struct Row {
    size_t size;
    size_t kept;  // of it, as read
  };
  std::vector<Row> rows;
  for (size_t size = json::kMaxStretch - 4; size <= json::kMaxStretch + 2; ++size) {
    rows.push_back({size, size});
  }
  for (size_t size = json::kMaxStretch - json::kLongBlank - 2;
       size <= json::kMaxStretch - json::kLongBlank + 2; ++size) {
    rows.push_back({size, size});
  }
  for (size_t size = kWhole - 1; size <= kWhole + 1; ++size) {
    rows.push_back({size, size <= kWhole ? size : kStart});
  }
  for (const std::string separator : {",", ", "}) {
    for (const Row& row : rows) {
      const std::string answer = "{\"message\":\"" + std::string(row.size, 'm') + "\"" + separator +
                                 "\"status\":\"ERROR\"}";
      SCOPED_TRACE("a text of " + std::to_string(row.size) + " bytes, then \"" + separator + "\"");
      const EditStatus said = readEditStatus(answer);
      EXPECT_EQ(said.status, "ERROR");
      EXPECT_EQ(said.message ? said.message->size() : 0, row.kept);
    }
  }
  // White space between them, as it is up to 4 KiB and as one byte past that: after a text that
  // ends at the bound, near it, past it, and far within it.
  for (const size_t size : {json::kMaxStretch - 2, json::kMaxStretch - json::kLongBlank,
                            json::kMaxStretch, size_t{10}}) {
    for (size_t blanks = json::kLongBlank - 2; blanks <= json::kLongBlank + 2; ++blanks) {
      for (const std::string separator : {",", ", "}) {
        const std::string answer = "{\"message\":\"" + std::string(size, 'm') + "\"" +
                                   std::string(blanks, ' ') + separator + "\"status\":\"ERROR\"}";
        SCOPED_TRACE("a text of " + std::to_string(size) + " bytes, " + std::to_string(blanks) +
                     " blanks, then \"" + separator + "\"");
        EXPECT_EQ(readEditStatus(answer).status, "ERROR");
      }
    }
  }
  // A short text leaves what follows it the bound, not the little a long one does.
  EXPECT_EQ(readEditStatus("{\"message\":\"m\",\"x\":[" + repeat("[],", 4000) +
                           "[]],\"status\":\"ERROR\"}")
                .status,
            "ERROR");
}

TEST(Feed, ShortWhiteSpaceCountsTowardsTheBound) {
  // White space up to kLongBlank is given as it is, all at once: it counts byte for byte, and
  // the feed ends where the bound falls inside it.
  struct Row {
    const char* name;
    std::string answer;
    std::string want;
  };
  const std::string filler = "[" + repeat("[],", (json::kMaxStretch / 3) - 1);  // 3 bytes short
  const std::string refused =
      "invalid JSON: more than 256 KiB of brackets, separators and white space without a value "
      "at offset 0";
  const std::string isArray = "JSON top level is array, not an object";
  const Row rows[] = {
      {"ending at the bound", filler + std::string(3, ' ') + "1]", isArray},
      {"one past it", filler + std::string(4, ' ') + "1]", refused},
      {"one past it, the reader given none of what follows", filler + std::string(4, ' ') + "x",
       refused},
      {"the bound inside it, an error just before it", filler + "x" + std::string(10, ' ') + "]",
       readersOwn(filler + "x")},
      {"many short runs far within it", "[" + repeat("[] ,", 2000) + "1]", isArray},
      // Past 4 KiB a run counts as one byte, however near the bound.
      {"a long run near the bound", "[" + repeat("[],", 86000) + std::string(4500, ' ') + "1]",
       isArray},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readFailure(row.answer), row.want);
  }
}

TEST(Feed, RoomAfterAnEditTextIsExact) {
  // What may follow a long text before the status: the bound less the start given of it (its
  // quotes too) when it is given as its start, and 4 KiB when it is given whole.
  constexpr size_t kLong = (size_t{2} << 20) + (size_t{64} << 10);
  constexpr size_t kStartRoom = json::kMaxStretch - (size_t{64} << 10) - 2;
  struct Row {
    const char* name;
    std::string text;
    size_t room;  // bytes from the text's closing quote to the status's opening one
    bool read;    // whether the status is read
  };
  const auto filler = [](size_t bytes) {  // "," then empty arrays, "]", blanks, ","
    const size_t arrays = (bytes - 3) / 3;
    return repeat(",[]", arrays) + "]" + std::string(bytes - 3 - (3 * arrays) + 1, ' ') + ",";
  };
  const Row rows[] = {
      {"given as its start, filled", std::string(kLong, 'm'), kStartRoom, true},
      {"given as its start, one past", std::string(kLong, 'm'), kStartRoom + 1, false},
      {"given whole, filled", std::string(json::kMaxStretch + 10, 'm'), json::kLongBlank, true},
      {"given whole, one past", std::string(json::kMaxStretch + 10, 'm'), json::kLongBlank + 1,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string after = filler(row.room);
    ASSERT_EQ(after.size(), row.room);
    const std::string answer = "{\"x\":[\"" + row.text + "\"" + after + "\"status\":\"ERROR\"}";
    EXPECT_EQ(readEditStatus(answer).status.has_value(), row.read);
  }
}

TEST(Feed, NumbersAndStringsEndWhereTheReaderEndsThem) {
  // Every byte a number may hold keeps it one stretch; any other ends it, and what follows is
  // filler. A string's escapes hide no quote from the feed, and a string cut short ends the feed.
  struct Row {
    const char* name;
    std::string answer;
    std::string want;
  };
  const std::string number = "invalid JSON: a number longer than 256 KiB at offset 1";
  const std::string filler =
      "invalid JSON: more than 256 KiB of brackets, separators and white space without a value "
      "at offset ";
  const std::string fill = repeat("[", json::kMaxStretch + 1);
  const std::string cutShort = "{\"records\":[{\"notes\":\"" + std::string(5000, 'n');
  const Row rows[] = {
      {"a number of nines", "[" + std::string(json::kMaxStretch + 1, '9'), number},
      {"a number, then nines", "[1" + std::string(json::kMaxStretch, '9'), number},
      {"a negative number", "[-" + std::string(json::kMaxStretch, '1'), number},
      {"an exponent", "[1e" + std::string(json::kMaxStretch, '1'), number},
      {"an exponent, capital", "[1E" + std::string(json::kMaxStretch, '1'), number},
      {"a signed exponent", "[1e+" + std::string(json::kMaxStretch, '1'), number},
      {"a negative exponent", "[1E-" + std::string(json::kMaxStretch, '1'), number},
      {"a fraction", "[1." + std::string(json::kMaxStretch, '1'), number},
      {"a number, then brackets", "[1," + fill, filler + "2"},
      {"an escape, then brackets", "[\"\\n\"," + fill, filler + "5"},
      {"escaped quotes, then brackets", "[\"\\\"\\\\\"," + fill, filler + "7"},
      {"a string cut short within the bound", cutShort, readersOwn(cutShort)},
      // One byte short of the bound, long white space is still given as one byte.
      {"long white space one short of the bound",
       repeat("[", json::kMaxStretch - 1) + kNewlines + "1", "unexpected end of JSON input"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readFailure(row.answer), row.want);
  }
}

TEST(Feed, EditTextStartsEndBetweenCharacters) {
  // The start of a long text ends between two characters, whatever their escapes and bytes.
  constexpr size_t kLong = (size_t{2} << 20) + (size_t{64} << 10);  // given as its start
  constexpr size_t kPairsKept = 7 + (5460 * 4);  // see "whole surrogate pairs" above
  struct Row {
    const char* name;
    std::string text;
    size_t messageSize;
  };
  const Row rows[] = {
      {"escapes of one unit", repeat("\\u00e9", kLong / 6), 10922 * 2},
      {"3-byte characters after E0", repeat("\xe0\xa4\x85", kLong / 3), 65535},
      {"the lowest pair", "xxxxxxx" + repeat("\\uD800\\uDC00", kLong / 12), kPairsKept},
      {"the highest pair", "xxxxxxx" + repeat("\\uDBFF\\uDFFF", kLong / 12), kPairsKept},
      {"a pair in small letters", "xxxxxxx" + repeat("\\udaaa\\udcaa", kLong / 12), kPairsKept},
      {"a pair in capitals", "xxxxxxx" + repeat("\\uDAAA\\uDCAA", kLong / 12), kPairsKept},
      // No pair follows another: the bound falls inside one after a letter.
      {"pairs after letters", "xxxxx" + repeat("x\\ud83d\\ude00", kLong / 13), 5 + (5040 * 5) + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const EditStatus said = readEditStatus(R"({"status":"ERROR","message":")" + row.text + "\"}");
    EXPECT_EQ(said.status, "ERROR");
    EXPECT_EQ(said.message ? said.message->size() : 0, row.messageSize);
  }
}

}  // namespace
}  // namespace porkbun
