// This computer's identity as start-up derives it.
#pragma once

#include <string>

#include "config/config.hpp"
#include "log/logger.hpp"

namespace corvane::app {

// The machine identifier kept at `MachineIDPath(cfg)`. A readable file with non-empty content
// (trimmed of surrounding white space) gives that text, whatever its form. Otherwise a new
// identifier of 32 lower-case hexadecimal characters is made from 16 random bytes and written
// to the file (permission 0600, no line end); when writing fails, "main: could not persist
// machine id: <error>" is logged and the new identifier is still returned. Without a random
// source the result is "unknown-machine" and nothing is written. Never fails.
std::string loadOrCreateMachineID(log::Logger& logger, const config::Config& cfg);

// The host name as the system reports it, or empty text when it cannot be read.
std::string hostName();

}  // namespace corvane::app
