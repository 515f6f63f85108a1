#include "app/machine_id.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/codec.hpp"
#include "base/fs.hpp"

namespace corvane::app {
namespace {

constexpr std::size_t kIDLength = 32;

// The identifier is sent to the portal and names this computer there; only the form the agent
// itself writes is believed, so that a file put there by someone else cannot choose it.
bool isAgentID(std::string_view text) {
  if (text.size() == kIDLength + 1 && text.back() == '\n') text.remove_suffix(1);
  return text.size() == kIDLength && IsLowerHex(text);
}

}  // namespace

std::string loadOrCreateMachineID(log::Logger& logger, const config::Config& cfg) {
  const std::string path = config::MachineIDPath(cfg);
  auto content = fs::ReadRegularFile(path, kIDLength + 1);
  if (content && isAgentID(*content)) return content->substr(0, kIDLength);
  // Something that is no identifier of ours is replaced; where nothing stands, the identifier is
  // created exclusively, so that of two copies started at once on a fresh folder the first one
  // to write wins and the other takes its identifier: one computer, one device code.
  bool replace = false;
  if (content) {
    logger.Printf("main: the machine id file " + path +
                  " was not used (not 32 lower-case hexadecimal digits); a new one replaces it");
    replace = true;
  } else if (content.error().Errno() == 0) {
    // A link, a folder, a pipe or an oversized file; a missing or unreadable one is only made anew.
    logger.Printf("main: the machine id file " + path + " was not used (" +
                  content.error().message() + "); a new one replaces it");
    replace = true;
  }
  auto random = RandomBytes(16);
  if (!random) return "unknown-machine";
  std::string id = HexLower(*random);
  if (!replace) {
    auto created = fs::CreateWhole(path, id);
    if (created && *created) return id;
    if (created) {
      auto winner = fs::ReadRegularFile(path, kIDLength + 1);
      if (winner && isAgentID(*winner)) return winner->substr(0, kIDLength);
    } else {
      logger.Printf("main: could not persist machine id: " + created.error().message());
      return id;
    }
    // What won is unreadable or not an identifier: it is replaced, as at the start.
  }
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
