#include "app/machine_id.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/strings.hpp"

namespace corvane::app {

namespace {

std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Creates or truncates `path` (0600 when new) and writes `data` whole.
Result<void> writeWholeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path + ": ", errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("write " + path + ": ", err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno("close " + path + ": ", errno));
  return {};
}

}  // namespace

std::string loadOrCreateMachineID(log::Logger& logger, const config::Config& cfg) {
  const std::string path = config::MachineIDPath(cfg);
  if (auto content = readWholeFile(path)) {
    const std::string_view id = TrimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  auto random = RandomBytes(16);
  if (!random) return "unknown-machine";
  std::string id = HexLower(*random);
  if (auto written = writeWholeFile(path, id); !written) {
    logger.Printf("main: could not persist machine id: " + written.error().message());
  }
  return id;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace corvane::app
