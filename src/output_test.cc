#include "output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

namespace zonepoint {
namespace {

std::string written(std::string_view line) {
  std::array<int, 2> fds{};
  EXPECT_EQ(pipe(fds.data()), 0);
  writeLine(fds[1], line, {});
  close(fds[1]);
  std::string out;
  std::array<char, 256> buffer{};
  ssize_t n = 0;
  while ((n = read(fds[0], buffer.data(), buffer.size())) > 0)
    out.append(buffer.data(), static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(WriteLine, EscapesAndEndsWithOneNewline) {
  EXPECT_EQ(written("checking a\x1b[2J.net"), "checking a\\x1b[2J.net\n");
  EXPECT_EQ(written("2026/01/05 07:03:09 failed and\nbody: x\n"),
            "2026/01/05 07:03:09 failed and\nbody: x\n");
  EXPECT_EQ(written(""), "\n");
}

}  // namespace
}  // namespace zonepoint
