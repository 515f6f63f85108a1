/*
 * Answers start-up's installer and elevation questions without changing the system: the gate and
 * portable mode log at most one line, and installing and uninstalling return one shared error.
 */
#include "app/installer_seam.hpp"

#include <unistd.h>

namespace corvane::app::installer_seam {

namespace {
const Error kNotAvailable = Error::Fixed("installer: not available in this build");
}  // namespace

bool RelaunchAsAdmin(log::Logger& logger) {
  // Root or not, the answer is false; the user id only decides whether the hint is logged.
  if (::geteuid() == 0) return false;
  logger.Printf(
      "elevation: not running as root; some remote-control features may be limited. Re-run with "
      "sudo for full functionality.");
  return false;
}

Result<std::string> Install(log::Logger&, bool, bool) { return Fail(kNotAvailable); }

void RunPortable(log::Logger& logger) {
  logger.Printf("installer: running in portable mode (nothing installed)");
}

Result<void> Uninstall(log::Logger& logger, bool) {
  logger.Printf("installer: uninstall failed: not available in this build");
  return Fail(kNotAvailable);
}

}  // namespace corvane::app::installer_seam
