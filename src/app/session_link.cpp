#include "app/session_link.hpp"

#include "base/strings.hpp"

namespace corvane::app {

sessionLink::sessionLink(session::Manager& mgr, ui::State& state, log::Logger& logger)
    : mgr_(mgr), state_(state), logger_(logger) {}

void sessionLink::joined(const portal::Outcome& outcome) {
  std::lock_guard lock(mu_);
  if (!id_.empty()) {
    // A session the manager no longer knows is already gone, which is all that matters here.
    (void)mgr_.Close(id_);
    id_.clear();
  }

  session::AddResult added = mgr_.Add(outcome.Code);
  if (added.error) {
    logger_.Printf("main: session for case " + LogSafe(outcome.Case) + " could not be brought up: " +
                   added.error->message());
    state_.SetSession("error", std::string(kSessionNotStartedMessage), "local");
    // The manager keeps a session that failed to go live; remember it so the next join
    // closes it instead of leaving it registered for the rest of the run.
    if (!added.session.ID.empty()) id_ = added.session.ID;
    return;
  }
  id_ = added.session.ID;

  if (outcome.Capability == "control") {
    (void)mgr_.SetMode(id_, session::Mode::kControl);
  }
  logger_.Printf("main: session " + id_ + " registered for case " + LogSafe(outcome.Case) +
                 " (" + LogSafe(outcome.Company) + "); waiting for the engineer's side");
}

}  // namespace corvane::app
