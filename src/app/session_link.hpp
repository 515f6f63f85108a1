// The link from the customer's window to the session manager.
//
// When the portal has accepted a code, the window hands the join's outcome to `joined`, which
// registers a support session for it, grants control when the portal did, and reports a local
// failure back into the window. The link keeps exactly one session of its own: each join first
// closes the session the previous one registered.
#pragma once

#include <mutex>
#include <string>

#include "log/logger.hpp"
#include "portal/outcome.hpp"
#include "session/session.hpp"
#include "ui/state.hpp"

namespace corvane::app {

// The window's sentence when the session manager could not bring a session up.
inline constexpr std::string_view kSessionNotStartedMessage =
    "The session could not be started on this computer. Try the code once more; if it fails "
    "again, tell your engineer.";

class sessionLink {
 public:
  // Borrows the manager, the state and the logger; start-up keeps all three alive for longer
  // than the link and the window that calls it.
  sessionLink(session::Manager& mgr, ui::State& state, log::Logger& logger);
  sessionLink(const sessionLink&) = delete;
  sessionLink& operator=(const sessionLink&) = delete;

  // Handles one accepted join: closes the link's previous session (its error ignored), adds a
  // session for the outcome's code and, for the capability "control" exactly, sets it to
  // control mode. When the manager fails to bring the session up, logs it and sets the
  // window's session to "error" with the reason "local"; the half-registered session is still
  // remembered, so the next join closes it. Never fails.
  //
  // Threads: any; one call runs at a time. The lock order is the caller's own locks, then this
  // link's, then the manager's or the state's.
  void joined(const portal::Outcome& outcome);

 private:
  session::Manager& mgr_;
  ui::State& state_;
  log::Logger& logger_;
  std::mutex mu_;
  std::string id_;  // guarded by mu_; the session this link registered last, or empty
};

}  // namespace corvane::app
