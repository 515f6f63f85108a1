/*
 * Reads calendar time through `Now()` and steady time from the standard library, using one
 * stateless shared object.
 */
#include "base/clock.hpp"

namespace corvane {
namespace {

class System final : public Clock {
 public:
  Time Wall() const override { return Now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static const System clock;
  return clock;
}

}  // namespace corvane
