// A logger that keeps every message, for tests that check what a part logs.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"

namespace corvane::log {

// Thread-safe, like every logger.
class RecordingLogger final : public Logger {
 public:
  void Printf(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines contain `part`.
  std::size_t CountOf(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Has(std::string_view part) const { return CountOf(part) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::log
