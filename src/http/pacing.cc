/*
 * Times the requests of a run: reads Retry-After values, bounds attempts by the run's end and
 * spaces out calls once a limit was met. waitBeforeResend switches the pacing on and returns a
 * wait without sleeping, while beforeRequest sleeps itself and records each start. Time comes
 * through Clock, the steady one for bounds and spacing, the wall clock for HTTP dates.
 */
#include "http/pacing.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>
#include <thread>

#include "http/curl.h"
#include "text.h"

namespace http {

Clock::Steady::time_point SystemClock::now() const { return Steady::now(); }

std::chrono::system_clock::time_point SystemClock::wallNow() const {
  return std::chrono::system_clock::now();
}

void SystemClock::sleepFor(Steady::duration duration) { std::this_thread::sleep_for(duration); }

bool isRateLimited(long status) { return status == 429 || status == 502 || status == 503; }

std::optional<std::chrono::seconds> retryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point wallNow) {
  const std::string_view text = zonepoint::trimmed(value);
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Too many digits to hold is still a number of seconds: longer than the cap.
    if (error == std::errc::result_out_of_range) return kLongestWait;
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Capped while still unsigned, so a huge count never reaches the signed type of seconds.
    return std::chrono::seconds(std::min<unsigned long long>(seconds, kLongestWait.count()));
  }
  // curl_getdate needs a terminated string, which a view does not promise, hence the copy.
  const std::time_t when = curl_getdate(std::string(text).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::from_time_t(when) - wallNow);
  return std::clamp(left, std::chrono::seconds::zero(), kLongestWait);
}

RunBound::Attempt RunBound::attempt(Clock::Steady::duration callBound) const {
  const auto own = clock_.now() + callBound;
  // On a tie the attempt's own bound is named: 180 s into a 240 s run, a 60 s call ends at 240
  // with false.
  return own <= end_ ? Attempt{own, false} : Attempt{end_, true};
}

bool Pacer::beforeRequest(const RunBound& run) {
  const auto now = clock_.now();
  if (paced_ && lastStart_) {
    const auto next = *lastStart_ + std::chrono::seconds(1);
    if (now < next) {
      if (!run.outlasts(next - now)) return false;
      clock_.sleepFor(next - now);
    }
  }
  // Read again, since a sleep may have moved the clock. It is stored even while unpaced, so the
  // first paced call has a start to count from.
  lastStart_ = clock_.now();
  return true;
}

std::optional<std::chrono::seconds> Pacer::waitBeforeResend(std::string_view retryAfterValue,
                                                            int resends) {
  paced_ = true;
  if (resends >= kMaxResends) return std::nullopt;
  if (auto given = retryAfter(retryAfterValue, clock_.wallNow())) return given;
  // Doubles with each resend: 2 << 0 is 2 s, 2 << 1 is 4 s, 2 << 2 is 8 s.
  return std::chrono::seconds(2LL << resends);
}

}  // namespace http
