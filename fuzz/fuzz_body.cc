// The request-body encoder: its output is always valid JSON, and for valid UTF-8 input decoding
// the output gives back the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "json/body.h"

namespace {

bool validUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // the writer refuses ill-formed UTF-8
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: name, value, name, value... separated by 0xFE bytes.
  const std::string input(reinterpret_cast<const char*>(data), size);
  json::BodyMap map;
  size_t start = 0;
  std::string name;
  bool haveName = false;
  bool valid = true;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i < input.size() && input[i] != '\xFE') continue;
    std::string part = input.substr(start, i - start);
    start = i + 1;
    valid = valid && validUtf8(part);
    if (!haveName) {
      name = std::move(part);
      haveName = true;
    } else {
      map[name] = std::move(part);
      haveName = false;
    }
  }
  const std::string body = json::createBody(map);
  nlohmann::json decoded;
  try {
    decoded = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    std::abort();  // not valid JSON
  }
  if (!decoded.is_object()) std::abort();
  if (body.find_first_of("<>&") != std::string::npos) std::abort();
  if (valid) {
    if (decoded.size() != map.size()) std::abort();
    for (const auto& [key, value] : map) {
      const auto it = decoded.find(key);
      if (it == decoded.end() || *it != value) std::abort();
    }
  }
  return 0;
}
