#include "reconcile/stale.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report.h"

namespace reconcile {
namespace {

using nlohmann::json;

json rec(const char* id, const char* name, const char* content, const char* type = "A") {
  return {{"id", id}, {"name", name}, {"content", content}, {"type", type}, {"ttl", "600"}};
}

std::vector<std::tuple<std::string, std::string, std::string>> flat(
    const std::vector<StaleRecord>& table) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& r : table) out.emplace_back(r.name, r.id, r.subdomain);
  return out;
}

TEST(SelectStale, PicksAddressRecordsThatDiffer) {
  const json answer = {{"status", "SUCCESS"},
                       {"records",
                        {rec("1", "b.example.com", "1.1.1.1"),
                         rec("2", "example.com", "9.9.9.9"),
                         rec("3", "b.example.com", "2.2.2.2"),
                         rec("4", "c.example.com", "1.1.1.1", "AAAA"),
                         rec("5", "d.example.com", "1.1.1.1", "a"),
                         rec("6", "e.example.com", "1.1.1.1", "CNAME"),
                         rec("7", "f.example.com", "9.9.9.9\n"),
                         rec("8", "g.h.example.com", "1.1.1.1"),
                         {{"type", "MX"}, {"other", 1}}}}};
  EXPECT_EQ(
      flat(selectStale(provider::decodeRetrieveAnswer(answer.dump()), "example.com", "9.9.9.9")),
      (std::vector<std::tuple<std::string, std::string, std::string>>{
          {"b.example.com", "3", "b"},  // one entry per name, the later id, the first place
          {"f.example.com", "7", "f"},  // content compared byte for byte
          {"g.h.example.com", "8", "g.h"}}));
  EXPECT_TRUE(
      selectStale(provider::decodeRetrieveAnswer(R"({"records":[]})"), "example.com", "9.9.9.9")
          .empty());
}

TEST(SelectStale, BadShapesNameTheMember) {
  struct Row {
    const char* name;
    json answer;
    const char* want;
  };
  const Row rows[] = {
      {"no records", json::object(),
       R"(retrieve answer for x.com: member "records" is missing, not an array)"},
      {"records string",
       {{"records", "[]"}},
       R"(retrieve answer for x.com: member "records" is string, not an array)"},
      {"record array",
       {{"records", {json::array()}}},
       "retrieve answer for x.com: record 0 is array, not an object"},
      {"type missing",
       {{"records", {json::object()}}},
       R"(retrieve answer for x.com: record 0: member "type" is missing)"},
      {"content number",
       {{"records", {{{"type", "A"}, {"content", 1}}}}},
       R"(retrieve answer for x.com: record 0: member "content" is number, not a string)"},
      {"id missing on a stale record",
       {{"records",
         {rec("1", "x.com", "1.1.1.1"), {{"type", "A"}, {"content", "2"}, {"name", "x.com"}}}}},
       R"(retrieve answer for x.com: record 1: member "id" is missing)"},
      {"outside the domain",
       {{"records", {rec("1", "a.x.com", "0"), rec("2", "x.com.evil", "0")}}},
       "retrieve answer for x.com: record x.com.evil (id 2) is not in the domain x.com"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      selectStale(provider::decodeRetrieveAnswer(row.answer.dump()), "x.com", "9.9.9.9");
      ADD_FAILURE() << "selected";
    } catch (const zonepoint::Failure& e) {
      EXPECT_STREQ(e.what(), row.want);
    }
  }
}

TEST(SubdomainOf, EditNameForEveryPlaceInTheDomain) {
  struct Row {
    const char* full;
    const char* domain;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"home.example.com", "example.com", "home"},
      {"example.com", "example.com", ""},
      {"EXAMPLE.com", "example.COM", ""},
      {"Home.Example.Com", "example.com", "Home"},
      {"a.b.example.com", "example.com", "a.b"},
      {"*.example.com", "example.com", "*"},
      {"example.org", "example.com", std::nullopt},
      {"myexample.com", "example.com", std::nullopt},
      {".example.com", "example.com", std::nullopt},
      {"com", "example.com", std::nullopt},
      {"", "", ""},
      {"x", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.full);
    EXPECT_EQ(subdomainOf(row.full, row.domain), row.want);
  }
}

}  // namespace
}  // namespace reconcile
