#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "report.h"

namespace json {

/// The JSON kind of a value, or that there is none.
enum class Kind : unsigned char { missing, null, boolean, number, string, binary, object, array };

/// "missing", or the kind's name as JSON error messages give it ("string", "number"...).
const char* kindName(Kind kind);

/// The deepest nesting a decoded document may have: no configuration or answer comes near it.
inline constexpr size_t kMaxJsonDepth = 10000;

/// Decodes one whole JSON document whose top level is an object (null counts as an empty
/// object). Throws zonepoint::Failure with the reader's error; the message never quotes the input,
/// which may hold credentials. Of a member given twice the last value counts.
nlohmann::json decodeObject(std::string_view bytes);

/// Throws zonepoint::Failure for a NUL byte anywhere: the reader would take it for the end of the
/// input and ignore what follows.
void refuseNul(std::string_view bytes);

/// The zonepoint::Failure for a reader error on `inputSize` bytes: "unexpected end of JSON input"
/// when the input is empty or cut off, else the reader's message without any excerpt of the input.
zonepoint::Failure readerFailure(const nlohmann::json::exception& e, size_t inputSize);

/// The member `name` of `object` as text. Throws zonepoint::Failure naming `what` and the member
/// when it is missing or not a string.
std::string memberText(const nlohmann::json& object, std::string_view name, std::string_view what);

}  // namespace json
