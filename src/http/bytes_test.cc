#include "http/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace http {
namespace {

TEST(Bytes, GrowsAndMovesOut) {
  Bytes bytes;
  const std::string big(40000, 'x');  // past the first allocation
  bytes.append("ab", 2);
  bytes.append(big.data(), big.size());
  EXPECT_EQ(bytes.view(), "ab" + big);

  Bytes moved(std::move(bytes));
  EXPECT_EQ(moved.view(), "ab" + big);
  EXPECT_EQ(bytes.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_EQ(bytes.view(), "");  // NOLINT(bugprone-use-after-move)
  bytes.append("c", 1);         // and usable again
  EXPECT_EQ(bytes.view(), "c");

  Bytes assigned;
  assigned.append("old", 3);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "ab" + big);
  EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move)
  moved.append("d", 1);
  EXPECT_EQ(moved.view(), "d");
}

}  // namespace
}  // namespace http
