/*
 * Turns a finished run's record into text and back, judges it against the clock, and picks a run's
 * last line out of its output. The launcher feeds LastLine chunk by chunk, puts its line into a
 * RunRecord and writes the formatted text; the health command parses that text and hands the
 * record to judge. Writer and parser share the label constants below, so they change together.
 */
#include "health.h"

#include <charconv>
#include <ctime>

namespace zonepoint::container {

namespace {

constexpr std::string_view kStarted = "started: ";
constexpr std::string_view kEnded = "ended: ";
constexpr std::string_view kStatus = "exit status: ";
constexpr std::string_view kInterval = "interval: ";
constexpr std::string_view kLine = "last line: ";
constexpr std::string_view kCut = "...";

// Stays "?" when gmtime_r cannot express the time, as when the year overflows; the number beside
// it is still written.
std::string utc(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "?";
  if (gmtime_r(&time, &parts) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The number at the start of `value`, followed by nothing or, when `rest` is given, by `rest`.
template <typename Number>
std::optional<Number> leadingNumber(std::string_view value, std::string_view rest) {
  Number number{};
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  const std::string_view after(end, static_cast<size_t>(value.data() + value.size() - end));
  // With `rest` " (" the date after a number is accepted unread; with an empty `rest`, "0x" is
  // refused because "x" is left over.
  if (!after.empty() && (rest.empty() || !after.starts_with(rest))) return std::nullopt;
  return number;
}

}  // namespace

std::string formatRecord(const RunRecord& record) {
  std::string text;
  text +=
      std::string(kStarted) + std::to_string(record.started) + " (" + utc(record.started) + ")\n";
  text += std::string(kEnded) + std::to_string(record.ended) + " (" + utc(record.ended) + ")\n";
  text += std::string(kStatus) + std::to_string(record.status) + "\n";
  text += std::string(kInterval) + std::to_string(record.interval) + " s\n";
  // The line must hold no newline, or the parser would take its remainder for further lines;
  // LastLine never yields one.
  text += std::string(kLine) + record.line + "\n";
  return text;
}

std::optional<RunRecord> parseRecord(std::string_view text) {
  std::optional<std::int64_t> started;
  std::optional<std::int64_t> ended;
  std::optional<int> status;
  std::optional<std::int64_t> interval;
  std::optional<std::string> line;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view one = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    // Labels count only at a line's start, so "started: 5" inside the last line's text changes
    // nothing. A repeated label overrides the earlier one, and unknown lines are skipped.
    if (one.starts_with(kStarted))
      started = leadingNumber<std::int64_t>(one.substr(kStarted.size()), " (");
    if (one.starts_with(kEnded))
      ended = leadingNumber<std::int64_t>(one.substr(kEnded.size()), " (");
    if (one.starts_with(kStatus)) status = leadingNumber<int>(one.substr(kStatus.size()), "");
    if (one.starts_with(kInterval))
      interval = leadingNumber<std::int64_t>(one.substr(kInterval.size()), " s");
    if (one.starts_with(kLine)) line = std::string(one.substr(kLine.size()));
  }
  if (!started || !ended || !status || !interval || !line || *interval <= 0) return std::nullopt;
  return RunRecord{*started, *ended, *status, *interval, *line};
}

Verdict judge(const RunRecord& record, std::int64_t now) {
  const std::int64_t age = now - record.started;
  const std::string bound = "two intervals (2 x " + std::to_string(record.interval) + " s)";
  // Failure is tested before age, so an old failed run is reported by its exit status.
  if (record.status != 0) {
    return {false,
            "unhealthy: the last run failed (exit status " + std::to_string(record.status) + ")"};
  }
  if (age > 2 * record.interval) {
    return {false, "unhealthy: the last run started " + std::to_string(age) + " s ago, more than " +
                       bound};
  }
  return {true, "healthy: the last run succeeded and started " + std::to_string(age) +
                    " s ago, within " + bound};
}

void LastLine::feed(std::string_view chunk) {
  for (const char c : chunk) {
    if (c == '\n') {
      if (!current_.empty()) {
        last_ = std::move(current_);
        lastCut_ = currentCut_;
      }
      // A moved-from string has no guaranteed content, so it is emptied before the next line
      // begins.
      current_.clear();
      currentCut_ = false;
    } else if (current_.size() < kMaxLine) {
      current_ += c;
    } else {
      // Bytes past the limit are dropped and only flagged, which bounds memory however long the
      // line grows.
      currentCut_ = true;
    }
  }
}

std::string LastLine::line() const {
  if (!current_.empty()) return currentCut_ ? current_ + std::string(kCut) : current_;
  return lastCut_ ? last_ + std::string(kCut) : last_;
}

}  // namespace zonepoint::container
