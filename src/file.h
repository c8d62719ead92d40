#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zonepoint {

/// Whole-file contents, or the error as "open PATH: reason" / "read PATH: reason" with the
/// system's reason in lower case ("no such file or directory", "is a directory").
struct FileContents {
  std::string data;
  std::optional<std::string> error;
};

/// Reads the regular file `path` whole, when it holds at most `maxBytes`. Anything else is an
/// error and is never waited for: a FIFO, socket or device ("read PATH: is a FIFO, not a regular
/// file"), or a larger file ("read PATH: larger than N bytes").
FileContents readWholeFile(const std::string& path, size_t maxBytes);

}  // namespace zonepoint
