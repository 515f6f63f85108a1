// The process logger: the one `Logger` of the running agent.
//
// Each message becomes one line: the local date and time as "YYYY/MM/DD HH:MM:SS", a space,
// the message and a line feed (none is added when the message already ends in one). A line is
// written whole, with one write per destination, under one lock, so lines from several threads
// never interleave; it goes first to the log file, when one is open, then to the console.
//
// Threads: `Printf` and `Close` may be called from any thread. Not copyable; owns the file.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "log/logger.hpp"

namespace corvane::log {

class ProcessLogger final : public Logger {
 public:
  // Writes to `console_fd` only (standard error unless a test says otherwise). The logger does
  // not own `console_fd`.
  static std::unique_ptr<ProcessLogger> Console(int console_fd = STDERR_FILENO);

  // Opens `path` write-only, created if missing (permission 0600), appending, and writes every
  // line there and then to `console_fd`. Fails with "open <path>: <system reason>"; nothing is
  // written on failure.
  static Result<std::unique_ptr<ProcessLogger>> Open(const std::string& path,
                                                     int console_fd = STDERR_FILENO);

  ~ProcessLogger() override;
  ProcessLogger(const ProcessLogger&) = delete;
  ProcessLogger& operator=(const ProcessLogger&) = delete;

  void Printf(std::string_view message) override;

  // Closes the log file, if one is open; later lines go to the console only. Idempotent.
  void Close();

  // True while a log file is open.
  bool HasFile() const;

 private:
  ProcessLogger(int file_fd, int console_fd) : file_fd_(file_fd), console_fd_(console_fd) {}

  mutable std::mutex mu_;
  int file_fd_;  // guarded by mu_; -1 when there is none
  const int console_fd_;
};

// "YYYY/MM/DD HH:MM:SS " in local time for a count of seconds since the Unix epoch.
std::string TimestampPrefix(long long unix_seconds);

}  // namespace corvane::log
