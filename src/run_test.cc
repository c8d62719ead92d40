#include "run.h"

#include <gtest/gtest.h>

namespace zonepoint {
namespace {

TEST(NotWorkedThrough, CountsAndNamesTheFirstFive) {
  struct Row {
    std::vector<std::string> domains;
    std::string want;
  };
  const Row rows[] = {
      {{"a.net"}, "1 domain never worked through: a.net"},
      {{"a.net", "element 3"}, "2 domains never worked through: a.net, element 3"},
      {{"a", "b", "c", "d", "e"}, "5 domains never worked through: a, b, c, d, e"},
      {{"a", "b", "c", "d", "e", "f"}, "6 domains never worked through: a, b, c, d, e and 1 more"},
      {std::vector<std::string>(176, "x.net"),
       "176 domains never worked through: x.net, x.net, x.net, x.net, x.net and 171 more"},
  };
  for (const Row& row : rows) EXPECT_EQ(notWorkedThrough(row.domains), row.want);
}

}  // namespace
}  // namespace zonepoint
