#include "output.h"

#include <gtest/gtest.h>

namespace zonepoint {
namespace {

TEST(Visible, EscapesControlBytesOnly) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"json", R"({"status":"SUCCESS","message":"a\"b"})",
       R"({"status":"SUCCESS","message":"a\"b"})"},
      {"tabs, newlines and UTF-8", "a\tb\nc \xc3\xa9 \xe2\x80\xa8",
       "a\tb\nc \xc3\xa9 \xe2\x80\xa8"},
      {"terminal sequences", "\x1b]0;title\x07\x1b[2J", R"(\x1b]0;title\x07\x1b[2J)"},
      {"carriage return", "ok\r2026/01/01 00:00:00 forged", R"(ok\r2026/01/01 00:00:00 forged)"},
      {"NUL, DEL and the rest", std::string("\0\x01\x08\x0b\x0c\x1f\x7f", 7),
       R"(\x00\x01\x08\x0b\x0c\x1f\x7f)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(visible(row.text), row.want);
  }
}

TEST(ShownAnswer, CutsLongAnswersAtACharacter) {
  const std::string exact(kShownAnswerBytes, 'a');
  EXPECT_EQ(shownAnswer(exact), exact);
  EXPECT_EQ(shownAnswer(exact + "b"), exact + "... [1 more bytes not shown, 16385 in all]");
  // "é" (two bytes) across the bound: cut before it.
  const std::string across = std::string(kShownAnswerBytes - 1, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(shownAnswer(across),
            std::string(kShownAnswerBytes - 1, 'a') + "... [4 more bytes not shown, 16387 in all]");
}

}  // namespace
}  // namespace zonepoint
