#include "app/stop_context.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace corvane::app {

SignalStop::SignalStop() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_mask_);
  watcher_ = std::thread([this] { watch(); });
}

SignalStop::~SignalStop() { Release(); }

void SignalStop::watch() {
  // Taking every signal, also those after the first, is what keeps a second Ctrl-C during
  // shutdown from killing the agent halfway through its clean-up.
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (releasing_.load()) return;
    source_.request_stop();
  }
}

void SignalStop::Release() {
  if (!watcher_.joinable()) return;
  releasing_.store(true);
  // Wakes the watcher: a signal aimed at its thread stays pending there until it takes it.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
  // Signals that arrived while the agent was stopping must not strike once the block is lifted.
  const timespec zero{0, 0};
  for (int i = 0; i < 8 && sigtimedwait(&set_, nullptr, &zero) > 0; ++i) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

CancelContext::CancelContext(std::stop_token parent)
    : source_(), link_(std::move(parent), Forward{&source_}) {}

void WaitForStop(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, token, [] { return false; });
}

bool WaitForStopUntil(std::stop_token token, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_until(lock, token, deadline, [] { return false; });
  return token.stop_requested();
}

}  // namespace corvane::app
