/*
 * Compares formatReport's output with exact text, using a fixed time so that no clock or time zone
 * matters, and checks when checkE throws.
 */
#include "report.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace zonepoint {
namespace {

TEST(FormatReport, DatesTheMessageAndEndsWithOneNewline) {
  std::tm when{};
  // A tm counts years from 1900 and months from 0, so 126 and 0 must print as 2026 and 01.
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 3;
  when.tm_sec = 9;
  struct Row {
    const char* name;
    std::string message;
    std::string want;
  };
  // Only a final newline counts: the inner one stays as it is, and the empty message gets its
  // newline after the stamp's trailing space.
  const Row rows[] = {
      {"plain", "open .env: no such file or directory",
       "2026/01/05 07:03:09 open .env: no such file or directory\n"},
      {"ends in newline", "Response failed with status code: 503 and\nbody: busy\n",
       "2026/01/05 07:03:09 Response failed with status code: 503 and\nbody: busy\n"},
      {"empty", "", "2026/01/05 07:03:09 \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatReport(when, row.message), row.want);
  }
}

TEST(CheckE, ThrowsOnlyForAnError) {
  EXPECT_NO_THROW(checkE(std::nullopt));
  EXPECT_FAILURE(checkE("read .env: is a directory"), "read .env: is a directory");
}

}  // namespace
}  // namespace zonepoint
