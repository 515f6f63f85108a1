// The process logger: the one `Logger` of the running agent.
//
// Each message becomes one line: the local date and time as "YYYY/MM/DD HH:MM:SS", a space,
// the message and a line feed (none is added when the message already ends in one). A line is
// written whole, with one write per destination, under one lock, so lines from several threads
// never interleave; it goes first to the log file, when one is open, then to the console.
//
// The file is bounded on disk: before a line that would take it past the rotation size, the file
// is renamed to "<path>.1", replacing the older one, and a fresh file is started, so the two
// together never hold more than twice that size (for lines shorter than it, which every line of
// the agent is by far). A console whose reader went away (EPIPE) is given up for good; the file
// goes on. The process must ignore SIGPIPE for that, which start-up does.
//
// Threads: `Printf` and `Close` may be called from any thread. Not copyable; owns the file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"

namespace corvane::log {

class ProcessLogger final : public Logger {
 public:
  // Writes to `console_fd` only (standard error unless a test says otherwise). The logger does
  // not own `console_fd`.
  static std::unique_ptr<ProcessLogger> Console(int console_fd = STDERR_FILENO);

  // The size at which the agent's log is rotated.
  static constexpr std::uint64_t kRotateBytes = limits::kLogFileBytes;

  // Opens `path` write-only, created if missing (permission 0600), appending, and writes every
  // line there and then to `console_fd`; rotates at `rotate_bytes` (a test gives a small size).
  // Only a regular file is used: a symbolic link in its place is not followed, and a pipe or
  // device is refused. Fails as `fs::OpenRegular` does ("open <path>: <reason>"); nothing is
  // written on failure.
  static Result<std::unique_ptr<ProcessLogger>> Open(const std::string& path,
                                                     int console_fd = STDERR_FILENO,
                                                     std::uint64_t rotate_bytes = kRotateBytes);

  ~ProcessLogger() override;
  ProcessLogger(const ProcessLogger&) = delete;
  ProcessLogger& operator=(const ProcessLogger&) = delete;

  void Printf(std::string_view message) override;

  // Closes the log file, if one is open; later lines go to the console only. Idempotent.
  void Close();

  // True while a log file is open.
  bool HasFile() const;

 private:
  ProcessLogger(int file_fd, int console_fd, std::string path, std::uint64_t rotate_bytes)
      : file_fd_(file_fd), console_fd_(console_fd), path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

  // Makes room for a line of `size` bytes in the file, rotating it when the line would take it
  // past the rotation size. When the file cannot be rotated or reopened, it is closed and the
  // console says why once; the log then goes to the console alone.
  void rotateIfFullLocked(std::size_t size);
  void consoleLocked(std::string_view line);
  void giveUpFileLocked(std::string_view why);

  mutable std::mutex mu_;
  int file_fd_;               // guarded by mu_; -1 when there is none
  bool console_ok_ = true;    // guarded by mu_; false once the console's reader went away
  const int console_fd_;
  const std::string path_;    // empty for a console-only logger
  const std::uint64_t rotate_bytes_;
};

// "YYYY/MM/DD HH:MM:SS " in local time for a count of seconds since the Unix epoch.
std::string TimestampPrefix(long long unix_seconds);

}  // namespace corvane::log
