/*
 * Runs whole retrieve answers through `selectStale` and compares the resulting table, or the
 * failure message, with what is expected; `subdomainOf` is tested on its own at the end. Most
 * tests are tables of rows, with SCOPED_TRACE naming the row that fails. Tables are flattened to
 * plain values first: `flat` covers name, id and subdomain, `listing` covers what an edit sends.
 * The earlier tests give a plain address, the later ones a Target from `objectTarget`, many of
 * them against the shared zone `kZone`.
 */
#include "reconcile/stale.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report.h"
#include "test_support.h"

namespace reconcile {
namespace {

using nlohmann::json;

// Has no "prio" or "notes", which suits the plain target, as that does not read them.
json rec(const char* id, const char* name, const char* content, const char* type = "A") {
  return {{"id", id}, {"name", name}, {"content", content}, {"type", type}, {"ttl", "600"}};
}

using Flat = std::vector<std::tuple<std::string, std::string, std::string>>;

// Copies the views into strings, so the result may outlive a table that is only a temporary in the
// caller's expression.
Flat flat(const StaleTable& table) {
  Flat out;
  for (size_t i = 0; i < table.size(); ++i) {
    const StaleRecord record = table[i];
    out.emplace_back(record.name, record.id, record.subdomain);
  }
  return out;
}

// Each record that is not picked fails for one reason: 2 is current, 4 is AAAA while only A is
// looked at, 5 has a lower-case type, and 6 is another type. The last record lacks name, content
// and id, and shows that nothing but "type" is checked on a type not looked at.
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
  // Record 3 replaces record 1 but stands in its place, ahead of f. Record 7 differs from the
  // address only by its line break.
  EXPECT_EQ(flat(selectStale(answer.dump(), "example.com", "9.9.9.9")),
            (Flat{{"b.example.com", "3", "b"},  // one entry per name, the later id, the first place
                  {"f.example.com", "7", "f"},  // content compared byte for byte
                  {"g.h.example.com", "8", "g.h"}}));
}

TEST(SelectStale, ManyRecordsUnderOneName) {
  // Names in the order of their first record, each with the id of its last one, whatever the
  // lengths of the ids and names around them.
  json records = json::array();
  // The lengths run from 1 to 20 characters, so an entry that mixed one record's offset with
  // another's size would show up as a wrong id.
  const char* ids[] = {"7", "123456789012", "42", "9", "1000000", "3", "88888888888888888888"};
  for (const char* id : ids) {
    records.push_back(rec(id, "www.example.com", "1.1.1.1"));
    records.push_back(rec(id, "a-much-longer-name.example.com", "1.1.1.1"));
  }
  // The apex is in the domain too and has the empty subdomain.
  records.push_back(rec("5", "example.com", "1.1.1.1"));
  // The name's last record overall, yet the entry keeps the id before it: a current record never
  // enters the table, so it cannot replace a stale one.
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
    // The names go round a, b, c by `i % 3`. The last three numbers are 57, 58 and 59 with
    // remainders 0, 1 and 2, which gives the ids expected below.
    const std::string name = std::string(1, static_cast<char>('a' + i % 3)) + ".example.com";
    many.push_back(rec(id.c_str(), name.c_str(), "1"));
  }
  EXPECT_EQ(flat(selectStale(json{{"records", many}}.dump(), "example.com", "9.9.9.9")),
            (Flat{{"a.example.com", "57", "a"},
                  {"b.example.com", "58", "b"},
                  {"c.example.com", "59", "c"}}));
  // The z name comes first in the answer but last in sorted order, so this fails if the sorting
  // inside `finish` leaks into the result.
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
  // Held in a variable because the `content` views read below point into it.
  const StaleTable table = selectStale(contents.dump(), "example.com", "9.9.9.9");
  ASSERT_EQ(table.size(), 2u);
  // The merged entry stands in the place of record 1 but has the content of record 3.
  EXPECT_EQ(table[0].content, "3.3.3.3");
  EXPECT_EQ(table[1].content, "2.2.2.2");
}

