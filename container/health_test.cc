/*
 * Checks how a scheduled run is recorded, judged and quoted, with fixed times and strings and no
 * process, file or clock. A record is written to text and read back field by field; then an empty
 * text and damaged copies of a good one must give no record at all. Verdicts are taken on a start
 * that stays put while the moment of the check moves. The last output line is followed through
 * chunks that split, end or overrun it. Texts are compared whole, so new wording in a record or
 * verdict must be matched here.
 */
#include "health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zonepoint::container {
namespace {

constexpr std::int64_t kStart = 1797846152;  // 2026-12-21 09:42:32 UTC

RunRecord record(int status, std::int64_t interval = 300) {
  return RunRecord{kStart, kStart + 3, status, interval, "UPDATED home.example.com"};
}

TEST(RunRecord, IsWrittenAsLinesAndReadBack) {
  // The last line itself holds "started: 5": a field's name inside the quoted text must not be
  // taken for a field. The 61 s carry the end into the next minute, 09:42:32 to 09:43:33.
  const RunRecord written{kStart, kStart + 61, 1, 300,
                          "2026/12/21 09:43:33 Invalid API key: started: 5"};
  const std::string text = formatRecord(written);
  EXPECT_EQ(text,
            "started: 1797846152 (2026-12-21 09:42:32 UTC)\n"
            "ended: 1797846213 (2026-12-21 09:43:33 UTC)\n"
            "exit status: 1\n"
            "interval: 300 s\n"
            "last line: 2026/12/21 09:43:33 Invalid API key: started: 5\n");
  const auto read = parseRecord(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->started, written.started);
  EXPECT_EQ(read->ended, written.ended);
  EXPECT_EQ(read->status, written.status);
  EXPECT_EQ(read->interval, written.interval);
  EXPECT_EQ(read->line, written.line);
  EXPECT_TRUE(parseRecord(formatRecord(RunRecord{kStart, kStart, 143, 60, ""})));  // a silent run
}

TEST(RunRecord, AnythingElseIsNoRecord) {
  const std::string good = formatRecord(record(0));
  struct Case {
    const char* what;
    std::string text;
  };
  // Each replaced length is that of the text swapped out: 14 for "exit status: 0", 15 for
  // "interval: 300 s". "cut short" drops just the final newline, and a zero interval is refused
  // although it is a number.
  const Case cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"no start", good.substr(good.find('\n') + 1)},
      {"no last line", good.substr(0, good.rfind("last line"))},
      {"a start that is no number", "started: soon\n" + good.substr(good.find('\n') + 1)},
      {"a status followed by more",
       std::string(good).replace(good.find("exit status: 0"), 14, "exit status: 0x")},
      {"no interval", std::string(good).replace(good.find("interval: 300 s"), 15, "interval: 0 s")},
      {"an interval without its unit",
       std::string(good).replace(good.find("interval: 300 s"), 15, "interval: 300m")},
      {"a status without its number",
       std::string(good).replace(good.find("exit status: 0"), 14, "exit status: ")},
      {"a start without its number",
       std::string(good).replace(good.find("started: 1797846152"), 19, "started: ")},
      {"a status out of range",
       std::string(good).replace(good.find("exit status: 0"), 14, "exit status: 99999999999")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseRecord(c.text)) << c.what;
}

TEST(Health, TheLastRunMustHaveSucceededWithinTwoIntervals) {
  struct Case {
    int status;
    std::int64_t age;  // seconds from the run's start to the check
    bool healthy;
    const char* text;
  };
  // Age 600 is exactly 2 x 300 and still healthy; 601 is not. A start in the future (-5), as after
  // a clock set back, is healthy too. Failure is reported ahead of age: status 2 at 9000 s gives
  // the exit status, not the lateness.
  const Case cases[] = {
      {0, 3, true,
       "healthy: the last run succeeded and started 3 s ago, within two intervals (2 x 300 s)"},
      {0, 600, true,
       "healthy: the last run succeeded and started 600 s ago, within two intervals (2 x 300 s)"},
      {0, 601, false,
       "unhealthy: the last run started 601 s ago, more than two intervals (2 x 300 s)"},
      {0, -5, true,
       "healthy: the last run succeeded and started -5 s ago, within two intervals (2 x 300 s)"},
      {1, 3, false, "unhealthy: the last run failed (exit status 1)"},
      {143, 3, false, "unhealthy: the last run failed (exit status 143)"},
      {2, 9000, false, "unhealthy: the last run failed (exit status 2)"},
  };
  for (const auto& c : cases) {
    const Verdict verdict = judge(record(c.status), kStart + c.age);
    EXPECT_EQ(verdict.healthy, c.healthy) << c.text;
    EXPECT_EQ(verdict.text, c.text);
  }
}

TEST(LastLine, IsTheLineBeingWrittenElseTheLastThatEnded) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string line;
  };
  // Ten bytes over the limit: 522 go in, 512 and "..." come out. The short line that follows a
  // long one must come out without the dots, so the cut mark belongs to one line.
  const std::string longLine(LastLine::kMaxLine + 10, 'x');
  const Case cases[] = {
      {"nothing", {}, ""},
      {"lines", {"SERVER IP: 203.0.113.7\nchecking example.com\n"}, "checking example.com"},
      {"a line split across chunks",
       {"SERVER IP: 203.0.113.7\nche", "cking ex", "ample.com\n"},
       "checking example.com"},
      {"a line without its end", {"one\ntwo"}, "two"},
      {"empty lines after it", {"one\n\n\n"}, "one"},
      {"a long line, cut", {longLine + "\n"}, std::string(LastLine::kMaxLine, 'x') + "..."},
      {"a long line being written", {longLine}, std::string(LastLine::kMaxLine, 'x') + "..."},
      {"a short line after a long one", {longLine + "\nshort\n"}, "short"},
      {"a line of 600 bytes, kept to 512", {std::string(600, 'y')}, std::string(512, 'y') + "..."},
  };
  for (const auto& c : cases) {
    LastLine last;
    for (const auto& chunk : c.chunks) last.feed(chunk);
    EXPECT_EQ(last.line(), c.line) << c.what;
  }
}

}  // namespace
}  // namespace zonepoint::container
