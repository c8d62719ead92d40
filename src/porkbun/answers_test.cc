/*
 * Checks how Porkbun's answers are read: the release of oversized buffers, the status and message
 * of an edit answer, and the streaming of a retrieve answer's records. The record tests mostly go
 * through Recorder, a sink that turns each callback into a word of one line, so that a single
 * string comparison covers values, kinds and order together. Refusals are compared by their full
 * message, so a change in wording or in a reported position fails here too.
 */
#include "porkbun/answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "json/reader.h"
#include "report.h"
#include "test_support.h"

namespace porkbun {
namespace {

using json::Kind;
using json::kindName;

// Writes down what a reader hands over: "restart type:string'A' [0]:object records:array".
// Members in `skipped` are declined.
class Recorder final : public RecordSink {
 public:
  explicit Recorder(std::vector<Member> skipped = {}) : skipped_(std::move(skipped)) {}
  // Only adds to the log and clears nothing, so what an earlier "records" handed over stays
  // visible in the expected strings.
  void restart() override { log_ += "restart "; }
  bool reads(Member member) const override {
    return std::ranges::find(skipped_, member) == skipped_.end();
  }
  void member(Member member, Kind kind, std::string& text) override {
    // Indexed by the number of the Member, so the names must stand in the order of the enum in
    // answers.h; a member added there needs its name here, or the lookup runs past the end of the
    // array.
    static constexpr const char* kNames[] = {"type", "content", "name", "id",
                                             "prio", "notes",   "ttl"};
    log_ += std::string(kNames[static_cast<int>(member)]) + ":" + kindName(kind);
    if (kind == Kind::string) log_ += "'" + text + "'";
    // Of any other kind the text is there too, empty: a sink may look at it.
    if (kind != Kind::string && !text.empty()) log_ += "(text '" + text + "')";
    log_ += " ";
  }
  void element(size_t index, Kind kind) override {
    log_.append("[").append(std::to_string(index)).append("]:").append(kindName(kind)) += ' ';
  }
  // The read is a statement of its own because it fills log_ through the callbacks: within one
  // expression, log_ might be copied before they ran. The log is not reset either, so each answer
  // needs a fresh Recorder.
  std::string read(std::string_view answer) {
    const Kind kind = readRecords(answer, *this);
    return log_ + "records:" + kindName(kind);
  }

