#include "log/process_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace corvane::log {

std::string TimestampPrefix(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string out;
  out.reserve(20);
  AppendPadded(out, tm.tm_year + 1900, 4);
  out += '/';
  AppendPadded(out, tm.tm_mon + 1, 2);
  out += '/';
  AppendPadded(out, tm.tm_mday, 2);
  out += ' ';
  AppendPadded(out, tm.tm_hour, 2);
  out += ':';
  AppendPadded(out, tm.tm_min, 2);
  out += ':';
  AppendPadded(out, tm.tm_sec, 2);
  out += ' ';
  return out;
}

std::unique_ptr<ProcessLogger> ProcessLogger::Console(int console_fd) {
  return std::unique_ptr<ProcessLogger>(new ProcessLogger(-1, console_fd));
}

Result<std::unique_ptr<ProcessLogger>> ProcessLogger::Open(const std::string& path, int console_fd) {
  // Close-on-exec keeps the log out of the programs the agent starts (the browser opener).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path + ": ", errno));
  return std::unique_ptr<ProcessLogger>(new ProcessLogger(fd, console_fd));
}

ProcessLogger::~ProcessLogger() { Close(); }

void ProcessLogger::Printf(std::string_view message) {
  // The line is built before the lock is taken; only the writes are serialised.
  std::string line = TimestampPrefix(static_cast<long long>(std::time(nullptr)));
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // A failing destination is given up for this line only: the log has nowhere else to report
  // it, and the other destination still gets the line.
  if (file_fd_ >= 0) (void)fs::WriteAll(file_fd_, line);
  (void)fs::WriteAll(console_fd_, line);
}

void ProcessLogger::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_fd_ >= 0) {
    ::close(file_fd_);
    file_fd_ = -1;
  }
}

bool ProcessLogger::HasFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return file_fd_ >= 0;
}

}  // namespace corvane::log
