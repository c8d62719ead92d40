#include "report.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace zonepoint {

void checkE(const std::optional<std::string>& error) {
  if (error) throw Failure(*error);
}

std::string formatReport(const std::tm& when, std::string_view message) {
  std::array<char, 64> stamp{};
  const int n = std::snprintf(stamp.data(), stamp.size(), "%04d/%02d/%02d %02d:%02d:%02d ",
                              when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                              when.tm_min, when.tm_sec);
  std::string line(stamp.data(), n > 0 ? static_cast<size_t>(n) : 0);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

std::string reportNow(std::string_view message) {
  // The wall clock's second: std::time() reads a coarser clock, which may lag it by one.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // localtime_r reads TZ, then /etc/localtime, and falls back to UTC.
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
  return formatReport(local, message);
}

}  // namespace zonepoint
