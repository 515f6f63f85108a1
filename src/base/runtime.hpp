// The agent's one event loop and its small pool for blocking work.
//
// Start-up owns one `Runtime`. Everything that waits on the network (the window, the LAN node,
// the host service, timers) runs as handlers on the loop, one thread for all of them, so that
// a connection costs a socket and a few kilobytes, never a thread. What blocks (a portal call, a
// write that flushes to disk) is posted to the pool and hands its result back to the loop.
//
// Stopping: `RequestStop` marks the runtime as stopping, which blocking work must watch through
// `StopToken` (a portal call aborts on it within a fraction of a second); `Join` then waits for
// the pool and ends the loop thread. No thread of the runtime outlives `Join` or the destructor.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/error.hpp"

namespace corvane {

// The loop's executor: what every listener and connection of the agent is built on.
using LoopExecutor = boost::asio::io_context::executor_type;
// The pool's executor, for work that blocks.
using PoolExecutor = boost::asio::thread_pool::executor_type;

class Runtime {
 public:
  // `poolThreads` threads for blocking work. Nothing runs until `Start`.
  explicit Runtime(std::size_t poolThreads = 2);
  // Joins, if that has not happened yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the loop's thread. Fails with "runtime: no thread for the loop: ..." when the
  // system has none to give. Call once.
  Result<void> Start();

  LoopExecutor Loop() { return loop_.get_executor(); }
  PoolExecutor Pool() { return pool_.get_executor(); }

  // Seen by blocking work: ends when the agent starts stopping.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Thread-safe and idempotent.
  void RequestStop() { stop_.request_stop(); }

  // Requests the stop, waits for the pool's work (the loop still runs what it hands back), then
  // stops the loop and joins its thread. Handlers still queued on the loop are dropped unrun.
  // Idempotent; not to be called from the loop or the pool.
  void Join();

 private:
  boost::asio::io_context loop_{1};
  std::optional<boost::asio::executor_work_guard<LoopExecutor>> work_;
  boost::asio::thread_pool pool_;
  std::stop_source stop_;
  std::thread thread_;
  bool joined_ = false;
};

// The pause after a failed accept (too many open files, say): short at first, doubling up to
// a second, back to the start after an accept that works. Without it a listener that cannot
// accept spins on the loop and starves every other connection.
class AcceptBackoff {
 public:
  std::chrono::milliseconds Next() {
    const auto d = delay_;
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
    return d;
  }
  void Reset() { delay_ = std::chrono::milliseconds(5); }

 private:
  std::chrono::milliseconds delay_{5};
};

}  // namespace corvane
