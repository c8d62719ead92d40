// What the container's init keeps of each scheduled run, and how `zonepoint-container health`
// judges it. No system call here: the launcher reads and writes the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zonepoint::container {

// One run's end: when it started and ended (seconds since the epoch), its exit status (128 + the
// signal's number when a signal ended it), the schedule's interval in seconds, and the last line
// it wrote.
struct RunRecord {
  std::int64_t started = 0;
  std::int64_t ended = 0;
  int status = 0;
  std::int64_t interval = 0;
  std::string line;
};

// The record as the status file holds it, one "name: value" line each, dates in UTC beside the
// numbers:
//   started: 1797846152 (2026-12-21 09:42:32 UTC)
//   ended: 1797846153 (2026-12-21 09:42:33 UTC)
//   exit status: 1
//   interval: 300 s
//   last line: 2026/12/21 09:42:33 Invalid API key
std::string formatRecord(const RunRecord& record);

// The record `text` holds, or nothing when a line of it is missing or malformed.
std::optional<RunRecord> parseRecord(std::string_view text);

struct Verdict {
  bool healthy = false;
  std::string text;  // one line: "healthy: ..." or "unhealthy: ..."
};

// Healthy when the run succeeded and started at most two intervals before `now`.
Verdict judge(const RunRecord& record, std::int64_t now);

// The last line of what a run wrote on one stream, fed as it comes in chunks: the line being
// written if it has begun, else the last line that ended. Empty lines do not count; a line is
// kept to its first kMaxLine bytes, then "...".
class LastLine {
 public:
  static constexpr size_t kMaxLine = 512;

  void feed(std::string_view chunk);
  std::string line() const;

 private:
  std::string current_;
  std::string last_;
  bool currentCut_ = false;
  bool lastCut_ = false;
};

}  // namespace zonepoint::container
