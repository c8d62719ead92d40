#include "json.h"

#include <string>

#include "report.h"

namespace zonepoint {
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

// The reader's message without its "[json.exception...] " tag and without the "last read"
// excerpt, which would copy bytes of the input (a secret, perhaps) into the report.
std::string readerError(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (const size_t tag = text.find("] ");
      text.starts_with("[json.exception.") && tag != std::string::npos) {
    text.erase(0, tag + 2);
  }
  if (const size_t excerpt = text.find("; last read: '"); excerpt != std::string::npos) {
    const size_t expected = text.rfind("'; expected ");
    std::string tail =
        expected != std::string::npos && expected > excerpt ? text.substr(expected + 1) : "";
    text.erase(excerpt);
    text += tail;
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
    throw Failure("invalid JSON: NUL byte at offset " + std::to_string(nul));
  }
}

Failure readerFailure(const nlohmann::json::exception& e, size_t inputSize) {
  // The reader stops one byte past the end when the input is empty or cut off.
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
      parse != nullptr && parse->byte > inputSize) {
    return Failure("unexpected end of JSON input");
  }
  return Failure(readerError(e));
}

nlohmann::json decodeObject(std::string_view bytes) {
  refuseNul(bytes);
  // Deeper documents are refused before they are built: a 10 MB file of brackets would
  // otherwise cost gigabytes of tree.
  if (tooDeep(bytes))
    throw Failure("invalid JSON: nested more than " + std::to_string(kMaxJsonDepth) +
                  " levels deep");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw readerFailure(e, bytes.size());
  }
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) {
    throw Failure(std::string("JSON top level is ") + doc.type_name() + ", not an object");
  }
  return doc;
}

std::string memberText(const nlohmann::json& object, std::string_view name, std::string_view what) {
  const auto it = object.find(name);
  if (it == object.end()) {
    throw Failure(std::string(what) + ": member \"" + std::string(name) + "\" is missing");
  }
  if (!it->is_string()) {
    throw Failure(std::string(what) + ": member \"" + std::string(name) + "\" is " +
                  it->type_name() + ", not a string");
  }
  return it->get<std::string>();
}

}  // namespace zonepoint
