/*
 * Spends a nonce at most once while it is remembered, keeping both containers in step under one
 * lock.
 */
#include "lan/ledger.hpp"

namespace corvane::lan {
namespace {

constexpr std::int64_t kNanosPerMinute = 60LL * 1000 * 1000 * 1000;

}  // namespace

bool nonceLedger::admit(std::string_view nonce, Time expiry) {
  if (nonce.empty()) return false;
  std::lock_guard lock(mu_);
  const Time now = clock();
  while (!byTime_.empty() && byTime_.begin()->first < now) {
    // The nonce is read from the set's entry, so that entry goes second.
    seen_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  if (seen_.contains(nonce)) return false;
  Time until = AddNanos(expiry, 5 * kNanosPerMinute);
  // Expired six minutes ago, a token gives a time one minute past, so this applies.
  if (!(until > now)) until = AddNanos(now, 30 * kNanosPerMinute);
  seen_.emplace(std::string(nonce), until);
  byTime_.emplace(until, std::string(nonce));
  return true;
}

std::size_t nonceLedger::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace corvane::lan
