#include "provider/calls.h"

#include <gtest/gtest.h>

namespace provider {
namespace {

TEST(PathSegment, KeepsOrdinaryValuesAndEncodesStructure) {
  struct Row {
    const char* value;
    const char* want;
  };
  // The percent sign is itself encoded, so pathSegment must be applied once: a second pass would
  // turn %25 into %2525.
  const Row rows[] = {
      {"example.com", "example.com"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"106926652", "106926652"},
      {"a-b_c~d", "a-b_c~d"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"a b", "a%20b"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"b\xc3\xbc", "b%C3%BC"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(pathSegment(row.value), row.want);
  }
}

TEST(CallUrls, PlaceEachValueOnce) {
  EXPECT_EQ(retrieveUrl(kProviderBase, "example.com"),
            "https://api.porkbun.com/api/json/v3/dns/retrieve/example.com");
  EXPECT_EQ(editUrl(kProviderBase, "example.com", "106926652"),
            "https://api.porkbun.com/api/json/v3/dns/edit/example.com/106926652");
  // "../x" keeps its dots because the value as a whole is not ".."; encoding the slash is what
  // holds it in one segment.
  EXPECT_EQ(editUrl("https://h", "../x", "1/2"), "https://h/api/json/v3/dns/edit/..%2Fx/1%2F2");
}

}  // namespace
}  // namespace provider
