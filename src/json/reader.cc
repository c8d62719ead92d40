#include "json/reader.h"

#include <string>

#include "report.h"

namespace json {
namespace {

bool tooDeep(std::string_view bytes) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// What the reader expected, for a token it could not read, from where it was (`context`): only
// after the whole document can it have expected anything else than the place implies, and there
// it expected the end of the input.
std::string expectedAfterUnreadToken(std::string_view context, std::string_view what) {
  if (context == "object key") return "; expected string literal";
  if (context == "object separator") return "; expected ':'";
  if (context == "array") return "; expected ']'";
  if (context == "object") return "; expected '}'";
  // The reader's own words end the message here; a token that only mimics them is followed by
  // the closing quote.
  if (context == "value" && what.ends_with("; expected end of input")) {
    return "; expected end of input";
  }
  return "";
}

// The reader's message rebuilt from its position and the kind of error alone, without its
// "[json.exception...] " tag. Its "last read" excerpt would copy bytes of the input (a secret,
// perhaps) into the report, and the input can hold the very words that follow the excerpt, so
// nothing after the excerpt's start is copied: what came before it is the reader's own.
std::string readerError(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (const size_t tag = what.find("] ");
      what.starts_with("[json.exception.") && tag != std::string_view::npos) {
    what.remove_prefix(tag + 2);
  }
  // Too large a number: the reader quotes its digits.
  if (what.starts_with("number overflow parsing '")) return "number overflow";
  const size_t excerpt = what.find("; last read: '");
  if (excerpt == std::string_view::npos) return std::string(what);
  std::string text(what.substr(0, excerpt));
  constexpr std::string_view kContext = "syntax error while parsing ";
  const size_t context = text.find(kContext);
  const size_t dash = text.find(" - ", context);
  if (context != std::string::npos && dash != std::string::npos) {
    const size_t from = context + kContext.size();
    text += expectedAfterUnreadToken(std::string_view(text).substr(from, dash - from), what);
  }
  return text;
}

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

void refuseNul(std::string_view bytes) {
  if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    throw zonepoint::Failure("invalid JSON: NUL byte at offset " + std::to_string(nul));
  }
}

zonepoint::Failure readerFailure(const nlohmann::json::exception& e, size_t inputSize) {
  // The reader stops one byte past the end when the input is empty or cut off.
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
      parse != nullptr && parse->byte > inputSize) {
    return zonepoint::Failure("unexpected end of JSON input");
  }
  return zonepoint::Failure(readerError(e));
}

nlohmann::json decodeObject(std::string_view bytes) {
  refuseNul(bytes);
  // Deeper documents are refused before they are built: a 10 MB file of brackets would
  // otherwise cost gigabytes of tree.
  if (tooDeep(bytes))
    throw zonepoint::Failure("invalid JSON: nested more than " + std::to_string(kMaxJsonDepth) +
                             " levels deep");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw readerFailure(e, bytes.size());
  }
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) {
    throw zonepoint::Failure(std::string("JSON top level is ") + doc.type_name() +
                             ", not an object");
  }
  return doc;
}

std::string memberText(const nlohmann::json& object, std::string_view name, std::string_view what) {
  const auto it = object.find(name);
  if (it == object.end()) {
    throw zonepoint::Failure(std::string(what) + ": member \"" + std::string(name) +
                             "\" is missing");
  }
  if (!it->is_string()) {
    throw zonepoint::Failure(std::string(what) + ": member \"" + std::string(name) + "\" is " +
                             it->type_name() + ", not a string");
  }
  return it->get<std::string>();
}

}  // namespace json
