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
// The file follows its path: before each line, a file that was removed (no link left) or that no
// longer stands at the path (its folder moved away, say) is let go and the path is opened again,
// as at the start, never through a link, with one line that says so. When the path cannot be
// opened, standard error says so at once and why, the log goes there alone, and the path is
// tried again with a later line, once a second at most.
//
// Lines are whole in the file: a line the file could not take whole (a full disk) is taken out
// again and counted, and the next line that can be written stands behind one line that says how
// many were left out. Standard error still gets every line.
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

  // Start-up tells the logger once the agent can write only beneath the state folder as it stood
  // when it was confined: a folder made again at the same path is then out of bounds, and the
  // line that says the log cannot be opened again tells the customer to start the agent again.
  void SetConfined();

 private:
  ProcessLogger(int file_fd, int console_fd, std::string path, std::uint64_t rotate_bytes)
      : file_fd_(file_fd), console_fd_(console_fd), path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

  // Makes room for a line of `size` bytes in the file, rotating it when the line would take it
  // past the rotation size. When the file cannot be rotated or reopened, it is closed and the
  // console says why once; the log then goes to the console alone.
  void rotateIfFullLocked(std::size_t size);
  void consoleLocked(std::string_view line);
  void giveUpFileLocked(std::string_view why);
  // Lets go of a file that no longer stands at the path and opens the path again; while there is
  // no file, tries the path again once a second.
  void followPathLocked();
  // Opens the path; true on success. `why` is what happened to the previous file.
  bool reopenLocked(std::string_view why);
  // Writes `line` to the file whole, or not at all.
  void writeFileLocked(std::string_view line);

  mutable std::mutex mu_;
  int file_fd_;               // guarded by mu_; -1 when there is none
  bool console_ok_ = true;    // guarded by mu_; false once the console's reader went away
  const int console_fd_;
  const std::string path_;    // empty for a console-only logger
  const std::uint64_t rotate_bytes_;
  bool lost_ = false;         // guarded by mu_; the file went and the path could not be opened
  std::int64_t last_try_ = 0; // guarded by mu_; steady seconds of the last try while lost_
  bool confined_ = false;     // guarded by mu_
  std::uint64_t left_out_ = 0;  // guarded by mu_; lines the file could not take since the last one it took
  std::string left_out_why_;    // guarded by mu_; the error of the last of them
};

// "YYYY/MM/DD HH:MM:SS " in local time for a count of seconds since the Unix epoch.
std::string TimestampPrefix(long long unix_seconds);

}  // namespace corvane::log
