// The agent's one event loop and its small pool for blocking work.
//
// Start-up owns one `Runtime`. Everything that waits on the network (the window, the LAN node,
// the host service, timers) runs as handlers on the loop, one thread for all of them, so that
// a connection costs a socket and a few kilobytes, never a thread. What blocks (a portal call, a
// write that flushes to disk) is posted to the pool and hands its result back to the loop. The
// customer's own files are written by one worker of their own (`Disk`), so that saving a choice
// never waits behind two portal calls that hang on the pool.
//
// No thread exists before `Start`: start-up binds its listeners and confines the process while
// it still has one thread, and only then starts the loop and the pool. Work posted before
// `Start` waits for it.
//
// A handler that throws, on the loop or on the pool, is a bug somewhere, never a reason to end
// the process for everyone: the thread catches it, reports one line through the fault hook and
// runs on. Connections catch in their own handlers first and close themselves; this is the last
// barrier.
//
// Stopping: `RequestStop` marks the runtime as stopping, which blocking work must watch through
// `StopToken` (a portal call aborts on it within a fraction of a second); `Join` then waits for
// the pool and ends the loop thread. No thread of the runtime outlives `Join` or the destructor.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/loop.hpp"

namespace corvane {

class Runtime : public Loops {
 public:
  // Receives one line, "runtime: ...", for each handler that threw; called on the thread that
  // ran the handler, so it must be thread-safe (the process logger is).
  using FaultHook = std::function<void(std::string_view line)>;

  // `poolThreads` threads for blocking work. Starts no thread; nothing runs until `Start`.
  explicit Runtime(std::size_t poolThreads = 2);
  // Joins, if that has not happened yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where the lines about thrown handlers go; without a hook they go to standard error. Set it
  // before `Start`.
  void OnFault(FaultHook hook) { fault_ = std::move(hook); }

  // Starts the loop's thread, the pool's threads and the disk's worker. Fails with "runtime: no
  // thread for the loop: ...", "runtime: no thread for the pool: ..." or "runtime: no thread for
  // the disk: ..." when the system has none to give; the threads already started are then
  // stopped again and nothing runs. Call once.
  Result<void> Start();


  // Seen by blocking work: ends when the agent starts stopping.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Thread-safe and idempotent.
  void RequestStop() { stop_.request_stop(); }

  // Requests the stop, waits for the pool's and the disk's work (the loop still runs what they
  // hand back), then
  // stops the loop and joins its thread. Handlers still queued on the loop are dropped unrun, and
  // so is pool work when the runtime never started. Idempotent; not to be called from the loop or
  // the pool.
  void Join();

 private:
  // Runs `ctx` until it stops or runs out of work, surviving what its handlers throw.
  void runGuarded(boost::asio::io_context& ctx, std::string_view name);
  void stopThreads();
  void joinThreads();

  const std::size_t poolThreads_;
  FaultHook fault_;  // set before Start, read by the runtime's threads only
  std::optional<boost::asio::executor_work_guard<LoopExecutor>> loopWork_;
  std::optional<boost::asio::executor_work_guard<PoolExecutor>> poolWork_;
  std::optional<boost::asio::executor_work_guard<DiskExecutor>> diskWork_;
  std::stop_source stop_;
  std::thread loopThread_;
  std::vector<std::thread> poolThreadsRunning_;
  std::thread diskThread_;
  bool joined_ = false;
};

}  // namespace corvane
