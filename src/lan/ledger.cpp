#include "lan/ledger.hpp"

#include <chrono>

namespace corvane::lan {
namespace {

constexpr std::int64_t kNanosPerMinute = 60LL * 1000 * 1000 * 1000;

}  // namespace

bool nonceLedger::admit(std::string_view nonce, Time expiry) {
  if (nonce.empty()) return false;
  std::lock_guard lock(mu_);
  const Time now = clock();
  std::erase_if(seen_, [now](const auto& entry) { return entry.second < now; });
  if (seen_.contains(nonce)) return false;
  Time until = AddNanos(expiry, 5 * kNanosPerMinute);
  if (!(until > now)) until = AddNanos(now, 30 * kNanosPerMinute);
  seen_.emplace(std::string(nonce), until);
  return true;
}

std::size_t nonceLedger::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace corvane::lan
