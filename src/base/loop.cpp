#include "base/loop.hpp"

#include <boost/asio/post.hpp>

#include "base/limits.hpp"

namespace corvane {

boost::asio::execution_context::id Backlog::id;

Backlog::Backlog(boost::asio::execution_context& loop)
    : boost::asio::execution_context::service(loop), perTurn_(limits::kLanHandlersPerTurn) {}

Backlog& Backlog::Of(const LoopExecutor& loop) { return boost::asio::use_service<Backlog>(loop.context()); }

// The handlers hold what they will run on; they go before the loop's other services do.
void Backlog::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
}

// A handler whose turn could not be posted (no memory for it) stays queued: the caller hears of
// the failure, and the next push posts the turn that runs it.
void Backlog::push(Task task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (!turnPosted_) postTurn();
}

// A turn goes to the end of the loop's queue, behind what became ready meanwhile: the window's
// handlers, and the LAN's, which only join this queue there. The next turn is posted as soon as
// there is more than this one takes, so that a handler that throws cannot stall the rest; and
// before the handler leaves the queue, so that a failure to post it loses nothing.
void Backlog::runTurn() {
  {
    std::lock_guard lock(mu_);
    turnPosted_ = false;
  }
  for (std::size_t i = 0; i < perTurn_; ++i) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      if (queue_.size() > 1 && !turnPosted_) postTurn();
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    Erased* e = task.release();
    e->run(e);
  }
}

// Marked only once the turn is really queued: a turn that failed to post must not stop every
// later push from posting one.
void Backlog::postTurn() {
  boost::asio::post(static_cast<boost::asio::io_context&>(context()), [this] { runTurn(); });
  turnPosted_ = true;
}

}  // namespace corvane
