// What start-up asks of the installer and elevation modules, in the shape those modules offer.
//
// This build does not contain the installer yet. These stand-ins keep start-up's decisions
// (gate, uninstall, install or portable) complete and honest about it: installing and
// uninstalling fail with "installer: not available in this build". When the installer module
// arrives, start-up calls it instead and this pair of files goes away.
//
// All functions may be called from any thread; they only log through the given logger.
#pragma once

#include <string>

#include "base/error.hpp"
#include "log/logger.hpp"

namespace corvane::app::installer_seam {

// The administrator gate. On Linux never relaunches: returns false, after logging
// "elevation: not running as root; ..." when the effective user is not root.
bool RelaunchAsAdmin(log::Logger& logger);

// Installs the running executable; returns the installed path. Here: always
// "installer: not available in this build".
Result<std::string> Install(log::Logger& logger, bool system, bool autostart);

// Logs "installer: running in portable mode (nothing installed)".
void RunPortable(log::Logger& logger);

// Removes an installed copy, logging a failure as "installer: uninstall failed: %v". Here:
// always that failure.
Result<void> Uninstall(log::Logger& logger, bool system);

}  // namespace corvane::app::installer_seam
