// The administrator check that start-up consults before installing or uninstalling.
//
// Linux has no way to ask the user for rights from inside a running program that all desktops
// share, so the agent never restarts itself elevated: it only warns when it lacks root. Both
// functions may be called from any thread.
#pragma once

#include "log/logger.hpp"

namespace corvane::elevation {

// True when the process runs with administrator rights: the effective user id is 0.
bool IsAdmin();

// True when an elevated copy of the program was started and this one must end; on Linux never.
// When not IsAdmin, logs "elevation: not running as root; some remote-control features may be
// limited. Re-run with sudo for full functionality."; as root logs nothing.
bool RelaunchAsAdmin(log::Logger& logger);

}  // namespace corvane::elevation
