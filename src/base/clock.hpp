// The agent's clocks, behind one seam so that rules of 15 seconds or 30 minutes can be tested
// without waiting for them.
//
// `Wall` is the system's calendar time (for expiries and records); `Steady` never jumps when
// someone sets the calendar (for ages and deadlines). Implementations are thread-safe.
#pragma once

#include <chrono>

#include "base/time.hpp"

namespace corvane {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Time Wall() const = 0;
  virtual SteadyTime Steady() const = 0;
};

// The system's own clocks; lives as long as the process.
const Clock& SystemClock();

}  // namespace corvane
