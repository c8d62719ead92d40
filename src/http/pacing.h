#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace http {

/// The run's sense of time: a steady clock, the wall clock and a way to wait. The program uses
/// the system's; a test gives its own, so that nothing in it sleeps.
class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  virtual Steady::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual void sleepFor(Steady::duration duration) = 0;
};

/// The system's clocks; sleeping blocks the thread.
class SystemClock final : public Clock {
 public:
  Steady::time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void sleepFor(Steady::duration duration) override;
};

/// The answers that say "too many requests" or "not now": 429, 502 and 503.
bool isRateLimited(long status);

/// The longest a Retry-After is waited for.
inline constexpr std::chrono::seconds kLongestWait{60};

/// A Retry-After header's value, as seconds or as an HTTP date (taken relative to `wallNow`),
/// capped at kLongestWait; a date in the past is no wait. Nothing when it is neither.
std::optional<std::chrono::seconds> retryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point wallNow);

/// The longest a whole run may take: address lookups, the registrar's calls and their waits.
inline constexpr std::chrono::seconds kRunBound{240};

/// The end of a run, counted from its start on `clock`. Each attempt of a call gets its own bound
/// or what is left of the run, whichever is less; a wait starts only if the run outlasts it.
class RunBound {
 public:
  RunBound(const Clock& clock, std::chrono::milliseconds bound)
      : clock_(clock), end_(clock.now() + bound) {}

  /// When an attempt started now, with `callBound` of its own, must end, and whether that is the
  /// run's end rather than its own.
  struct Attempt {
    Clock::Steady::time_point end;
    bool endsWithRun;
  };
  Attempt attempt(Clock::Steady::duration callBound) const;

  /// Whether the run has time left after a wait of `wait` from now.
  bool outlasts(Clock::Steady::duration wait) const { return clock_.now() + wait < end_; }

 private:
  const Clock& clock_;
  Clock::Steady::time_point end_;
};

/// How one run paces its calls that are resent. A run whose calls all succeed is never held back.
/// After the first answer that says it came too fast, each call starts at least a second after the
/// one before, and a limited call is sent again after a wait, at most three times.
class Pacer {
 public:
  static constexpr int kMaxResends = 3;

  explicit Pacer(Clock& clock) : clock_(clock) {}

  /// Called just before each such request is sent: waits as the pacing asks, if it does.
  /// False, without waiting, when `run` would not outlast the wait.
  bool beforeRequest(const RunBound& run);

  /// After a rate-limited answer to a call already resent `resends` times: how long to wait
  /// before sending it again (Retry-After when it is given and readable, else 2, 4 then 8 s),
  /// or nothing when the call is not to be resent. From this answer on, calls are paced.
  std::optional<std::chrono::seconds> waitBeforeResend(std::string_view retryAfterValue,
                                                       int resends);

  Clock& clock() { return clock_; }

 private:
  Clock& clock_;
  bool paced_ = false;
  std::optional<Clock::Steady::time_point> lastStart_;
};

}  // namespace http
