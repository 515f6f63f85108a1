// This computer's identity as start-up derives it.
#pragma once

#include <string>

#include "config/config.hpp"
#include "log/logger.hpp"

namespace corvane::app {

// The machine identifier kept at `MachineIDPath(cfg)`. A regular file (a symbolic link in its
// place is not followed) holding exactly 32 lower-case hexadecimal digits, optionally followed by
// one line feed, gives those digits. Anything else that stands there is replaced: the agent logs
// "main: the machine id file <path> was not used (<reason>); a new one replaces it", makes a new
// identifier of 32 lower-case hexadecimal characters from 16 random bytes and writes it whole
// (permission 0600, no line end; a link in the way is replaced, its target untouched). A
// missing file is created exclusively: when another copy of the agent made it first, that copy's
// identifier is read and returned instead, so copies started at once agree. An unreadable file is
// replaced as above without that line. When writing fails, "main: could not
// persist machine id: <error>" is logged and the new identifier is still returned. Without a
// random source the result is "unknown-machine" and nothing is written. Never fails.
std::string loadOrCreateMachineID(log::Logger& logger, const config::Config& cfg);

// The host name as the system reports it, or empty text when it cannot be read.
std::string hostName();

}  // namespace corvane::app
