#include "log/process_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace corvane::log {

namespace {

// Writes all of `data`, going on after partial writes and interruptions. A failing destination
// is given up for this line only: the log has nowhere else to report it.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends the last `width` decimal digits of a non-negative `v`, padded with zeros.
void appendDigits(std::string& out, int v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

std::string TimestampPrefix(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string out;
  out.reserve(20);
  appendDigits(out, tm.tm_year + 1900, 4);
  out += '/';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '/';
  appendDigits(out, tm.tm_mday, 2);
  out += ' ';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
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
  if (file_fd_ >= 0) writeAll(file_fd_, line);
  writeAll(console_fd_, line);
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
