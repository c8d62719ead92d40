#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace zonepoint {

/// Decodes one whole JSON document whose top level is an object (null counts as an empty
/// object). Throws Failure with the reader's error; the message never quotes the input, which
/// may hold credentials. Of a member given twice the last value counts.
nlohmann::json decodeObject(std::string_view bytes);

/// The member `name` of `object` as text. Throws Failure naming `what` and the member when it
/// is missing or not a string.
std::string memberText(const nlohmann::json& object, std::string_view name, std::string_view what);

}  // namespace zonepoint
