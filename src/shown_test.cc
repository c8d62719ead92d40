#include "shown.h"

#include <gtest/gtest.h>

namespace zonepoint {
namespace {

TEST(Shown, EscapesByOneRule) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"json", R"({"status":"SUCCESS","message":"a\"b"})",
       R"({"status":"SUCCESS","message":"a\"b"})"},
      {"tabs and UTF-8 of 2, 3 and 4 bytes", "a\tb \xc3\xa9 \xe2\x80\xa7 \xf0\x9f\x98\x80",
       "a\tb \xc3\xa9 \xe2\x80\xa7 \xf0\x9f\x98\x80"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\xaa\xe2\x82\xa8",
       R"(a\xe2\x80\xa8b\xe2\x80\xa9c)"
       "\xe2\x80\xaa\xe2\x82\xa8"},
      {"the first and last of each length",
       "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80"
       "\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f"
       "\xbf\xbf"},
      {"terminal sequences", "\x1b]0;title\x07\x1b[2J", R"(\x1b]0;title\x07\x1b[2J)"},
      {"carriage return", "ok\r2026/01/01 00:00:00 forged", R"(ok\r2026/01/01 00:00:00 forged)"},
      {"NUL, DEL and the rest", std::string("\0\x01\x08\x0b\x0c\x1f\x7f", 7),
       R"(\x00\x01\x08\x0b\x0c\x1f\x7f)"},
      {"two-byte characters whose second byte would be a C1 control's",
       "\xc3\x80 \xd0\x96 \xc3\x9f", "\xc3\x80 \xd0\x96 \xc3\x9f"},
      {"C1 controls as UTF-8", "a\xc2\x80z\xc2\x9b[2J\xc2\x9f", R"(a\xc2\x80z\xc2\x9b[2J\xc2\x9f)"},
      {"lone bytes", "\x80\x9b\x9f\xa0\xbf\xff\xfe\xf5", R"(\x80\x9b\x9f\xa0\xbf\xff\xfe\xf5)"},
      {"lead bytes past F4", "\xf5\x80\x80\x80\xf7\xbf\xbf\xbf",
       R"(\xf5\x80\x80\x80\xf7\xbf\xbf\xbf)"},
      {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf",
       R"(\xc0\xaf\xc1\xbf\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf)"},
      {"surrogates and past U+10FFFF", "\xed\xa0\x80\xed\xbf\xbf\xf4\x90\x80\x80",
       R"(\xed\xa0\x80\xed\xbf\xbf\xf4\x90\x80\x80)"},
      {"characters cut short", "\xe2\x80 \xf0\x9f\x98 \xc3", R"(\xe2\x80 \xf0\x9f\x98 \xc3)"},
      {"a lead byte before a character", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
      {"a lead byte before the first byte past the continuation bytes", "\xc3\xc0\xe2\xc0\x80",
       R"(\xc3\xc0\xe2\xc0\x80)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escaped(row.text, {}), row.want);
    EXPECT_EQ(shown(row.text), row.want);
    EXPECT_EQ(escaped(row.want, {}), row.want);  // the escapes leave their own result as it is
  }
}

TEST(Shown, BeginsEveryLineOfAPeerAfterTheFirstWithTwoSpaces) {
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"oops\n2026/12/20 04:05:00 all records up to date",
       "oops\n  2026/12/20 04:05:00 all records up to date"},
      {"a\n", "a\n  "},  // what follows on the line is the program's, but begins no line
      {"\n", "\n  "},
      {"a\n\nb\n", "a\n  \n  b\n  "},
      {"\na", "\n  a"},
      {"x\r\n\x1b", "x\\r\n  \\x1b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(shown(row.text), row.want);
    EXPECT_EQ(escaped(shown(row.text), {}), row.want);
  }
  EXPECT_EQ(escaped("a\nb", {}), "a\nb");  // the program's own lines keep their newlines
}