 private:
  std::vector<Member> skipped_;
  std::string log_;
};

TEST(DropIfLarge, GivesBackOnlyAHugeBuffer) {
  // A reader's buffer keeps its value and its room up to a MiB; past it, its memory goes.
  std::string small(size_t{1} << 20, 's');  // a MiB of room, as the string is made
  // Taken from the string rather than assumed, as a library may round a capacity up.
  const size_t room = small.capacity();
  dropIfLarge(small);
  EXPECT_EQ(small, std::string(size_t{1} << 20, 's'));
  EXPECT_EQ(small.capacity(), room);
  std::string huge(size_t{1} << 20, 'h');
  // The size stays at exactly a MiB, the same as in the string kept above; only the room grows
  // past it. So it is capacity, not length, that decides.
  huge.reserve((size_t{1} << 20) + 1);
  dropIfLarge(huge);
  // Not compared with zero, since an empty std::string may still report the small buffer it holds
  // inside itself.
  EXPECT_LT(huge.capacity(), size_t{1} << 10);
}

TEST(ReadEditStatus, TakesTopLevelStringsOnly) {
  using S = std::optional<std::string>;
  struct Row {
    const char* name;
    std::string answer;
    S status;
    S message;
  };
  // One level short of the bound, because the object around it is the first level: {"a": plus
  // kMaxJsonDepth - 1 arrays makes exactly kMaxJsonDepth. The rows that go past the bound wrap it
  // in one more array.
  const std::string deepest =
      std::string(json::kMaxJsonDepth - 1, '[') + std::string(json::kMaxJsonDepth - 1, ']');
  // An empty optional means that no string counted. A later value of another kind also wipes an
  // earlier string: "ERROR" followed by 5 leaves no status, while 5 followed by "ERROR" leaves
  // "ERROR". The NUL is added as a char of its own, as inside a literal it would end the text
  // being converted to a string.
  const Row rows[] = {
      {"success", R"({"status":"SUCCESS"})", "SUCCESS", {}},
      {"refusal", R"({"status":"ERROR","message":"Edit failed."})", "ERROR", "Edit failed."},
      {"other words", R"({"message":"m","status":"FAILED"})", "FAILED", "m"},
      {"a number", R"({"status":1,"message":2})", {}, {}},
      {"null, array, object", R"({"status":null,"message":["x"]})", {}, {}},
      {"an object", R"({"status":{"status":"ERROR"}})", {}, {}},
      {"the last of two counts", R"({"status":"ERROR","status":5})", {}, {}},
      {"the last string counts", R"({"status":5,"status":"ERROR"})", "ERROR", {}},
      {"nested look-alike", R"({"x":{"status":"ERROR"},"y":[{"status":"ERROR"}]})", {}, {}},
      {"an array at the top", R"([{"status":"ERROR"}])", {}, {}},
      {"a string at the top", R"("status")", {}, {}},
      {"not JSON", "OK", {}, {}},
      {"nested to the bound", "{\"a\":" + deepest + ",\"status\":\"ERROR\"}", "ERROR", {}},
      // What was read before the answer goes wrong counts; nothing after it is read.
      {"nested past the bound, after", "{\"a\":[" + deepest + "],\"status\":\"ERROR\"}", {}, {}},
      {"nested past the bound, before",
       "{\"status\":\"ERROR\",\"a\":[" + deepest + "]}",
       "ERROR",
       {}},
      {"trailing text", R"({"status":"ERROR"} and more)", "ERROR", {}},
      {"an HTML comment after", R"({"status":"ERROR","message":"m"}<!-- cache -->)", "ERROR", "m"},
      {"a second object after", R"({"status":"ERROR"}{"status":"SUCCESS"})", "ERROR", {}},
      {"a NUL in the message",
       std::string(R"({"status":"ERROR","message":"a)") + '\0' + "b\"}",
       "ERROR",
       {}},
      {"cut short before the brace", R"({"status":"ERROR","message":"m")", "ERROR", "m"},
      {"cut short inside the status", R"({"status":"ERR)", {}, {}},
      {"a success then garbage", R"({"status":"SUCCESS"} x)", "SUCCESS", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const EditStatus said = readEditStatus(row.answer);
    // Compared as optionals, so that a missing status and an empty one remain different results.
    EXPECT_EQ(said.status, row.status);
    EXPECT_EQ(said.message, row.message);
  }
  // However long the answer: 2 MiB of message after the status.
  const std::string longAnswer =
      R"({"status":"ERROR","message":")" + std::string(size_t{2} << 20, 'x') + "\"}";
  // Exactly 2 MiB is the longest text still given whole; from one byte more on, only its start is
  // kept, which feed_test.cc checks.
  EXPECT_EQ(readEditStatus(longAnswer).status, "ERROR");
  EXPECT_EQ(readEditStatus(longAnswer).message->size(), size_t{2} << 20);
}

TEST(ReadRecords, HandsOverEachElementAsItIsRead) {
  struct Row {
    const char* name;
    std::string input;
    std::string want;
  };
  const Row rows[] = {
      {"typical",
       R"({"status":"SUCCESS","records":[{"id":"1","name":"a.x","type":"A","content":"1.2.3.4","ttl":"600"}]})",
       "restart id:string'1' name:string'a.x' type:string'A' content:string'1.2.3.4' "
       "ttl:string'600' [0]:object records:array"},
      {"what an edit sends back",
       R"({"records":[{"prio":"0","notes":"kept","ttl":"3600","other":"x","priority":"1"}]})",
       "restart prio:string'0' notes:string'kept' ttl:string'3600' [0]:object records:array"},
      {"names like ours, of each length",
       R"({"records":[{"ix":"1","tt1":"6","typo":"A","Name":"n","note5":"","context":"c"}]})",
       "restart [0]:object records:array"},
      {"null top level", "null", "records:missing"},
      {"no records", R"({"status":"SUCCESS"})", "records:missing"},
      {"records of other kinds", R"({"records":{"a":[1]}})", "restart records:object"},
      {"records given twice", R"({"records":[{"id":"1"}],"records":[{"id":"2"}]})",
       "restart id:string'1' [0]:object restart id:string'2' [0]:object records:array"},
      {"a later non-array records", R"({"records":[{"id":"1"}],"records":null})",
       "restart id:string'1' [0]:object restart records:null"},
      {"an array after records is not records", R"({"records":[],"later":[{"id":"1"}]})",
       "restart records:array"},
      {"members given twice", R"({"records":[{"type":"A","type":"MX","id":5,"id":"6"}]})",
       "restart type:string'A' type:string'MX' id:number id:string'6' [0]:object records:array"},
      {"elements of every kind", R"({"records":["x",1,null,true,[],{}]})",
       "restart [0]:string [1]:number [2]:null [3]:boolean [4]:array [5]:object records:array"},
      {"members of other kinds",
       R"({"records":[{"type":{"a":"A"},"content":["1"],"name":null,"id":7.5}]})",
       "restart type:object content:array name:null id:number [0]:object records:array"},
      {"nested look-alikes are ignored",
       R"({"x":{"records":[{"id":"9"}]},"records":[{"more":{"type":"A","records":[]},"id":"1"}]})",
       "restart id:string'1' [0]:object records:array"},
      {"nested look-alikes after records are ignored too",
       R"({"records":[{"id":"1"}],"x":{"y":{"id":"2"}},"z":[[{"type":"A"}]]})",
       "restart id:string'1' [0]:object records:array"},
      {"deep nesting costs nothing",
       "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + ",\"records\":[]}",
       "restart records:array"},
      {"escapes decoded", R"({"records":[{"name":"\u00e9\n"}]})",
       "restart name:string'\xc3\xa9\n' [0]:object records:array"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Recorder().read(row.input), row.want);
  }
}

// The two runs decline different members, each followed in the answer by a wanted one, so a skip
// that swallowed too much would show. What remains keeps the order of the answer, and the element
// is still reported.
TEST(ReadRecords, SkipsTheMembersTheSinkDoesNotRead) {
  const std::string answer =
      R"({"records":[{"id":"1","prio":"0","type":"A","notes":"n","ttl":"600","content":"c"}]})";
  EXPECT_EQ(Recorder({Member::prio, Member::ttl}).read(answer),
            "restart id:string'1' type:string'A' notes:string'n' content:string'c' [0]:object "
            "records:array");
  EXPECT_EQ(Recorder({Member::id, Member::notes}).read(answer),
            "restart prio:string'0' type:string'A' ttl:string'600' content:string'c' [0]:object "
            "records:array");
}

TEST(ReadRecords, ASinkReadsEveryMemberUnlessItSaysOtherwise) {
  // Leaves reads() alone, so the default of RecordSink, which accepts all members, is what gets
  // tested.
  class Counter final : public RecordSink {
   public:
    void restart() override {}
    void member(Member /*member*/, Kind /*kind*/, std::string& /*text*/) override { ++members; }
    void element(size_t /*index*/, Kind /*kind*/) override {}
    int members = 0;
  } counter;
  readRecords(
      R"({"records":[{"type":"A","content":"c","name":"n","id":"1","prio":"0","notes":"","ttl":"600"}]})",
      counter);
  // One call for each value of Member; the empty "notes" counts like the others.
  EXPECT_EQ(counter.members, 7);
}

TEST(ReadRecords, RefusesWhatIsNotOneObject) {
  struct Row {
    const char* name;
    std::string input;
    std::string want;
  };
  // Columns count from 1 and offsets from 0: in "{} {}" the second brace is column 4, while the
  // NUL after "{}" is at offset 2. The NUL row gives its length of 3, since the literal would
  // otherwise be taken to end before it. In the "cut off" row the first element is already closed
  // when the input ends, so a sink may have been handed elements of an answer that is then
  // refused. The unclosed 20000 brackets must fail as cut off, not as too deep.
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
    EXPECT_FAILURE(Recorder().read(row.input), row.want);
  }
}

}  // namespace
}  // namespace porkbun
