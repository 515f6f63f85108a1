// The host service's replay ledger: every admitted token nonce, remembered for as long as its
// token could still be presented. Lives in memory only, starts empty with every run. Pure
// apart from the clock it is given; free of Asio.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <string_view>

#include "base/clock.hpp"
#include "base/time.hpp"

namespace corvane::lan {

// Thread-safe: `admit` holds the lock for the whole call, so of several handshakes presenting
// one nonce at once exactly one gets it.
class nonceLedger {
 public:
  // Empty, on `clock` (the system's clocks by default), which must outlive the ledger.
  explicit nonceLedger(const Clock& clock = SystemClock()) : clock_(&clock) {}
  nonceLedger(const nonceLedger&) = delete;
  nonceLedger& operator=(const nonceLedger&) = delete;

  // The ledger's current time: the clock's wall time, in UTC.
  Time clock() const { return clock_->Wall(); }

  // Whether `nonce` may be used, for a token expiring at `expiry`. An empty nonce is refused
  // without touching the ledger. Otherwise: entries remembered until strictly before now are
  // dropped first (so a lapsed entry never refuses anything); a nonce still present is
  // refused; else it is remembered until expiry + 5 minutes when that is later than now, or
  // else until now + 30 minutes, and accepted.
  bool admit(std::string_view nonce, Time expiry);

  // How many nonces are remembered.
  std::size_t size() const;

 private:
  const Clock* const clock_;
  mutable std::mutex mu_;
  // Each nonce with the time until which it is remembered, and the same entries by that time,
  // so that pruning looks only at the entries that lapse.
  std::map<std::string, Time, std::less<>> seen_;  // guarded by mu_
  std::set<std::pair<Time, std::string>> byTime_;  // guarded by mu_
};

// A new, empty ledger on `clock`.
inline nonceLedger newNonceLedger(const Clock& clock = SystemClock()) { return nonceLedger(clock); }

}  // namespace corvane::lan
