#include "base/budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

namespace corvane {

boost::asio::execution_context::id ByteBudget::id;

ByteBudget& ByteBudget::Of(const LoopExecutor& loop) {
  return boost::asio::use_service<ByteBudget>(loop.context());
}

void ByteBudget::set(HeldBytes* holder, std::size_t from, std::size_t to) {
  if (from != 0) holders_.erase({from, holder});
  if (to != 0) holders_.insert({to, holder});
  total_ = total_ - from + to;
}

HeldBytes::HeldBytes(const LoopExecutor& loop, std::function<void()> evict)
    : budget_(ByteBudget::Of(loop)), evict_(std::move(evict)) {}

// A holder that holds nothing may end on any thread (the last reference to a connection can be
// dropped by the pool); only one that still holds bytes touches the loop's table.
HeldBytes::~HeldBytes() {
  if (bytes_ != 0) budget_.set(this, bytes_, 0);
}

bool HeldBytes::Hold(std::size_t bytes) {
  if (evicted_) return false;
  budget_.set(this, bytes_, bytes);
  bytes_ = bytes;
  while (budget_.total_ > budget_.limit_ && !budget_.holders_.empty()) {
    budget_.holders_.rbegin()->second->evictNow();
  }
  return !evicted_;
}

void HeldBytes::evictNow() {
  budget_.set(this, bytes_, 0);
  bytes_ = 0;
  evicted_ = true;
  if (evict_) evict_();
}

namespace {
// Descriptors kept for everything that is not a peer's connection: the listeners, the log, the
// signal and process descriptors, a portal call's sockets and resolver, a file being written.
constexpr std::size_t kReserved = 64;
}  // namespace

std::size_t LanPortConnectionCapFor(std::size_t openFiles, std::size_t wanted) {
  const std::size_t set = kReserved + kWindowConnections;
  const std::size_t perPort = openFiles > set ? (openFiles - set) / 2 : 0;
  return std::min(wanted, std::max<std::size_t>(16, perPort));
}

std::size_t LanPortConnectionCap(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return LanPortConnectionCapFor(static_cast<std::size_t>(limit.rlim_cur), wanted);
}

}  // namespace corvane
