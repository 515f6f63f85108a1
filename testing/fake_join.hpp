// Test support: stand-ins for the join client that the window calls, so that a test decides what
// the portal answers and when.
//
// Not part of the agent; only test executables use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/outcome.hpp"

namespace corvane::ui::testing {

// A fake join client that records what reached it.
struct FakePortal {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  portal::Outcome outcome;

  portal::JoinFunc func() {
    return [this](std::string_view caseNumber, std::string_view code) {
      std::lock_guard lock(mu);
      calls.emplace_back(caseNumber, code);
      portal::Outcome o = outcome;
      o.Code = std::string(code);
      return o;
    };
  }
};

// A join the test lets go of when it wants to.
struct GatedJoin {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;

  portal::JoinFunc func() {
    return [this](std::string_view, std::string_view code) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      return portal::Outcome{.OK = false, .Reason = "refused", .Message = "No such code.",
                             .Code = std::string(code)};
    };
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [this] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

}  // namespace corvane::ui::testing
