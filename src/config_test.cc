#include "config.h"

#include <gtest/gtest.h>

#include "report.h"
#include "test_support.h"

namespace zonepoint {
namespace {

TEST(ParseConfig, TakesTheThreeMembers) {
  const Config c = parseConfig(
      R"({"domains":["a.com",5,null,true,{},[]],"apikey":"k","secretapikey":"s","x":1})");
  EXPECT_EQ(c.apiSecret, "s");
  EXPECT_EQ(c.apiKey, "k");
  ASSERT_EQ(c.domains.size(), 6u);
  EXPECT_EQ(domainAt(c, 0), "a.com");
  const char* kinds[] = {"number", "null", "boolean", "object", "array"};
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(failureOf([&] { domainAt(c, i); }), ".env: element " + std::to_string(i) +
                                                      " of \"domains\" is " + kinds[i - 1] +
                                                      ", not a string");
  }
}

TEST(ParseConfig, MembersAreTakenInOrder) {
  struct Row {
    const char* name;
    const char* input;
    const char* want;
  };
  const Row rows[] = {
      {"secret first", R"({"apikey":1,"domains":1})", R"(.env: member "secretapikey" is missing)"},
      {"then the key", R"({"secretapikey":"s","domains":1})",
       R"(.env: member "apikey" is missing)"},
      {"then domains", R"({"secretapikey":"s","apikey":"k","domains":"a.com"})",
       R"(.env: member "domains" is string, not an array)"},
      {"null domains", R"({"secretapikey":"s","apikey":"k","domains":null})",
       R"(.env: member "domains" is null, not an array)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf([&] { parseConfig(row.input); }), row.want);
  }
}

}  // namespace
}  // namespace zonepoint
