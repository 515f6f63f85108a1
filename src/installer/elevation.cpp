/*
 * Chooses between silence and a warning by the effective user id alone; both ways return false, so
 * the caller carries on in the same process.
 */
#include "installer/elevation.hpp"

#include <unistd.h>

namespace corvane::elevation {

namespace {

bool relaunchAsAdmin(log::Logger& logger) {
  logger.Printf(
      "elevation: not running as root; some remote-control features may be limited. Re-run with "
      "sudo for full functionality.");
  return false;
}

}  // namespace

bool IsAdmin() { return ::geteuid() == 0; }

bool RelaunchAsAdmin(log::Logger& logger) {
  if (IsAdmin()) return false;
  return relaunchAsAdmin(logger);
}

}  // namespace corvane::elevation
