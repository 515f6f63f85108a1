// A clock that moves only when a test moves it, for rules of seconds and minutes tested without
// waiting. Thread-safe: the code under test may read it from its own threads.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.hpp"

namespace corvane::testing {

class ManualClock final : public Clock {
 public:
  // Starts at `wall` on the calendar and at an arbitrary steady point.
  explicit ManualClock(Time wall = Time{1790000000, 0}) : wall_(wall) {}

  Time Wall() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  SteadyTime Steady() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }

  // Moves both clocks forward by `d`.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ = AddNanos(wall_, d.count());
    steady_ += d;
  }
  // Sets the calendar alone, as someone changing the system's date would; steady time stays.
  void SetWall(Time wall) {
    std::lock_guard lock(mu_);
    wall_ = wall;
  }

 private:
  mutable std::mutex mu_;
  Time wall_;
  SteadyTime steady_{std::chrono::hours(1000)};
};

}  // namespace corvane::testing
