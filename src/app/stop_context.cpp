#include "app/stop_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <mutex>

namespace corvane::app {

SignalStop::SignalStop() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // A closed terminal sends SIGHUP: an agent started from one stops as it would on SIGTERM, with
  // its shutdown line, instead of dying halfway.
  sigaddset(&set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_mask_);
  fd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalStop::~SignalStop() { Release(); }

Result<void> SignalStop::Watch(LoopExecutor loop) {
  if (fd_ < 0) return Fail(Error::FromErrno("main: signal descriptor: ", EBADF));
  watch_ = std::make_unique<boost::asio::posix::stream_descriptor>(loop, fd_);
  fd_ = -1;
  readNext();
  return {};
}

void SignalStop::readNext() {
  // Reading every signal, also those after the first, is what keeps a second Ctrl-C during
  // shutdown from killing the agent halfway through its clean-up.
  watch_->async_read_some(boost::asio::buffer(&info_, sizeof info_),
                          [this](boost::system::error_code ec, std::size_t) {
                            if (ec) return;  // closed by Release
                            source_.request_stop();
                            readNext();
                          });
}

void SignalStop::Release() {
  if (released_) return;
  released_ = true;
  watch_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