TEST(WithoutUserInfo, HidesWhatComesBeforeTheAuthoritysLastAt) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"none", "Could not resolve proxy: x.invalid", "Could not resolve proxy: x.invalid"},
      {"a URL without user information",
       "Get \"https://api.ipify.org/a@b\": ", "Get \"https://api.ipify.org/a@b\": "},
      {"user and password", "for 'htps://user:pw@127.0.0.1:3128'",
       "for 'htps://***@127.0.0.1:3128'"},
      {"a user alone, bare", "at http://user@h/p x", "at http://***@h/p x"},
      {"the last @ counts", "'http://a@b:c@d@[::1'", "'http://***@[::1'"},
      {"a space inside quotes", "'http://u:p w@h:1'", "'http://***@h:1'"},
      {"a space outside quotes ends it", "http://u:p w@h", "http://u:p w@h"},
      {"a space inside double quotes", "Get \"http://u:p w@h\": x", "Get \"http://***@h\": x"},
      {"a tab after a space ends it", "at http://u\tp@h", "at http://u\tp@h"},
      {"an @ in the path is no user information", "https://h/x@y", "https://h/x@y"},
      {"an @ in the query", "https://h?x@y", "https://h?x@y"},
      {"an @ in the fragment", "https://h#x@y", "https://h#x@y"},
      {"two URLs", "'http://a:1@h' and 'https://b:2@k/'", "'http://***@h' and 'https://***@k/'"},
      {"no scheme", "x ://u:p@h", "x ://u:p@h"},
      {"scheme of any letters", "svn+ssh://u:p@h", "svn+ssh://***@h"},
      {"a line ends it", "http://u\n@h", "http://u\n@h"},
      {"at the very end", "http://u:p@", "http://***@"},
      {"empty user information", "http://@h", "http://***@h"},
      {"a scheme that ends in each end of its ranges",
       "a://u@h z://u@h A://u@h Z://u@h x0://u@h x9://u@h",
       "a://***@h z://***@h A://***@h Z://***@h x0://***@h x9://***@h"},
      {"the closing quote ends it", "'http://u@k' or a@b \"http://v@k\" or c@d",
       "'http://***@k' or a@b \"http://***@k\" or c@d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(withoutUserInfo(row.text), row.want);
  }
}

