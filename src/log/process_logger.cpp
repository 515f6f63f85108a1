#include "log/process_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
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
  if (!path_.empty()) followPathLocked();
  if (file_fd_ >= 0) rotateIfFullLocked(line.size());
  if (file_fd_ >= 0) writeFileLocked(line);
  consoleLocked(line);
}

void ProcessLogger::writeFileLocked(std::string_view line) {
  std::string text;
  if (left_out_ > 0) {
    text = stamped("main: " + std::to_string(left_out_) + (left_out_ == 1 ? " line was" : " lines were") +
                   " left out of the log file (" + left_out_why_ + ")");
  }
  text += line;
  struct stat before {};
  const bool sized = ::fstat(file_fd_, &before) == 0;
  auto written = fs::WriteAll(file_fd_, text);
  if (written) {
    left_out_ = 0;
    return;
  }
  // What part of it went in is taken out again, so that the next line does not start in the
  // middle of this one. Shrinking needs no room on the disk. Another copy of the agent may
  // append to the same file: when the file grew by more than this line could have added, what
  // follows the old end is not all ours, and it stays.
  struct stat after {};
  if (sized && ::fstat(file_fd_, &after) == 0 && after.st_size >= before.st_size &&
      static_cast<std::uint64_t>(after.st_size - before.st_size) <= text.size()) {
    (void)::ftruncate(file_fd_, before.st_size);
  }
  ++left_out_;
  left_out_why_ = written.error().message();
}

void ProcessLogger::followPathLocked() {
  if (file_fd_ < 0) {
    if (!lost_) return;  // closed on purpose, or given up for another reason
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now - last_try_ < 1) return;
    last_try_ = now;
    if (auto reopened = fs::OpenRegular(path_, kLogFlags, 0600); reopened) {
      file_fd_ = *reopened;
      lost_ = false;
      const std::string line = stamped("main: the log file " + path_ + " is written again");
      (void)fs::WriteAll(file_fd_, line);
      consoleLocked(line);
    }
    return;
  }
  struct stat open_file {};
  if (::fstat(file_fd_, &open_file) != 0) return;
  std::string why;
  struct stat at_path {};
  if (open_file.st_nlink == 0) {
    why = "was removed";
  } else if (::lstat(path_.c_str(), &at_path) != 0 || at_path.st_dev != open_file.st_dev ||
             at_path.st_ino != open_file.st_ino) {
    // Another copy of the agent sharing the folder may have rotated the file: it then stands
    // beside the path under the older name, and the path's new file is simply taken.
    struct stat older {};
    const bool rotated = ::lstat((path_ + ".1").c_str(), &older) == 0 && older.st_dev == open_file.st_dev &&
                         older.st_ino == open_file.st_ino;
    if (rotated) {
      if (auto reopened = fs::OpenRegular(path_, kLogFlags, 0600); reopened) {
        ::close(file_fd_);
        file_fd_ = *reopened;
      }
      return;
    }
    why = "no longer stands at its path (its folder was moved or replaced)";
  } else {
    return;
  }
  (void)reopenLocked(why);
}

bool ProcessLogger::reopenLocked(std::string_view why) {
  ::close(file_fd_);
  file_fd_ = -1;
  const std::string what = "main: the log file " + path_ + " " + std::string(why) + " while the agent ran";
  auto reopened = fs::OpenRegular(path_, kLogFlags, 0600);
  if (!reopened) {
    lost_ = true;
    last_try_ = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
    std::string line = what + ", and it cannot be made again (" + reopened.error().message() +
                       "); the log goes to standard error only";
    if (confined_ && (reopened.error().Errno() == EACCES || reopened.error().Errno() == EPERM)) {
      line += ". The agent may write only in the folder that stood there when it started: start it again "
              "to keep its log and the customer's choices";
    }
    consoleLocked(stamped(line));
    return false;
  }
  file_fd_ = *reopened;
  const std::string line = stamped(what + "; it is written again at that path");
  (void)fs::WriteAll(file_fd_, line);
  consoleLocked(line);
  return true;
}

void ProcessLogger::SetConfined() {
  std::lock_guard<std::mutex> lock(mu_);
  confined_ = true;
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
  lost_ = false;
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
