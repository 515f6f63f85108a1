#include "base/budget.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

namespace corvane {

boost::asio::execution_context::id ByteBudget::id;

ByteBudget& ByteBudget::Of(const LoopExecutor& loop) {
  return boost::asio::use_service<ByteBudget>(loop.context());
}

// The timer goes before the loop's other services do.
void ByteBudget::shutdown() { returnTimer_.reset(); }

void ByteBudget::set(HeldBytes* holder, std::size_t from, std::size_t to) {
  Share& share = of_[index(holder->who_)];
  if (from != 0) {
    holders_.erase({from, holder});
    share.holders.erase({from, holder});
  }
  if (to != 0) {
    holders_.insert({to, holder});
    share.holders.insert({to, holder});
  }
  total_ = total_ - from + to;
  share.total = share.total - from + to;
  highPoint_ = std::max(highPoint_, total_);
  if (highPoint_ - total_ >= limits::kReturnMemoryAfterFreeing) returnMemorySoon();
}

void ByteBudget::evictPastLimits() {
  Share& lan = of_[index(HeldBy::kLan)];
  while (lan.total > lanShare_ && !lan.holders.empty()) lan.holders.rbegin()->second->evictNow();
  while (total_ > limit_ && !holders_.empty()) holders_.rbegin()->second->evictNow();
}

// Large buffers come from the heap between smaller allocations, so the allocator keeps their
// pages once they are freed; handing them back is cheap next to the attack that grew them, and
// waiting a moment lets one round of closes pay for it once.
void ByteBudget::returnMemorySoon() {
  if (returnPending_) return;
  if (!returnTimer_) {
    returnTimer_ = std::make_unique<Timer>(static_cast<boost::asio::io_context&>(context()).get_executor());
  }
  returnPending_ = true;
  returnTimer_->expires_after(limits::kReturnMemoryDelay);
  returnTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    returnPending_ = false;
    highPoint_ = total_;
    ::malloc_trim(0);
    ++returns_;
  });
}

HeldBytes::HeldBytes(const LoopExecutor& loop, HeldBy who, std::function<void()> evict)
    : budget_(ByteBudget::Of(loop)), who_(who), evict_(std::move(evict)) {}

// A holder that holds nothing may end on any thread (the last reference to a connection can be
// dropped by the pool); only one that still holds bytes touches the loop's table.
HeldBytes::~HeldBytes() {
  if (bytes_ != 0) budget_.set(this, bytes_, 0);
}

bool HeldBytes::Hold(std::size_t bytes) {
  if (evicted_) return false;
  budget_.set(this, bytes_, bytes);
  bytes_ = bytes;
  budget_.evictPastLimits();
  return !evicted_;
}

void HeldBytes::evictNow() {
  budget_.set(this, bytes_, 0);
  bytes_ = 0;
  evicted_ = true;
  if (evict_) evict_();
}

std::size_t LanPortConnectionCapFor(std::size_t openFiles, std::size_t wanted) {
  const std::size_t set = limits::kReservedDescriptors + limits::kWindowConnections;
  const std::size_t perPort = openFiles > set ? (openFiles - set) / 2 : 0;
  return std::min(wanted, std::max(limits::kLanConnectionsPerSource, perPort));
}

std::size_t LanPortConnectionCap(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return LanPortConnectionCapFor(static_cast<std::size_t>(limit.rlim_cur), wanted);
}

}  // namespace corvane
