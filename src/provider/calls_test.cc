#include "provider/calls.h"

#include <gtest/gtest.h>

#include "report.h"

namespace provider {
namespace {

TEST(PathSegment, KeepsOrdinaryValuesAndEncodesStructure) {
  struct Row {
    const char* value;
    const char* want;
  };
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
  EXPECT_EQ(editUrl("https://h", "../x", "1/2"), "https://h/api/json/v3/dns/edit/..%2Fx/1%2F2");
}

std::string describe(const RetrieveAnswer& answer) {
  std::string out = kindName(answer.recordsKind);
  const auto field = [&out](const Field& f) {
    out += ' ';
    if (f.kind == Kind::string) {
      out.append("'").append(f.text).append("'");
    } else {
      out += kindName(f.kind);
    }
  };
  for (const auto& r : answer.records) {
    out.append(" | ").append(kindName(r.kind));
    if (r.kind == Kind::object) {
      for (const Field* f : {&r.type, &r.content, &r.name, &r.id}) field(*f);
    }
  }
  return out;
}

TEST(DecodeRetrieveAnswer, ReadsRecordsAsTheDocumentWouldGiveThem) {
  struct Row {
    const char* name;
    std::string input;
    std::string want;
  };
  const Row rows[] = {
      {"typical",
       R"({"status":"SUCCESS","records":[{"id":"1","name":"a.x","type":"A","content":"1.2.3.4","ttl":"600"}]})",
       "array | object 'A' '1.2.3.4' 'a.x' '1'"},
      {"null top level", "null", "missing"},
      {"no records", R"({"status":"SUCCESS"})", "missing"},
      {"records of other kinds", R"({"records":{"a":[1]}})", "object"},
      {"the last records counts", R"({"records":[{"id":"1"}],"records":[{"id":"2"}]})",
       "array | object missing missing missing '2'"},
      {"a later non-array records counts", R"({"records":[{"id":"1"}],"records":null})", "null"},
      {"the last member counts", R"({"records":[{"type":"A","type":"MX","id":5,"id":"6"}]})",
       "array | object 'MX' missing missing '6'"},
      {"elements of every kind", R"({"records":["x",1,null,true,[],{}]})",
       "array | string | number | null | boolean | array | object missing missing missing missing"},
      {"members of other kinds",
       R"({"records":[{"type":{"a":"A"},"content":["1"],"name":null,"id":7.5}]})",
       "array | object object array null number"},
      {"nested look-alikes are ignored",
       R"({"x":{"records":[{"id":"9"}]},"records":[{"notes":{"type":"A","records":[]},"id":"1"}]})",
       "array | object missing missing missing '1'"},
      {"deep nesting costs nothing",
       "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + ",\"records\":[]}", "array"},
      {"escapes decoded", R"({"records":[{"name":"\u00e9\n"}]})",
       "array | object missing missing '\xc3\xa9\n' missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe(decodeRetrieveAnswer(row.input)), row.want);
  }
}

TEST(DecodeRetrieveAnswer, RefusesWhatIsNotOneObject) {
  struct Row {
    const char* name;
    std::string input;
    std::string want;
  };
  const Row rows[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"cut off", R"({"records":[{"id":"1"})", "unexpected end of JSON input"},
      {"array", "[]", "JSON top level is array, not an object"},
      {"string", R"("records")", "JSON top level is string, not an object"},
      {"syntax error wins over the kind", "[1,}",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '}'; "
       "expected '[', '{', or a literal"},
      {"html", "<html>",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"trailing data", "{} {}",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"NUL", std::string("{}\0", 3), "invalid JSON: NUL byte at offset 2"},
      {"deep and cut off", "{\"records\":[],\"x\":" + std::string(20000, '['),
       "unexpected end of JSON input"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      decodeRetrieveAnswer(row.input);
      ADD_FAILURE() << "decoded";
    } catch (const zonepoint::Failure& e) {
      EXPECT_EQ(e.what(), row.want);
    }
  }
}

}  // namespace
}  // namespace provider
