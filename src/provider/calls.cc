#include "provider/calls.h"

#include <nlohmann/json.hpp>

#include "json.h"
#include "report.h"

namespace provider {

std::string pathSegment(std::string_view value) {
  // Only a value that is entirely dots of length one or two is special; the loop below would let
  // them through, as a dot is plain.
  if (value == "." || value == "..") return value == "." ? "%2E" : "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Unsigned, because a negative char would give a negative index into kHex; 0xC3 splits into 12
    // and 3, giving %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~$&+=:@").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string retrieveUrl(std::string_view base, std::string_view domain) {
  return std::string(base) + "/api/json/v3/dns/retrieve/" + pathSegment(domain);
}

std::string editUrl(std::string_view base, std::string_view domain, std::string_view recordId) {
  return std::string(base) + "/api/json/v3/dns/edit/" + pathSegment(domain) + "/" +
         pathSegment(recordId);
}

// The secret comes first and both parameters have the same type, so swapped arguments would still
// compile.
BodyMap credentials(const std::string& apiSecret, const std::string& apiKey) {
  return {{"apikey", apiKey}, {"secretapikey", apiSecret}};
}

namespace {

// Reads the retrieve answer as the parser walks it: a provider can list tens of thousands of
// records, and a document tree of them costs far more than the few strings taken from each.
class AnswerReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit AnswerReader(size_t inputSize) : inputSize_(inputSize) {}

  bool null() override { return value(Kind::null); }
  bool boolean(bool) override { return value(Kind::boolean); }
  bool number_integer(number_integer_t) override { return value(Kind::number); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::number); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::number); }
  bool binary(binary_t&) override { return value(Kind::binary); }
  bool string(string_t& text) override { return value(Kind::string, &text); }
  bool start_object(std::size_t) override {
    value(Kind::object);
    if (depth_ == 2 && inRecords_) inRecord_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2) inRecord_ = false;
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
      auto& record = answer_.records.back();
      field_ = name == "type"      ? &record.type
               : name == "content" ? &record.content
               : name == "name"    ? &record.name
               : name == "id"      ? &record.id
                                   : nullptr;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw zonepoint::readerFailure(e, inputSize_);
  }

  RetrieveAnswer take() {
    if (topKind_ != Kind::object && topKind_ != Kind::null) {
      throw zonepoint::Failure(std::string("JSON top level is ") + kindName(topKind_) +
                               ", not an object");
    }
    return std::move(answer_);
  }

 private:
  bool topIsObject() const { return topKind_ == Kind::object; }

  // A value of `kind` begins at the current depth.
  bool value(Kind kind, string_t* text = nullptr) {
    if (depth_ == 0) {
      topKind_ = kind;
    } else if (depth_ == 1 && topIsObject() && recordsKey_) {
      // Of "records" given twice, the last counts.
      answer_.recordsKind = kind;
      answer_.records.clear();
    } else if (depth_ == 2 && inRecords_) {
      answer_.records.emplace_back().kind = kind;
    } else if (depth_ == 3 && inRecord_ && field_ != nullptr) {
      field_->kind = kind;
      if (text != nullptr) field_->text = std::move(*text);
    }
    return true;
  }

  size_t inputSize_;
  RetrieveAnswer answer_;
  Kind topKind_ = Kind::missing;
  size_t depth_ = 0;
  bool recordsKey_ = false;  // the member being read at depth 1 is "records"
  bool inRecords_ = false;   // inside the "records" array
  bool inRecord_ = false;    // inside an object element of it
  Field* field_ = nullptr;   // the member being read in that object, if it is one of ours
};

}  // namespace

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::missing:
      return "missing";
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::binary:
      return "binary";
    case Kind::object:
      return "object";
    case Kind::array:
      return "array";
  }
  return "unknown";
}

RetrieveAnswer decodeRetrieveAnswer(std::string_view bytes) {
  zonepoint::refuseNul(bytes);  // no depth limit: nothing here grows with nesting
  AnswerReader reader(bytes.size());
  nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
  return reader.take();
}

RetrieveAnswer retrieve(Client& client, std::string_view domain, const std::string& apiSecret,
                        const std::string& apiKey) {
  const std::string body = createBody(credentials(apiSecret, apiKey));
  const std::string answer =
      readBody(client.post(retrieveUrl(kProviderBase, domain), "application/json", body));
  return decodeRetrieveAnswer(answer);
}

}  // namespace provider
