// Preloaded (LD_PRELOAD) by the end-to-end cases that need the run's four minutes to pass at once:
// every sleep returns at once and moves the monotonic clocks on by what it would have slept, so
// the program's waits and bounds run their course in virtual time. The wall clock is left alone.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<int64_t> skipped{0};  // nanoseconds slept so far

void skip(const timespec* duration) {
  if (duration == nullptr) return;
  skipped += int64_t{duration->tv_sec} * 1'000'000'000 + duration->tv_nsec;
}

bool isMonotonic(clockid_t clock) {
  return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
         clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  using Real = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (result != 0 || !isMonotonic(clock)) return result;
  const int64_t at = int64_t{now->tv_sec} * 1'000'000'000 + now->tv_nsec + skipped.load();
  now->tv_sec = static_cast<time_t>(at / 1'000'000'000);
  now->tv_nsec = static_cast<long>(at % 1'000'000'000);
  return 0;
}

extern "C" int nanosleep(const timespec* duration, timespec* left) {
  skip(duration);
  if (left != nullptr) *left = {};
  return 0;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* duration,
                               timespec* left) {
  if (flags & TIMER_ABSTIME) {
    using Real = int (*)(clockid_t, int, const timespec*, timespec*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    return real(clock, flags, duration, left);
  }
  skip(duration);
  if (left != nullptr) *left = {};
  return 0;
}
