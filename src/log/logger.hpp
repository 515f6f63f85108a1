// The logging interface every module writes through.
//
// Messages carry their module's prefix ("main: ", "ui: ", ...) and no line end; the process
// logger (log/process_logger.hpp) stamps each with the local date and time and writes it whole.
// Implementations must be safe to call from any thread.
#pragma once

#include <string_view>

namespace corvane::log {

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one finished message as one line.
  virtual void Printf(std::string_view message) = 0;
};

// Drops every message; for parts that were given no logger.
class DiscardLogger final : public Logger {
 public:
  void Printf(std::string_view) override {}
};

}  // namespace corvane::log
