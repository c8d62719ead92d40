#include "reconcile/stale.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report.h"
#include "test_support.h"

namespace reconcile {
namespace {

using nlohmann::json;

json rec(const char* id, const char* name, const char* content, const char* type = "A") {
  return {{"id", id}, {"name", name}, {"content", content}, {"type", type}, {"ttl", "600"}};
}

using Flat = std::vector<std::tuple<std::string, std::string, std::string>>;

Flat flat(const StaleTable& table) {
  Flat out;
  for (size_t i = 0; i < table.size(); ++i) {
    const StaleRecord record = table[i];
    out.emplace_back(record.name, record.id, record.subdomain);
  }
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
  EXPECT_EQ(flat(selectStale(answer.dump(), "example.com", "9.9.9.9")),
            (Flat{{"b.example.com", "3", "b"},  // one entry per name, the later id, the first place
                  {"f.example.com", "7", "f"},  // content compared byte for byte
                  {"g.h.example.com", "8", "g.h"}}));
}

TEST(SelectStale, ManyRecordsUnderOneName) {
  // Names in the order of their first record, each with the id of its last one, whatever the
  // lengths of the ids and names around them.
  json records = json::array();
  const char* ids[] = {"7", "123456789012", "42", "9", "1000000", "3", "88888888888888888888"};
  for (const char* id : ids) {
    records.push_back(rec(id, "www.example.com", "1.1.1.1"));
    records.push_back(rec(id, "a-much-longer-name.example.com", "1.1.1.1"));
  }
  records.push_back(rec("5", "example.com", "1.1.1.1"));
  records.push_back(rec("66", "www.example.com", "9.9.9.9"));  // current: not a stale one
  const json answer = {{"status", "SUCCESS"}, {"records", records}};
  EXPECT_EQ(flat(selectStale(answer.dump(), "example.com", "9.9.9.9")),
            (Flat{{"www.example.com", "88888888888888888888", "www"},
                  {"a-much-longer-name.example.com", "88888888888888888888", "a-much-longer-name"},
                  {"example.com", "5", ""}}));
  // More than a sort keeps in place: of 60 records under three names, the last id of each wins.
  json many = json::array();
  for (int i = 0; i < 60; ++i) {
    const std::string id = std::to_string(i);
    const std::string name = std::string(1, static_cast<char>('a' + i % 3)) + ".example.com";
    many.push_back(rec(id.c_str(), name.c_str(), "1"));
  }
  EXPECT_EQ(flat(selectStale(json{{"records", many}}.dump(), "example.com", "9.9.9.9")),
            (Flat{{"a.example.com", "57", "a"},
                  {"b.example.com", "58", "b"},
                  {"c.example.com", "59", "c"}}));
  const json reversed = {{"records",
                          {rec("1", "z.example.com", "1"), rec("22", "a.example.com", "1"),
                           rec("333", "z.example.com", "1")}}};
  EXPECT_EQ(flat(selectStale(reversed.dump(), "example.com", "9.9.9.9")),
            (Flat{{"z.example.com", "333", "z"}, {"a.example.com", "22", "a"}}));
  // What each record holds now goes with its id: the content of the last record of the name.
  const json contents = {
      {"records",
       {rec("1", "z.example.com", "1.1.1.1"), rec("2", "a.example.com", "2.2.2.2"),
        rec("3", "z.example.com", "3.3.3.3")}}};
  const StaleTable table = selectStale(contents.dump(), "example.com", "9.9.9.9");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].content, "3.3.3.3");
  EXPECT_EQ(table[1].content, "2.2.2.2");
}

TEST(SelectStale, ReadsOnlyTheLastRecordsMember) {
  struct Row {
    const char* name;
    std::string answer;
    Flat want;
  };
  const Row rows[] = {
      {"empty", R"({"records":[]})", {}},
      {"an array after records is not records",
       R"({"records":[],"more":[{"type":"A","content":"1","name":"a.x.com","id":"1"}]})",
       {}},
      {"records given twice",
       R"({"records":[{"type":"A","content":"1","name":"a.x.com","id":"1"}],)"
       R"("records":[{"type":"A","content":"2","name":"b.x.com","id":"2"}]})",
       {{"b.x.com", "2", "b"}}},
      {"a bad record of an earlier records is void",
       R"({"records":[7],"records":[{"type":"A","content":"2","name":"x.com","id":"2"}]})",
       {{"x.com", "2", ""}}},
      {"the last of a member counts",
       R"({"records":[{"type":"MX","type":"A","content":"9.9.9.9","content":"1",)"
       R"("name":"a.x.com","id":"1","id":"5"}]})",
       {{"a.x.com", "5", "a"}}},
      {"nested look-alikes are ignored",
       R"({"x":{"records":[{"type":"A","content":"1","name":"a.x.com","id":"1"}]},)"
       R"("records":[{"notes":{"type":"A"},"type":"AAAA"}]})",
       {}},
      {"escapes decoded",
       R"({"records":[{"type":"\u0041","content":"1","name":"\u00e9.x.com","id":"\n"}]})",
       {{"\xc3\xa9.x.com", "\n", "\xc3\xa9"}}},
      {"deep nesting costs nothing",
       "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + ",\"records\":[]}",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(flat(selectStale(row.answer, "x.com", "9.9.9.9")), row.want);
  }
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
      {"the first bad record is named",
       {{"records", {rec("1", "x.com", "0"), 5, json::array(), {{"type", 7}}}}},
       "retrieve answer for x.com: record 1 is number, not an object"},
      {"outside the domain",
       {{"records", {rec("1", "a.x.com", "0"), rec("2", "x.com.evil", "0")}}},
       "retrieve answer for x.com: record x.com.evil (id 2) is not in the domain x.com"},
      {"outside the domain, shown by the rule",
       {{"records", {rec("2\n3", "x\x7f.com\n2026/12/20 04:05:00 forged", "0")}}},
       "retrieve answer for x.com: record x\\x7f.com\n  2026/12/20 04:05:00 forged (id 2\n  3) is "
       "not "
       "in the domain x.com"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FAILURE(selectStale(row.answer.dump(), "x.com", "9.9.9.9"), row.want);
  }
  // Records are judged once the whole answer has been read: a syntax error after them wins.
  EXPECT_FAILURE(selectStale(R"({"records":[7]} x)", "x.com", "9.9.9.9"),
                 "parse error at line 1, column 17: syntax error while parsing value - invalid "
                 "literal; expected end of input");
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
      {"example.co", "example.com", std::nullopt},
      {"example.comm", "example.com", std::nullopt},
      {"HOME.ZONE.AZ", "zone.az", "HOME"},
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
