#pragma once

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zonepoint {

/// A failure that ends the run: what() is the exact message of the dated report.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Does nothing when `error` is empty; otherwise throws Failure with its text.
void checkE(const std::optional<std::string>& error);

/// The report line for `message` at local time `when`: "YYYY/MM/DD HH:MM:SS message",
/// with a newline added unless the message already ends in one. It leaves the program through
/// `writeLine`, which escapes it.
std::string formatReport(const std::tm& when, std::string_view message);

/// formatReport at the current local time (TZ, else the zone file, else UTC).
std::string reportNow(std::string_view message);

}  // namespace zonepoint
