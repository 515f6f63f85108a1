#include "app/machine_id.hpp"

#include <limits.h>
#include <unistd.h>

#include "base/codec.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"

namespace corvane::app {

std::string loadOrCreateMachineID(log::Logger& logger, const config::Config& cfg) {
  const std::string path = config::MachineIDPath(cfg);
  if (auto content = fs::ReadFile(path)) {
    const std::string_view id = TrimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  auto random = RandomBytes(16);
  if (!random) return "unknown-machine";
  std::string id = HexLower(*random);
  if (auto written = fs::WriteWhole(path, id); !written) {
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
