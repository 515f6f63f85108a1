#include "base/runtime.hpp"

#include <unistd.h>

#include <exception>
#include <string>
#include <system_error>

#include "base/fs.hpp"

namespace corvane {

Runtime::Runtime(std::size_t poolThreads)
    : Loops(poolThreads == 0 ? 1 : poolThreads), poolThreads_(poolThreads == 0 ? 1 : poolThreads) {}

Runtime::~Runtime() {
  Join();
}

Result<void> Runtime::Start() {
  loopWork_.emplace(boost::asio::make_work_guard(loop_));
  poolWork_.emplace(boost::asio::make_work_guard(pool_));
  diskWork_.emplace(boost::asio::make_work_guard(disk_));
  try {
    loopThread_ = std::thread([this] { runGuarded(loop_, "loop"); });
  } catch (const std::system_error& e) {
    stopThreads();
    return Fail("runtime: no thread for the loop: " + std::string(e.what()));
  }
  try {
    for (std::size_t i = 0; i < poolThreads_; ++i) {
      poolThreadsRunning_.emplace_back([this] { runGuarded(pool_, "pool"); });
    }
  } catch (const std::system_error& e) {
    stopThreads();
    return Fail("runtime: no thread for the pool: " + std::string(e.what()));
  }
  try {
    diskThread_ = std::thread([this] { runGuarded(disk_, "disk"); });
  } catch (const std::system_error& e) {
    stopThreads();
    return Fail("runtime: no thread for the disk: " + std::string(e.what()));
  }
  return {};
}

void Runtime::runGuarded(boost::asio::io_context& ctx, std::string_view name) {
  // After a handler threw, run() may simply be called again: the context is not stopped by it,
  // and the handlers still queued run as if nothing had happened.
  for (;;) {
    std::string what;
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "a value that is not an exception";
    }
    const std::string line = "runtime: a handler on the " + std::string(name) + " threw (" + what +
                             "); it was dropped and the " + std::string(name) + " goes on";
    try {
      if (fault_) {
        fault_(line);
      } else {
        (void)fs::WriteAll(STDERR_FILENO, line + "\n");
      }
    } catch (...) {
      // Nowhere left to report it; the thread still goes on.
    }
  }
}

void Runtime::stopThreads() {
  pool_.stop();
  disk_.stop();
  joinThreads();
}

void Runtime::Join() {
  if (joined_) return;
  joined_ = true;
  RequestStop();
  joinThreads();
}

// The pool and the disk first, while the loop still runs: their last jobs hand their results to
// the loop. Without its work guard each one's threads end once its queue is empty.
void Runtime::joinThreads() {
  poolWork_.reset();
  diskWork_.reset();
  for (auto& t : poolThreadsRunning_) t.join();
  poolThreadsRunning_.clear();
  if (diskThread_.joinable()) diskThread_.join();
  loopWork_.reset();
  loop_.stop();
  if (loopThread_.joinable()) loopThread_.join();
}

}  // namespace corvane
