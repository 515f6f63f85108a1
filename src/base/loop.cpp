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

void Backlog::push(Task task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (!turnPosted_) postTurn();
}

// A turn goes to the end of the loop's queue, behind what became ready meanwhile: the window's
// handlers, and the LAN's, which only join this queue there. The next turn is posted as soon as
// there is more than this one takes, so that a handler that throws cannot stall the rest.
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
      task = std::move(queue_.front());
      queue_.pop_front();
      if (!queue_.empty() && !turnPosted_) postTurn();
    }
    Erased* e = task.release();
    e->run(e);
  }
}

void Backlog::postTurn() {
  turnPosted_ = true;
  boost::asio::post(static_cast<boost::asio::io_context&>(context()), [this] { runTurn(); });
}

}  // namespace corvane
