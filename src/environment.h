#pragma once

#include <map>
#include <string>

namespace zonepoint {

/// The process environment variables the program's network layer honours, by name. A variable
/// that is unset is absent from the map.
using Environment = std::map<std::string, std::string, std::less<>>;

/// A snapshot of the variables above, read once at the start of a run.
Environment captureEnvironment();

}  // namespace zonepoint