// The answers are written as text, since a json object cannot hold the same member twice.
TEST(SelectStale, ReadsOnlyTheLastRecordsMember) {
  struct Row {
    const char* name;
    std::string answer;
    Flat want;
  };
  // In the row with repeated members, the type goes from MX to A and the content from the current
  // address to "1": both the text and the comparison result must follow the last value. In the
  // nested row, the "type" inside "notes" must not replace the AAAA of the record itself.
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
    // The domain is "x.com" in all rows, so a name equal to it has an empty subdomain.
    EXPECT_EQ(flat(selectStale(row.answer, "x.com", "9.9.9.9")), row.want);
  }
}

// Each message names the domain, and the record's index counted from 0 where a single record is at
// fault. A missing member is reported without ", not a string", unlike one of another kind.
TEST(SelectStale, BadShapesNameTheMember) {
  struct Row {
    const char* name;
    json answer;
    const char* want;
  };
  // In the row with several bad records, record 0 is a good stale one, and the number at index 1
  // is reported although two more bad ones follow. The last row puts a DEL byte and line breaks
  // into name and id: the message shows the byte as \x7f and indents the text after each line
  // break by two spaces.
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
    // The answer is passed as serialized text, so the rows go through the same parsing as a real
    // one.
    EXPECT_FAILURE(selectStale(row.answer.dump(), "x.com", "9.9.9.9"), row.want);
  }
  // A type given as text and then as a number is a number, whatever the record goes on to hold.
  EXPECT_FAILURE(selectStale(R"({"records":[{"type":"A","type":5,"content":"1","name":"x.com"}]})",
                             "x.com", "9.9.9.9"),
                 R"(retrieve answer for x.com: record 0: member "type" is number, not a string)");
  // Records are judged once the whole answer has been read: a syntax error after them wins.
  EXPECT_FAILURE(selectStale(R"({"records":[7]} x)", "x.com", "9.9.9.9"),
                 "parse error at line 1, column 17: syntax error while parsing value - invalid "
                 "literal; expected end of input");
}

// A record as the provider lists it, with the members an edit sends back.
json full(const char* id, const char* name, const char* content, const char* type, json ttl,
          json prio, json notes) {
  json r = {{"id", id}, {"name", name}, {"content", content}, {"type", type}};
  for (const auto& [member, value] : {std::pair{"ttl", ttl}, {"prio", prio}, {"notes", notes}}) {
    // Only the discarded value leaves a member out. A null is stored as null, which lets the rows
    // tell a null member from a missing one.
    if (!value.is_discarded()) r[member] = value;
  }
  return r;
}

// Must stand before `kZone`, whose initializer uses it: globals of one file are initialized in the
// order they are written.
const json kNone = json(json::value_t::discarded);  // the member is left out

// name id type content-now ttl prio notes, one line per entry; "-" for a member not sent back.
std::string listing(const StaleTable& table) {
  // An empty text and an absent one look different: a line ending in "600 0 " has empty notes,
  // while one ending in "- -" has neither prio nor notes to send.
  std::string out;
  for (size_t i = 0; i < table.size(); ++i) {
    const StaleRecord r = table[i];
    out += std::string(r.name) + " " + std::string(r.id) + " " + std::string(r.type) + " " +
           std::string(r.content) + " " + std::string(r.ttl) + " " +
           std::string(r.prio.value_or("-")) + " " + std::string(r.notes.value_or("-")) + "\n";
  }
  return out;
}

// The flags `a` and `aaaa` choose the record types looked at. For `names`, nullopt means all names
// and an empty list means none; for `ttl`, nullopt means that each record keeps its own.
Target objectTarget(std::optional<std::vector<std::string>> names, bool a, bool aaaa,
                    std::optional<std::string> ttl = "600") {
  Target target;
  if (a) target.ipv4 = "9.9.9.9";
  if (aaaa) target.ipv6 = "2a01:4f8::7";
  target.names = std::move(names);
  // Set for all these targets, so "prio" and "notes" are read and have to be text or absent,
  // unlike with a plain target.
  target.keepsRecord = true;
  target.ttl = std::move(ttl);
  return target;
}

