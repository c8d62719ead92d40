#include "porkbun/answers.h"

#include <array>
#include <nlohmann/json.hpp>

#include "json/feed.h"
#include "report.h"
#include "shown.h"

namespace porkbun {

using json::Kind;

void dropIfLarge(std::string& text) {
  constexpr size_t kKeptCapacity = size_t{1} << 20;
  if (text.capacity() > kKeptCapacity) std::string().swap(text);
}

namespace {

// Asked for every member of every record: the length picks the one or few names to compare.
std::optional<Member> memberNamed(std::string_view name) {
  switch (name.size()) {
    case 2:
      if (name == "id") return Member::id;
      break;
    case 3:
      if (name == "ttl") return Member::ttl;
      break;
    case 4:
      if (name == "type") return Member::type;
      if (name == "name") return Member::name;
      if (name == "prio") return Member::prio;
      break;
    case 5:
      if (name == "notes") return Member::notes;
      break;
    case 7:
      if (name == "content") return Member::content;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Reads the retrieve answer as the parser walks it and hands each element of "records" on at
// once: a provider can list tens of thousands of records, and only the stale ones are kept.
class AnswerReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  AnswerReader(const json::Feed& feed, RecordSink& sink) : feed_(feed), sink_(sink) {
    for (size_t m = 0; m < reads_.size(); ++m) reads_[m] = sink_.reads(static_cast<Member>(m));
  }

  bool null() override { return value(Kind::null); }
  bool boolean(bool) override { return value(Kind::boolean); }
  bool number_integer(number_integer_t) override { return value(Kind::number); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::number); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::number); }
  bool binary(binary_t&) override { return value(Kind::binary); }
  bool string(string_t& text) override {
    value(Kind::string, &text);
    dropIfLarge(text);
    return true;
  }
  bool start_object(std::size_t) override {
    const bool record = depth_ == 2 && inRecords_;
    value(Kind::object, nullptr, !record);
    if (record) inRecord_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2 && inRecord_) {
      inRecord_ = false;
      sink_.element(index_++, Kind::object);
    }
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::array);
    if (depth_ == 1 && topIsObject() && recordsKey_) inRecords_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) inRecords_ = false;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) recordsKey_ = name == "records";
    if (depth_ == 3 && inRecord_) {
      member_ = memberNamed(name);
      if (member_ && !reads_[static_cast<size_t>(*member_)]) member_.reset();
    }
    dropIfLarge(name);
    return true;
  }
  bool parse_error(std::size_t read, const std::string&,
                   const nlohmann::detail::exception& e) override {
    throw feed_.failure(read, e);
  }

  Kind recordsKind() const {
    if (topKind_ != Kind::object && topKind_ != Kind::null) {
      throw zonepoint::Failure(std::string("JSON top level is ") + kindName(topKind_) +
                               ", not an object");
    }
    return recordsKind_;
  }

 private:
  bool topIsObject() const { return topKind_ == Kind::object; }

  // A value of `kind` begins at the current depth; `whole` when nothing of it is read after.
  bool value(Kind kind, string_t* text = nullptr, bool whole = true) {
    if (depth_ == 0) {
      topKind_ = kind;
    } else if (depth_ == 1 && topIsObject() && recordsKey_) {
      recordsKind_ = kind;
      index_ = 0;
      sink_.restart();
    } else if (depth_ == 2 && inRecords_) {
      if (whole) sink_.element(index_++, kind);
    } else if (depth_ == 3 && inRecord_ && member_) {
      std::string none;
      sink_.member(*member_, kind, text != nullptr ? *text : none);
    }
    return true;
  }

  const json::Feed& feed_;
  RecordSink& sink_;
  Kind topKind_ = Kind::missing;
  Kind recordsKind_ = Kind::missing;
  size_t depth_ = 0;
  size_t index_ = 0;              // of the next element of "records"
  bool recordsKey_ = false;       // the member being read at depth 1 is "records"
  bool inRecords_ = false;        // inside the "records" array
  bool inRecord_ = false;         // inside an object element of it
  std::optional<Member> member_;  // the member being read in that object, if it is one of ours
  // By Member (ttl is the last): whether the sink reads it.
  std::array<bool, static_cast<size_t>(Member::ttl) + 1> reads_{};
};

// Reads the top-level "status" and "message" strings of an edit answer, refusing documents
// nested deeper than any answer needs.
class StatusReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool string(string_t& text) override {
    value(&text);
    dropIfLarge(text);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      field_ = name == "status" ? &status_ : name == "message" ? &message_ : nullptr;
    }
    dropIfLarge(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  EditStatus take() {
    if (!topIsObject_) return {};
    return {std::move(status_), std::move(message_)};
  }

 private:
  bool open() {
    value(nullptr);
    return ++depth_ <= json::kMaxJsonDepth;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A value begins at the current depth; `text` is set for a string.
  bool value(string_t* text) {
    if (depth_ == 1 && field_ != nullptr) {
      *field_ = text != nullptr ? std::optional<std::string>(std::move(*text)) : std::nullopt;
    }
    return true;
  }

  size_t depth_ = 0;
  bool topIsObject_ = false;
  std::optional<std::string> status_;
  std::optional<std::string> message_;
  std::optional<std::string>* field_ = nullptr;
};

}  // namespace

Kind readRecords(std::string_view bytes, RecordSink& sink) {
  json::refuseNul(bytes);  // no depth limit: nothing here grows with nesting
  const json::Feed feed(bytes);
  AnswerReader reader(feed, sink);
  feed.parse(reader);
  // Cut short, the feed can still end as a whole document: a top-level number.
  if (feed.cut()) throw feed.refusal();
  return reader.recordsKind();
}

EditStatus readEditStatus(std::string_view answer) {
  // What was read before a syntax error, a NUL or the end of a cut answer still counts: a
  // refusal followed by anything is a refusal.
  // Of a long string only the start is read, which is more than is shown.
  const json::Feed feed(answer, true);
  StatusReader reader;
  feed.parse(reader);
  return reader.take();
}

void checkEditAnswer(std::string_view answer, std::string_view name,
                     const zonepoint::KeyMask& mask) {
  const EditStatus said = readEditStatus(answer);
  if (!said.status || *said.status == "SUCCESS") return;  // nothing to go by, or success
  std::string message = "edit of " + zonepoint::shown(name) + " refused: status " +
                        zonepoint::shownAnswer(*said.status, mask);
  if (said.message) message += ": " + zonepoint::shownAnswer(*said.message, mask);
  throw zonepoint::Failure(message);
}

}  // namespace porkbun
