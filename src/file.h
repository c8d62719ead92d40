#pragma once

#include <optional>
#include <string>

namespace zonepoint {

/// Whole-file contents, or the error as "open PATH: reason" / "read PATH: reason" with the
/// system's reason in lower case ("no such file or directory", "is a directory").
struct FileContents {
  std::string data;
  std::optional<std::string> error;
};

FileContents readWholeFile(const std::string& path);

}  // namespace zonepoint