TEST(UrlWithoutUserInfo, HidesAllBeforeTheLastAtOfAUrlGivenWhole) {
  EXPECT_EQ(urlWithoutUserInfo("http://u:a/b @c@[::1"), "http://***@[::1");
  EXPECT_EQ(urlWithoutUserInfo("http://127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(urlWithoutUserInfo("u:p@h"), "u:p@h");  // no scheme: not a URL as given
  EXPECT_EQ(urlWithoutUserInfo("a@b://h"), "a@b://h");
  EXPECT_EQ(urlWithoutUserInfo("http://@h"), "http://***@h");  // empty user information
}

TEST(ShownAnswer, CutsLongAnswersAtACharacter) {
  const std::string exact(kAnswerShownBytes, 'a');
  EXPECT_EQ(shownAnswer(exact, {}), exact);
  EXPECT_EQ(shownAnswer(exact + "b", {}), exact + "... [1 more bytes not shown, 16385 in all]");
  struct Row {
    const char* name;
    std::string character;
    size_t before;  // how many of its bytes lie before the bound
  };
  const Row rows[] = {
      {"2 bytes, 1 before", "\xc3\xa9", 1},         {"3 bytes, 1 before", "\xe2\x82\xac", 1},
      {"3 bytes, 2 before", "\xe2\x82\xac", 2},     {"4 bytes, 1 before", "\xf0\x9f\x98\x80", 1},
      {"4 bytes, 3 before", "\xf0\x9f\x98\x80", 3}, {"4 bytes, all before", "\xf0\x9f\x98\x80", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string head(kAnswerShownBytes - row.before, 'a');
    const std::string answer = head + row.character + "zz";
    const size_t kept = row.before == row.character.size() ? head.size() + row.before : head.size();
    EXPECT_EQ(shownAnswer(answer, {}),
              answer.substr(0, kept) + "... [" + std::to_string(answer.size() - kept) +
                  " more bytes not shown, " + std::to_string(answer.size()) + " in all]");
  }
  // A cut answer is shown by the same rule, and its note starts no line of the peer's.
  EXPECT_EQ(shownAnswer("x\n" + exact, {}),
            "x\n  " + exact.substr(2) + "... [2 more bytes not shown, 16386 in all]");
}

TEST(CutAt, ReadsNothingPastTheText) {
  const std::string buffer = "aaaa\x80";  // a continuation byte just past the view
  EXPECT_EQ(cutAt(std::string_view(buffer).substr(0, 4), 4), "aaaa");
  EXPECT_EQ(cutAt("aa\xc3\xa9", 3), "aa");
  EXPECT_EQ(cutAt("\xc3\xa9", 1), "");
  // A character that ends at the bound is kept whole, whatever stray bytes follow it.
  EXPECT_EQ(cutAt("a\xf0\x9f\x98\x80\x80\x80\x80", 5), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(cutAt("\xc3\xa9\xa9\xa9", 2), "\xc3\xa9");
  EXPECT_EQ(cutAt("\x80\x80\x80\x80\x80", 3), "\x80\x80\x80");  // stray bytes one by one
  // A character cut short by the end of a view is not completed from the bytes past it.
  EXPECT_EQ(shown(std::string_view("\xe2\x82\xac", 2)), "\\xe2\\x82");
  EXPECT_EQ(shown(std::string_view("a\xf0\x9f\x98\x80", 4)), "a\\xf0\\x9f\\x98");
}

TEST(Excerpt, QuotesTheStartOfAShortText) {
  constexpr size_t kQuoted = 64;  // the figure docs/troubleshooting.md gives
  const std::string exact(kQuoted, '1');
  EXPECT_EQ(excerpt(exact), "\"" + exact + "\"");
  EXPECT_EQ(excerpt(exact + "2"), "\"" + exact + "\"...");
  EXPECT_EQ(excerpt(std::string(kQuoted - 1, '1') + "\xc3\xa9"),
            "\"" + std::string(kQuoted - 1, '1') + "\"...");
  // One line, quoted as a string is: nothing inside can close the quotes or start a line.
  EXPECT_EQ(excerpt("\xff\xfe"
                    "1.2.3.4\n<p>"),
            R"("\xff\xfe1.2.3.4\n<p>")");
  EXPECT_EQ(excerpt(" \r\n\t\""), R"(" \r\n	\"")");
  EXPECT_EQ(excerpt(R"(1" (1 bytes), which is not \x41)"),
            R"("1\" (1 bytes), which is not \\x41")");
  EXPECT_EQ(excerpt(""), "\"\"");
}

TEST(HideKeys, MasksEveryFormAPeerEchoesAKeyIn) {
  // A key with every byte its forms change: quote, backslash, slash, a control, two- and
  // four-byte characters, a space.
  const std::string key = "pk1_a\"b\\c/d\te \xc3\xa9\xf0\x9f\x98\x80";
  const KeyMask mask = keyMask({key, "sk1_plain0", ""});
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"as sent", "{\"secretapikey\":\"sk1_plain0\"}", "{\"secretapikey\":\"********\"}"},
      {"twice in a line", "sk1_plain0 sk1_plain0", "******** ********"},
      {"as it is", "x" + key + "y", "x********y"},
      {"as a JSON string",
       R"("pk1_a\"b\\c/d\te )"
       "\xc3\xa9\xf0\x9f\x98\x80\"",
       "\"********\""},
      {"as a JSON string, slash escaped",
       R"(pk1_a\"b\\c\/d\te )"
       "\xc3\xa9\xf0\x9f\x98\x80",
       "********"},
      {"as ASCII JSON", R"(pk1_a\"b\\c\/d\te \u00e9\ud83d\ude00)", "********"},
      {"as ASCII JSON, upper case", R"(pk1_a\"b\\c/d\te \u00E9\uD83D\uDE00)", "********"},
      {"URL-encoded", "k=pk1_a%22b%5Cc%2Fd%09e%20%C3%A9%F0%9F%98%80&", "k=********&"},
      {"URL-encoded, lower case", "pk1_a%22b%5cc%2fd%09e%20%c3%a9%f0%9f%98%80", "********"},
      {"as a peer's text was shown", shown("<" + key + ">"), "<********>"},
      {"as a peer's text was quoted", excerpt("sk1_plain0", mask), "\"********\""},
      {"a different key is left", "sk1_plain1 pk1_a", "sk1_plain1 pk1_a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(escaped(row.text, mask), row.want) << row.name;
    EXPECT_EQ(escaped(escaped(row.text, mask), mask), row.want) << row.name << ": escaped twice";
  }
  // A cut never leaves the start of a key: the shown text ends before it.
  const std::string quoted = std::string(60, 'x') + "sk1_plain0";
  EXPECT_EQ(excerpt(quoted, mask), "\"" + std::string(60, 'x') + "\"...");
  const std::string answer = std::string(kAnswerShownBytes - 3, 'x') + "sk1_plain0";
  EXPECT_EQ(shownAnswer(answer, mask), std::string(kAnswerShownBytes - 3, 'x') +
                                           "... [10 more bytes not shown, " +
                                           std::to_string(answer.size()) + " in all]");
  EXPECT_EQ(escaped("sk1_plain0", keyMask({})), "sk1_plain0");
}

TEST(HideKeys, MasksTheFormsOfEveryKindOfCharacter) {
  struct Row {
    const char* name;
    std::string key;
    std::string echoed;  // the key as a peer echoes it
  };
  const Row rows[] = {
      {"JSON's short escapes, U+0008 to U+000D", "a\bb\tc\nd\fe\rf", R"(a\bb\tc\nd\fe\rf)"},
      {"the other controls as \\u, lower case", "a\x01\x0b\x0e\x1f",
       R"(a\u0001\u000b\u000e\u001f)"},
      {"the other controls as \\u, upper case", "a\x01\x0b\x0e\x1f",
       R"(a\u0001\u000B\u000E\u001F)"},
      {"ASCII JSON on both sides of U+FFFF and at U+10FFFF",
       "a\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", R"(a\uffff\ud800\udc00\udbff\udfff)"},
      {"URL-encoded: the ends of the unreserved ranges stay", "azAZ09-._~ /", "azAZ09-._~%20%2F"},
      {"bytes that begin no character, as they are", "k\xff\x80", "k\xff\x80"},
  };
  for (const Row& row : rows) {
    const KeyMask mask = keyMask({row.key});
    EXPECT_EQ(escaped("[" + row.echoed + "]", mask), "[********]") << row.name;
  }
  // A byte that begins no character has no code point: a \u form of its low bits is no key.
  EXPECT_EQ(escaped(R"(k\u003f\u0000)", keyMask({"k\xff\x80"})), R"(k\u003f\u0000)");
}

TEST(HideKeys, MasksAKeyThatHoldsAnotherWhole) {
  EXPECT_EQ(escaped("sk1_bb sk1_b", keyMask({"sk1_b", "sk1_bb"})), "******** ********");
  // Where two keys overlap, what is shown does not depend on the order they were given in.
  EXPECT_EQ(escaped("abcd", keyMask({"abc", "bcd"})), escaped("abcd", keyMask({"bcd", "abc"})));
}

TEST(Excerpt, EndsBeforeAKeyTheCutWouldHalve) {
  constexpr size_t kQuoted = 64;
  const std::string key = "pk1_" + std::string(64, 'e');  // longer than the quote
  const std::string other = "sk1_plain0";
  const KeyMask mask = keyMask({key, other});
  EXPECT_EQ(excerpt(key + "z", mask), "\"\"...");
  // A key that ends before the bound or at it is quoted whole, and masked when written.
  for (const size_t before : {kQuoted - other.size() - 1, kQuoted - other.size()}) {
    const std::string text = std::string(before, 'x') + other + "tail";
    const std::string rest = text.substr(before + other.size(), kQuoted - before - other.size());
    EXPECT_EQ(escaped(excerpt(text, mask), mask),
              "\"" + std::string(before, 'x') + "********" + rest + "\"...")
        << before;
  }
  // A key that begins at the bound hides no other the cut halves.
  const std::string whole(12, 'Z');
  const std::string halved = "yyyyyyZZZZ";
  const std::string text = std::string(kQuoted - 6, 'x') + "yyyyyy" + whole + "tail";
  EXPECT_EQ(excerpt(text, keyMask({whole, halved})),
            "\"" + std::string(kQuoted - 6, 'x') + "\"...");
}

}  // namespace
}  // namespace zonepoint