// A zone as people keep one: the apex and home at the machine, a VPS and a mail host elsewhere.
const json kZone = {{"records",
                     {full("1", "x.com", "1.1.1.1", "A", "600", "0", ""),
                      full("2", "home.x.com", "1.1.1.1", "A", "3600", "0", "the <house> \"box\""),
                      full("3", "vps.x.com", "5.5.5.5", "A", "600", "0", "not ours"),
                      full("4", "home.x.com", "2a01:4f8::1", "AAAA", "1800", nullptr, nullptr),
                      full("5", "x.com", "2A01:04F8:0:0::7", "AAAA", "600", "0", ""),
                      full("6", "vps.x.com", "2a01:4f8::5", "AAAA", "600", "0", ""),
                      full("7", "mail.x.com", "x.com", "CNAME", "600", "0", ""),
                      full("8", "*.x.com", "not an address", "AAAA", "300", "10", kNone),
                      full("9", "HOME.x.com", "1.1.1.2", "A", "60", "5", "later")}}};

using Names = std::vector<std::string>;

// A row of a table over kZone: what the target asks, and what comes of it.
struct TargetRow {
  const char* name;
  Target target;
  // The expected `listing` in one test, the expected failure message in another.
  const char* want;
};

// Rows work on the same zone, so they differ only in the target. Record 5 turns up in none of
// them: its address is the wanted one in a longer form.
TEST(SelectStale, ObjectEntriesChooseByNameAndType) {
  // Records 2 and 9 differ only in the case of the name. Both match the listed "home", yet they
  // stay two entries because merging compares names byte for byte. In the first row the target's
  // "600" replaces their own 3600 and 60, while the second row keeps those. Record 4 has null for
  // prio and notes, and record 8 has no notes at all; both show as "-".
  const TargetRow rows[] = {
      {"every name, A only", objectTarget(std::nullopt, true, false),
       "x.com 1 A 1.1.1.1 600 0 \n"
       "home.x.com 2 A 1.1.1.1 600 0 the <house> \"box\"\n"
       "vps.x.com 3 A 5.5.5.5 600 0 not ours\n"
       "HOME.x.com 9 A 1.1.1.2 600 5 later\n"},
      {"the apex and home, both types, their own ttl",
       objectTarget(Names{"", "home"}, true, true, std::nullopt),
       "x.com 1 A 1.1.1.1 600 0 \n"
       "home.x.com 2 A 1.1.1.1 3600 0 the <house> \"box\"\n"
       "home.x.com 4 AAAA 2a01:4f8::1 1800 - -\n"
       "HOME.x.com 9 A 1.1.1.2 60 5 later\n"},
      {"names without regard to case, AAAA only", objectTarget(Names{"HOME", "*"}, false, true),
       "home.x.com 4 AAAA 2a01:4f8::1 600 - -\n"
       "*.x.com 8 AAAA not an address 600 10 -\n"},
      {"a ttl of the entry's own", objectTarget(Names{"vps"}, true, true, "86400"),
       "vps.x.com 3 A 5.5.5.5 86400 0 not ours\n"
       "vps.x.com 6 AAAA 2a01:4f8::5 86400 0 \n"},
      {"no names: nothing", objectTarget(Names{}, true, true), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Also shows that an empty list yields an empty table without a failure, as there is no name
    // whose records could be missing.
    EXPECT_EQ(listing(selectStale(kZone.dump(), "x.com", row.target)), row.want);
  }
  // A plain domain name: every A record, at "600", nothing sent back.
  EXPECT_EQ(listing(selectStale(kZone.dump(), "x.com", "9.9.9.9")),
            "x.com 1 A 1.1.1.1 600 - -\nhome.x.com 2 A 1.1.1.1 600 - -\n"
            "vps.x.com 3 A 5.5.5.5 600 - -\nHOME.x.com 9 A 1.1.1.2 600 - -\n");
}

// The target's address is 2a01:4f8::7. Other spellings of it count as current, so a record is not
// rewritten just for its case or its zeros.
TEST(SelectStale, AaaaRecordsAreComparedAsAddresses) {
  struct Row {
    const char* content;
    bool stale;
  };
  // A content that does not parse as an IPv6 address is stale, even when only a trailing space or
  // line break is in the way.
  const Row rows[] = {
      {"2a01:4f8::7", false},
      {"2A01:4F8::7", false},
      {"2a01:04f8:0000:0000:0000:0000:0000:0007", false},
      {"2a01:4f8:0::0:7", false},
      {"2a01:4f8::8", true},
      {"2a01:4f8::7 ", true},  // not an address: stale, and rewritten in the address's own form
      {"2a01:4f8::7\n", true},
      {"", true},
      {"9.9.9.9", true},
      {"::ffff:9.9.9.9", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    const json answer = {{"records", {full("1", "x.com", row.content, "AAAA", "600", "0", "")}}};
    EXPECT_EQ(selectStale(answer.dump(), "x.com", objectTarget(std::nullopt, true, true)).size(),
              row.stale ? 1u : 0u);
  }
  // An A record holding the address's text is not an AAAA record, and A is compared as text.
  const json a = {{"records", {full("1", "x.com", "2a01:4f8::7", "A", "600", "0", "")}}};
  // Expects one entry: the type decides which address a record is compared with.
  EXPECT_EQ(selectStale(a.dump(), "x.com", objectTarget(std::nullopt, true, true)).size(), 1u);
}

// A listed name without a record of a wanted type is a failure, because an edit needs an existing
// record to change. Whether that record is stale does not matter here.
TEST(SelectStale, EveryListedNameNeedsARecordOfEachType) {
  // In the row with "mail" and both types, neither is there and A is the one reported. For the
  // wildcard the AAAA record is named as another type, since only A is looked at. In the last row
  // www is reported ahead of nas, although the selector sorts its list for the lookup.
  const TargetRow rows[] = {
      {"all there", objectTarget(Names{"", "home", "vps"}, true, true), "(no failure)"},
      {"nothing of that name", objectTarget(Names{"home", "nas"}, true, true),
       R"(nas.x.com has no A record: create it at Porkbun or take "A" out of "types")"},
      {"A before AAAA", objectTarget(Names{"mail"}, true, true),
       R"(mail.x.com has no A record (it holds CNAME): create it at Porkbun or take "A" out of "types")"},
      {"another type named", objectTarget(Names{"mail"}, false, true),
       R"(mail.x.com has no AAAA record (it holds CNAME): create it at Porkbun or take "AAAA" out of "types")"},
      {"the wildcard, and the type not looked at", objectTarget(Names{"*"}, true, false),
       R"(*.x.com has no A record (it holds AAAA): create it at Porkbun or take "A" out of "types")"},
      {"in the order listed", objectTarget(Names{"www", "nas"}, true, false),
       R"(www.x.com has no A record: create it at Porkbun or take "A" out of "types")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FAILURE(selectStale(kZone.dump(), "x.com", row.target), row.want);
  }
  // Up to date records count as there; the apex is named by the domain; several other types
  // are named once each; only the last "records" counts.
  const auto twice = [](const json& first, const json& last) {
    // Joined by hand because a json object would keep only one "records".
    return R"({"records":)" + first.dump() + R"(,"records":)" + last.dump() + "}";
  };
  const json apexA = {full("1", "x.com", "9.9.9.9", "A", "600", "0", "")};
  // The A record is current and still counts as present. There are two TXT records, but the
  // message names TXT once.
  const json apexAll = {full("1", "x.com", "9.9.9.9", "A", "600", "0", ""),
                        full("2", "x.com", "v=spf1", "TXT", "600", "0", ""),
                        full("3", "x.com", "mx.x.com", "MX", "600", "0", ""),
                        full("4", "x.com", "v=other", "TXT", "600", "0", "")};
  // Comes first in both answers below, so its AAAA record must be forgotten when the second
  // "records" begins; if it were not, no failure would be reported.
  const json apexAAAA = {full("1", "x.com", "2a01:4f8::7", "AAAA", "600", "0", "")};
  EXPECT_FAILURE(
      selectStale(twice(apexAAAA, apexAll), "x.com", objectTarget(Names{""}, true, true)),
      R"(x.com has no AAAA record (it holds TXT, MX): create it at Porkbun or take "AAAA" out of "types")");
  EXPECT_FAILURE(selectStale(twice(apexAAAA, apexA), "x.com", objectTarget(Names{""}, true, true)),
                 R"(x.com has no AAAA record: create it at Porkbun or take "AAAA" out of "types")");
  // The first four other types are named, each cut to 16 bytes.
  const json apexMany = {full("1", "x.com", "v=spf1", "TXT", "600", "0", ""),
                         full("2", "x.com", "?", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "600", "0", ""),
                         full("3", "x.com", "9.9.9.9", "A", "600", "0", ""),
                         full("4", "x.com", "mx.x.com", "MX", "600", "0", ""),
                         full("5", "x.com", "0 issue \"ca\"", "CAA", "600", "0", ""),
                         full("6", "x.com", "ns.x.com", "NS", "600", "0", "")};
  // The A record takes none of the four places, as its type is looked at. That leaves TXT, the 26
  // letters cut to 16, MX and CAA, and NS is the fifth and is dropped.
  EXPECT_FAILURE(
      selectStale(json{{"records", apexMany}}.dump(), "x.com", objectTarget(Names{""}, true, true)),
      R"(x.com has no AAAA record (it holds TXT, ABCDEFGHIJKLMNOP, MX, CAA): create it at Porkbun or take "AAAA" out of "types")");
  // A record whose name is given as text and then as a number is of no listed name.
  EXPECT_FAILURE(
      selectStale(
          R"({"records":[{"type":"TXT","name":"nas.x.com","name":5,"content":"x","id":"1"}]})",
          "x.com", objectTarget(Names{"nas"}, true, false)),
      R"(nas.x.com has no A record: create it at Porkbun or take "A" out of "types")");
}

// Members are checked only as far as an edit needs them, and in a fixed order, so each row with
// two faults pins down which of them is reported.
TEST(SelectStale, WhatAnEditSendsBackMustBeText) {
  struct Row {
    const char* name;
    json record;
    std::optional<std::string> ttl;
    const char* want;
  };
  // The id is reported before the prio, and the prio before the ttl. A numeric ttl is harmless
  // when the target brings its own, and records that are current or of another name may hold
  // numbers in all three members. A name outside the domain is passed over as well, since it is
  // not on the list. A name that is not text is a fault, because the record could then not be
  // matched.
  const Row rows[] = {
      {"prio a number", full("1", "x.com", "1", "A", "600", 0, ""), "600",
       R"(retrieve answer for x.com: record 1: member "prio" is number, not a string)"},
      {"notes an object", full("1", "x.com", "1", "A", "600", "0", json::object()), "600",
       R"(retrieve answer for x.com: record 1: member "notes" is object, not a string)"},
      {"no ttl to keep", full("1", "x.com", "1", "A", kNone, "0", ""), std::nullopt,
       R"(retrieve answer for x.com: record 1: member "ttl" is missing)"},
      {"a ttl of another kind to keep", full("1", "x.com", "1", "A", 600, "0", ""), std::nullopt,
       R"(retrieve answer for x.com: record 1: member "ttl" is number, not a string)"},
      {"no ttl needed", full("1", "x.com", "1", "A", 600, kNone, nullptr), "600", "(no failure)"},
      {"up to date: not read", full("1", "x.com", "9.9.9.9", "A", 600, 0, 0), std::nullopt,
       "(no failure)"},
      {"another name: not read", full("1", "vps.x.com", "1", "A", 600, 0, 0), std::nullopt,
       "(no failure)"},
      {"another name outside the domain", full("1", "vps.y.com", "1", "A", 600, 0, 0), std::nullopt,
       "(no failure)"},
      {"no id, and a prio of another kind",
       json{{"name", "x.com"}, {"content", "1"}, {"type", "A"}, {"ttl", "600"}, {"prio", 0}}, "600",
       R"(retrieve answer for x.com: record 1: member "id" is missing)"},
      {"a prio of another kind, and no ttl to keep", full("1", "x.com", "1", "A", kNone, 0, ""),
       std::nullopt,
       R"(retrieve answer for x.com: record 1: member "prio" is number, not a string)"},
      {"another name of another kind",
       json{{"id", "1"}, {"name", 5}, {"content", "1"}, {"type", "A"}}, "600",
       R"(retrieve answer for x.com: record 1: member "name" is number, not a string)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The current apex record comes first for two reasons: it gives the listed name its A record,
    // so that rows with another name do not fail for lack of one, and it moves the row's record to
    // index 1.
    const json answer = {
        {"records", {full("9", "x.com", "9.9.9.9", "A", "600", "0", ""), row.record}}};
    EXPECT_FAILURE(
        selectStale(answer.dump(), "x.com", objectTarget(Names{""}, true, false, row.ttl)),
        row.want);
  }
}

TEST(SelectStale, KeepsEachValueWholeWhateverItsLength) {
  // One member far longer than the others together, in turn.
  const std::string longText(300, '7');
  // Points into `longText`, which has to live as long as the rows are being built.
  const char* const longest = longText.c_str();
  struct Row {
    const char* member;
    json record;
  };
  // The ttl has to be the record's own here, so the target below has none; a ttl set by the target
  // would hide the long value in the last row.
  const Row rows[] = {
      {"id", full(longest, "x.com", "1", "A", "60", "0", "")},
      {"content", full("1", "x.com", longest, "A", "60", "0", "")},
      {"prio", full("1", "x.com", "1", "A", "60", longest, "")},
      {"notes", full("1", "x.com", "1", "A", "60", "0", longest)},
      {"ttl", full("1", "x.com", "1", "A", longest, "0", "")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    const json answer = {{"records", {row.record}}};
    const auto& r = row.record;
    // The expected line is built from the row's own record. A length or offset mixed up between
    // two members would cut the long value or shift its neighbours.
    EXPECT_EQ(listing(selectStale(answer.dump(), "x.com",
                                  objectTarget(std::nullopt, true, false, std::nullopt))),
              "x.com " + r["id"].get<std::string>() + " A " + r["content"].get<std::string>() +
                  " " + r["ttl"].get<std::string>() + " " + r["prio"].get<std::string>() + " " +
                  r["notes"].get<std::string>() + "\n");
  }
}

// Three outcomes are told apart: the apex, a name below it, and a name that is neither.
TEST(SubdomainOf, EditNameForEveryPlaceInTheDomain) {
  struct Row {
    const char* full;
    const char* domain;
    std::optional<std::string> want;
  };
  // "myexample.com" is long enough, but has "y" where the dot should be. "example.comm" and
  // ".example.com" are only one character longer than the domain, too short for a label and a dot.
  // With an empty domain only the empty name matches, as the apex.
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
      {"home.example.org", "example.com", std::nullopt},  // a dot where the domain would begin
      {"HOME.ZONE.AZ", "zone.az", "HOME"},
      {"", "", ""},
      {"x", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.full);
    // Compares optionals, so the empty string of the apex is not mistaken for no result.
    EXPECT_EQ(subdomainOf(row.full, row.domain), row.want);
  }
}

}  // namespace
}  // namespace reconcile
