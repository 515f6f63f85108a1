// Start-up: from the command line to the running agent and back out.
//
// `run` is one straight sequence on the main thread: parse the flags, load the configuration,
// print the version or set up the log, pass the administrator gate, uninstall or install or run
// portable, make the stop context, derive the machine identity, bind the window and the LAN
// ports, start the browser opener, confine the process (app/confine.hpp), start the loop and the
// pool, wait for the stop, clean up. It returns the process's exit code.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "log/process_logger.hpp"

namespace corvane::app {

// "install" when `install` is set; else "run" when `run` or `headless` is set; else
// `buildDefault` when it is exactly "install"; else "run".
std::string chooseMode(bool install, bool run, bool headless, std::string_view buildDefault);
// The same with the build's `defaultMode`.
std::string chooseMode(bool install, bool run, bool headless);

// The process logger: standard error only when `console_only`; otherwise the log file at
// `LogPath(cfg)` and standard error. When the file cannot be opened, writes
// "main: could not open the log file <path>: <error>" straight to standard error and logs to
// standard error only.
std::unique_ptr<log::ProcessLogger> setupLog(const config::Config& cfg, bool console_only);

// Sets SIGPIPE to be ignored for the whole process, so that a write to a reader that went away
// (standard error of a closed terminal, a peer's socket) fails with EPIPE instead of ending it.
// Call before any thread is started.
void ignoreBrokenPipe();

// Runs the agent with `args` (without the program name). `consoleOnly` is the early raw test:
// `hasFlag` found "console", "version", "help" or "h". Returns 0 when the agent ran and
// stopped, the version was printed or an uninstall succeeded; 1 when an uninstall failed;
// 2 when the command line was bad. Must be called on the main thread before any other thread
// is started (the stop context blocks SIGINT, SIGTERM and SIGHUP for all threads).
int run(const std::vector<std::string>& args, bool consoleOnly);

// The early raw test of the program entry.
bool consoleOnlyRequested(const std::vector<std::string>& args);

}  // namespace corvane::app
