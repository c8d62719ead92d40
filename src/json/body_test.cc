/*
 * Compares the output of createBody byte for byte with expected JSON text. The first test covers
 * the object around the members: its order, its separators and the empty map. The second sends one
 * value at a time through a table of escapes and of valid and broken UTF-8, then checks that a
 * name is escaped too.
 */
#include "json/body.h"

#include <gtest/gtest.h>

namespace json {
namespace {

TEST(CreateBody, MembersInByteOrderCompact) {
  EXPECT_EQ(createBody({}), "{}");
  const std::string body = createBody({{"type", "A"}, {"ttl", "600"}});
  EXPECT_EQ(body, R"({"ttl":"600","type":"A"})");
  EXPECT_EQ(body.size(), 24u);
  // Names sort by unsigned byte: B is 0x42, _ 0x5F, a 0x61, b 0x62, and é begins with 0xC3, so it
  // comes last even where char is signed.
  EXPECT_EQ(createBody({{"b", ""}, {"B", ""}, {"a", ""}, {"\xc3\xa9", ""}, {"_", ""}}),
            R"({"B":"","_":"","a":"","b":"","é":""})");
}

TEST(CreateBody, EscapesEveryValue) {
  struct Row {
    const char* name;
    std::string value;
    std::string want;  // the JSON string, quotes included
  };
  const Row rows[] = {
      {"plain", "home.example.com", R"("home.example.com")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete passes", "\x7f", "\"\x7f\""},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"slash passes", "a/b", R"("a/b")"},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"other three-byte", "\xe2\x80\xaa\xe2\x82\xac", "\"\xe2\x80\xaa\xe2\x82\xac\""},
      {"two-byte", "\xc3\xa9", "\"\xc3\xa9\""},
      {"four-byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement character passes", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"first and last of each length",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
      {"last before the surrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
      {"a bad last continuation", "\xf0\x9f\x98(", R"("\ufffd\ufffd\ufffd(")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut sequence then ASCII", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"cut at the end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The value is wrapped in a one-member object, so each row states just the quoted string.
    EXPECT_EQ(createBody({{"k", row.value}}), "{\"k\":" + row.want + "}");
  }
  EXPECT_EQ(createBody({{"<", "x"}}), R"({"\u003c":"x"})");  // names are escaped alike
}

}  // namespace
}  // namespace json
