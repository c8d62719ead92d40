#pragma once

#include <map>
#include <string>

namespace json {

/// Member name to text; every member is sent as a JSON string.
using BodyMap = std::map<std::string, std::string>;

/// The compact JSON object for `bodyMap`: members in ascending byte order of their names, each
/// value escaped for JSON and for safe embedding in HTML (<, >, &, U+2028, U+2029), each byte of
/// invalid UTF-8 as \ufffd, hex digits in lower case. Never fails.
std::string createBody(const BodyMap& bodyMap);

}  // namespace json
