#include "http/bytes.h"

#include <gtest/gtest.h>
#include <malloc.h>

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

// An answer comes in pieces of any size, down to a byte: the block grows by doubling, so that
// reading a MiB a byte at a time moves it a handful of times, not once a piece.
TEST(Bytes, GrowsByDoubling) {
  Bytes bytes;
  size_t block = 0;
  int grown = 0;
  for (int i = 0; i < (1 << 20); ++i) {
    bytes.append("x", 1);
    const size_t usable = malloc_usable_size(const_cast<char*>(bytes.view().data()));
    if (usable != block) ++grown;
    block = usable;
  }
  EXPECT_EQ(bytes.size(), size_t{1} << 20);
  EXPECT_LE(grown, 8);  // 16 KiB, then 32 KiB and so on up to 1 MiB: seven blocks
}

// A piece that fills the block exactly is copied into it, not into a bigger one.
TEST(Bytes, FillsItsBlockExactly) {
  Bytes bytes;
  bytes.append("x", 1);
  const size_t usable = malloc_usable_size(const_cast<char*>(bytes.view().data()));
  const std::string rest((size_t{16} << 10) - 1, 'y');  // the rest of the first 16 KiB
  bytes.append(rest.data(), rest.size());
  EXPECT_EQ(bytes.view(), "x" + rest);
  EXPECT_EQ(malloc_usable_size(const_cast<char*>(bytes.view().data())), usable);
}

}  // namespace
}  // namespace http
