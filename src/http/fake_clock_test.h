#pragma once

#include <chrono>
#include <vector>

#include "http/pacing.h"

namespace http {

/// A clock for the tests: it only moves when something sleeps on it, and remembers every sleep.
class FakeClock final : public Clock {
 public:
  Steady::time_point now() const override { return steady_; }
  std::chrono::system_clock::time_point wallNow() const override { return wall_; }
  void sleepFor(Steady::duration duration) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    pass(duration);
  }
  void pass(Steady::duration duration) {
    steady_ += duration;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  Steady::time_point steady_{};
  // Sun, 06 Nov 1994 08:49:37 GMT
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(784111777);
};

}  // namespace http
