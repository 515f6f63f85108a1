#include "base/runtime.hpp"

#include <system_error>

namespace corvane {

Runtime::Runtime(std::size_t poolThreads) : pool_(poolThreads) {}

Runtime::~Runtime() {
  Join();
}

Result<void> Runtime::Start() {
  work_.emplace(boost::asio::make_work_guard(loop_));
  try {
    thread_ = std::thread([this] { loop_.run(); });
  } catch (const std::system_error& e) {
    work_.reset();
    return Fail("runtime: no thread for the loop: " + std::string(e.what()));
  }
  return {};
}

void Runtime::Join() {
  if (joined_) return;
  joined_ = true;
  RequestStop();
  // The pool first, while the loop still runs: its last jobs hand their results to the loop.
  pool_.join();
  work_.reset();
  loop_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane
