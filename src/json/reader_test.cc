/*
 * Checks how JSON text is decoded into an object and how a text member is read from one, mostly
 * with tables of inputs and expected failure messages. decodeObject looks for NUL bytes first,
 * then measures nesting, then parses, then checks the top-level kind, so an input with several
 * faults gets the message of the first check it fails. The tables rely on that order. They also
 * pin the wording, because a syntax error is rebuilt from the reader's own words and must carry no
 * bytes of the input.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include "report.h"
#include "test_support.h"

namespace json {
namespace {

// One table row. `input` is a std::string because some rows hold a NUL byte, where a C string
// would end: std::string("{}\0{", 4) keeps all four bytes. The memberText table reuses the type
// with a member name as `input`.
struct Bad {
  const char* name;
  std::string input;
  std::string want;
};

// The cut-off rows depend on the reader stopping one byte past the end: `{"a":1,` is 7 bytes long
// and the error is at byte 8, so readerFailure reports the end of input and not a syntax error.
// The row of 10001 brackets has an array on top, yet gets the depth message, because tooDeep runs
// before the parse.
TEST(DecodeObject, RefusesWhatIsNotOneObject) {
  const Bad rows[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"white space only", " \n", "unexpected end of JSON input"},
      {"cut in a string", R"({"apikey":"pk1_abc)", "unexpected end of JSON input"},
      {"cut in a literal", R"({"a":tru)", "unexpected end of JSON input"},
      {"cut after a member", R"({"a":1,)", "unexpected end of JSON input"},
      {"array", "[]", "JSON top level is array, not an object"},
      {"number", "12", "JSON top level is number, not an object"},
      {"bool", "true", "JSON top level is boolean, not an object"},
      {"NUL after the value", std::string("{}\0{", 4), "invalid JSON: NUL byte at offset 2"},
      {"NUL where a value belongs", std::string("{\"a\":\0}", 7),
       "invalid JSON: NUL byte at offset 5"},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'),
       "invalid JSON: nested more than 10000 levels deep"},
  };
  for (const auto& row : rows) {
    // The name identifies the row, as an input may be empty, hold a NUL or run to 20002 brackets.
    SCOPED_TRACE(row.name);
    EXPECT_FAILURE(decodeObject(row.input), row.want);
  }
}

TEST(DecodeObject, SyntaxErrorsNeverQuoteTheInput) {
  const std::string secret = "sk1_do_not_show";
  // In the first two rows the token fails inside the string, so the reader's "last read" excerpt
  // holds the secret and readerError has to cut it. In the third the secret is in a valid object
  // and the error comes after it; in the fourth it stands unquoted where a value belongs.
  const std::string rows[] = {
      R"({"secretapikey":")" + secret + "\x01\"}",  // raw control character
      R"({"secretapikey":")" + secret + "\xff\"}",  // invalid UTF-8
      R"({"secretapikey":")" + secret + R"("} trailing)",
      R"({"secretapikey":)" + secret + "}",
  };
  for (const auto& input : rows) {
    SCOPED_TRACE(input);
    {
      const std::string what = zonepoint::failureOf([&] { decodeObject(input); });
      // Four characters of the secret are enough to search for: an excerpt cut short would still
      // show them.
      EXPECT_EQ(what.find("sk1_"), std::string::npos) << what;
      EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
      // Without this check, an empty message or no failure at all would pass the two searches
      // above.
      EXPECT_NE(what.find("parse error at line 1"), std::string::npos) << what;
    }
  }
}

// readerError cuts at the first "; last read: '", which the reader writes before any input, so a
// copy inside a string cannot move the cut. It then adds the expectation that the context implies.
// For "value" this is the end of input, and only if the reader's message ends with those words; a
// string that mimics them is followed by the excerpt's closing quote. Messages without an excerpt
// pass whole, as for `{"a" "b"}`. 1e999 raises another exception type, whose quoted digits are
// dropped.
TEST(DecodeObject, SyntaxErrorsAreBuiltFromThePositionAndKindAlone) {
  // The reader's excerpt of the input is followed by what it expected: input that holds those
  // words is still not shown, and the ordinary messages keep their form.
  const Bad rows[] = {
      {"a string that holds the words", "{\"a\":\"PW1'; expected PW2\x01\"}",
       "parse error at line 1, column 25: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {"and the reader's own last words", "{\"a\":\"PW1'; expected end of input\x01\"}",
       "parse error at line 1, column 34: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {"a string that holds the excerpt's own start", "{\"a\":\"PW1; last read: 'PW2\x01\"}",
       "parse error at line 1, column 27: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {"a value", R"({"a":x})",
       "parse error at line 1, column 6: syntax error while parsing value - invalid literal"},
      {"after the document", "{\"a\":1}\n\n  x",
       "parse error at line 3, column 3: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {"after the document, a string with the words", "{} \"PW1'; expected end of input\x01",
       "parse error at line 1, column 32: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001; expected end of input"},
      {"a key", "{x:1}",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid "
       "literal; expected string literal"},
      {"a separator", R"({"a" x})",
       "parse error at line 1, column 6: syntax error while parsing object separator - invalid "
       "literal; expected ':'"},
      {"in an array", "{\"a\":[1 x]}",
       "parse error at line 1, column 9: syntax error while parsing array - invalid literal; "
       "expected ']'"},
      {"in an object", R"({"a":1 x})",
       "parse error at line 1, column 8: syntax error while parsing object - invalid literal; "
       "expected '}'"},
      {"a number", R"({"a":-x})",
       "parse error at line 1, column 7: syntax error while parsing value - invalid number; "
       "expected digit after '-'"},
      {"no token read", R"({"a" "b"})",
       "parse error at line 1, column 8: syntax error while parsing object separator - "
       "unexpected string literal; expected ':'"},
      {"a number too large", R"({"a":1e999})", "number overflow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FAILURE(decodeObject(row.input), row.want);
  }
}

TEST(DecodeObject, DecodingRules) {
  EXPECT_EQ(decodeObject("null"), nlohmann::json::object());
  EXPECT_EQ(decodeObject(R"({"a":"1","a":"2"})")["a"], "2");  // the last of a duplicate counts
  // The reader skips a leading UTF-8 byte order mark, and the two checks before it pass over those
  // three bytes.
  EXPECT_EQ(decodeObject("\xEF\xBB\xBF{}"), nlohmann::json::object());
  EXPECT_EQ(
      decodeObject(std::string(100, '[').insert(0, "{\"x\":") + std::string(100, ']') + "}").size(),
      1u);
  EXPECT_EQ(decodeObject(R"({"s":"[[[[ not nesting"})")["s"], "[[[[ not nesting");
}

// The inputs sit right at the bound, so one level miscounted changes the result. `{}` followed by
// 10000 brackets peaks at exactly 10000, because the closing brace brought the count back to 0; it
// therefore reaches the parser and fails there.
TEST(DecodeObject, CountsOnlyNestingTowardsTheDepthBound) {
  const auto nested = [](size_t levels) {  // an object whose member holds `levels` - 1 arrays
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // One object and 9999 arrays make 10000 levels, and tooDeep refuses only what exceeds the bound.
  // One more array gives 10001.
  EXPECT_EQ(decodeObject(nested(kMaxJsonDepth)).size(), 1u);
  EXPECT_FAILURE(decodeObject(nested(kMaxJsonDepth + 1)),
                 "invalid JSON: nested more than 10000 levels deep");
  // Brackets in strings, after escaped quotes, and closed objects count for nothing.
  const std::string brackets(kMaxJsonDepth + 1, '[');
  // tooDeep skips the byte after a backslash. If it took the escaped quote for the end of the
  // string, the 10001 brackets behind it would count as nesting.
  EXPECT_EQ(decodeObject("{\"s\":\"\\\"" + brackets + "\"}")["s"], "\"" + brackets);
  std::string siblings = "{\"a\":[";
  // `<=` makes 10001 objects, and the one appended after the loop, without a comma, makes 10002.
  // The depth never passes 3, but a count that ignored closing brackets would exceed the bound.
  for (size_t i = 0; i <= kMaxJsonDepth; ++i) siblings += "{},";
  siblings += "{}]}";
  EXPECT_EQ(decodeObject(siblings)["a"].size(), kMaxJsonDepth + 2);
  // Nor does the document's own closing bracket leave a level behind: what follows is refused
  // as input after the end.
  EXPECT_FAILURE(
      decodeObject("{}" + brackets.substr(1)),
      "parse error at line 1, column 3: syntax error while parsing value - unexpected '['; "
      "expected end of input");
  // The text is a view: a bracket just past it in memory is no level of its own.
  const std::string deepest = "{\"x\":" + std::string(kMaxJsonDepth - 1, '[');
  const std::string buffer = deepest + "[";
  // The view ends at level 10000 and the buffer's next byte would be level 10001. Reading past the
  // view would give the depth message; staying inside it leaves the parser to find the input cut
  // off.
  EXPECT_FAILURE(decodeObject(std::string_view(buffer).substr(0, deepest.size())),
                 "unexpected end of JSON input");
}

// A member that is present but null counts as the wrong kind, not as missing, so the two get
// different messages. "ctx" is the caller's `what`, which opens each message.
TEST(MemberText, NamesWhatIsWrong) {
  const auto doc = nlohmann::json::parse(R"({"s":"x","n":1,"z":null})");
  EXPECT_EQ(memberText(doc, "s", "ctx"), "x");
  const Bad rows[] = {
      {"missing", "m", R"(ctx: member "m" is missing)"},
      {"number", "n", R"(ctx: member "n" is number, not a string)"},
      {"null", "z", R"(ctx: member "z" is null, not a string)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FAILURE(memberText(doc, row.input, "ctx"), row.want);
  }
}

}  // namespace
}  // namespace json
