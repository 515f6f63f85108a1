#include "log/process_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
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

namespace {

constexpr int kLogFlags = O_WRONLY | O_CREAT | O_APPEND;

std::string stamped(std::string_view message) {
  std::string line = TimestampPrefix(static_cast<long long>(std::time(nullptr)));
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

std::unique_ptr<ProcessLogger> ProcessLogger::Console(int console_fd) {
  return std::unique_ptr<ProcessLogger>(new ProcessLogger(-1, console_fd, "", kRotateBytes));
}

Result<std::unique_ptr<ProcessLogger>> ProcessLogger::Open(const std::string& path, int console_fd,
                                                           std::uint64_t rotate_bytes) {
  // Close-on-exec (which OpenRegular sets) keeps the log out of the programs the agent starts.
  auto fd = fs::OpenRegular(path, kLogFlags, 0600);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<ProcessLogger>(new ProcessLogger(*fd, console_fd, path, rotate_bytes));
}

ProcessLogger::~ProcessLogger() { Close(); }

void ProcessLogger::Printf(std::string_view message) {
  // The line is built before the lock is taken; only the writes are serialised.
  const std::string line = stamped(message);
  std::lock_guard<std::mutex> lock(mu_);
  // A failing destination is given up for this line only: the log has nowhere else to report
  // it, and the other destination still gets the line.
  if (file_fd_ >= 0) rotateIfFullLocked(line.size());
  if (file_fd_ >= 0) (void)fs::WriteAll(file_fd_, line);
  consoleLocked(line);
}

void ProcessLogger::consoleLocked(std::string_view line) {
  if (!console_ok_) return;
  auto written = fs::WriteAll(console_fd_, line);
  // A reader that went away never comes back; trying again on every line would only cost.
  if (!written && (written.error().Errno() == EPIPE || written.error().Errno() == EBADF)) {
    console_ok_ = false;
  }
}

void ProcessLogger::giveUpFileLocked(std::string_view why) {
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = -1;
  consoleLocked(stamped("main: " + std::string(why) + "; the log goes to standard error only"));
}

void ProcessLogger::rotateIfFullLocked(std::size_t size) {
  // Two rounds at most: a second agent sharing the state folder may have rotated already, and
  // the file we then reopen may itself be full, and is then ours to rotate.
  for (int round = 0; round < 2; ++round) {
    struct stat open_file {};
    if (::fstat(file_fd_, &open_file) != 0) return;
    const auto have = static_cast<std::uint64_t>(open_file.st_size);
    if (have == 0 || have + size <= rotate_bytes_) return;
    // Only the file we write is renamed: when the path names another one by now (the other
    // agent's fresh file, or something planted there), the path is only reopened.
    struct stat at_path {};
    const bool found = ::lstat(path_.c_str(), &at_path) == 0;
    const bool ours = found && at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
    if (ours && ::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
      giveUpFileLocked("the log file " + path_ + " could not be rotated: " +
                       Error::FromErrno("", errno).message());
      return;
    }
    // The new file is opened before the old one is let go. When the path was ours or free, a
    // reopen that fails for a moment (no descriptor to spare, a full disk) leaves the line in
    // the old file, now the older one, and is tried again with the next line, rather than
    // ending the log for the rest of the run; when something else stands at the path, the file
    // is given up.
    auto reopened = fs::OpenRegular(path_, kLogFlags, 0600);
    if (!reopened) {
      if (ours || !found) return;
      giveUpFileLocked("the log file could not be reopened after rotating: " +
                       reopened.error().message());
      return;
    }
    ::close(file_fd_);
    file_fd_ = *reopened;
  }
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
