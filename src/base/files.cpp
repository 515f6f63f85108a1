/*
 * Reads and writes whole files through plain descriptors, turning a failed system call into an
 * `Error` that keeps its errno. `WriteFile` leaves the writing to `WriteAll` and adds the
 * operation and path to its error. Reads and writes interrupted by a signal are tried again.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path + ": ", errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // `close` may overwrite errno, so the reason of the failed read is saved first.
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path + ": ", err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path + ": ", errno));
  if (auto written = WriteAll(fd, data); !written) {
    ::close(fd);
    return Fail(Error::Wrap("write " + path + ": ", written.error()));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(Error::FromErrno("close " + path + ": ", errno));
  return {};
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace corvane
