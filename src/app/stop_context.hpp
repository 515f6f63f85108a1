// The agent's stop context: ends on the first SIGINT, SIGTERM or SIGHUP, or on the window's quit.
//
// `SignalStop` turns the three signals into a `std::stop_token` without a thread of its own. It
// blocks them in the thread that creates it, so that every thread started afterwards inherits
// the block and no thread is ever interrupted by them; the signals are read instead from a
// signal descriptor that the agent's loop watches. Signals that come after the first one, while
// the agent is stopping, are read and dropped too. `Release` gives the signals their default
// behaviour back. `CancelContext` is a context inside another one that can also be ended by hand.
#pragma once

#include <signal.h>
#include <sys/signalfd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <stop_token>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace corvane::app {

class SignalStop {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and opens the signal descriptor. Create it
  // on the main thread before any other thread is started (the runtime's included): a thread
  // that does not block the signals would be killed by them instead.
  SignalStop();
  // Releases, if that has not happened yet.
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // Starts reading the signals on `loop`. Fails when the descriptor could not be opened; the
  // signals then stay blocked and only the window's quit can stop the agent.
  Result<void> Watch(LoopExecutor loop);

  // Ends at the first SIGINT, SIGTERM or SIGHUP after Watch. Any thread may read it.
  std::stop_token token() const { return source_.get_token(); }

  // Stops watching, drops signals still pending and restores the signal mask the creating
  // thread had before. Afterwards the three signals act as they did before construction. Call
  // it on the thread that created this object, once the loop no longer runs. Idempotent.
  void Release();

 private:
  void readNext();

  std::stop_source source_;
  sigset_t set_;
  sigset_t previous_mask_;
  int fd_ = -1;  // until Watch hands it to watch_
  std::unique_ptr<boost::asio::posix::stream_descriptor> watch_;
  signalfd_siginfo info_{};
  bool released_ = false;
};

// A context that ends when its parent ends or when `Cancel` is called, whichever is first.
// `Cancel` is safe from any thread, any number of times. Not copyable: hand out `Cancel` through
// a reference or a callback that outlives no use of it.
class CancelContext {
 public:
  explicit CancelContext(std::stop_token parent);
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void Cancel() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> link_;  // after source_: it refers to it
};

// Blocks the calling thread until `token` ends.
void WaitForStop(std::stop_token token);

// Blocks until `token` ends or `deadline` passes; true when the token has ended.
bool WaitForStopUntil(std::stop_token token, std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::app
