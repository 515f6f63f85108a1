// The host service's replay ledger and the shape of its audit events (Part 5.3). Pure apart
// from the clock it is given; free of Asio.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/time.hpp"

namespace corvane::lan {

// An audit field's value: a text, or a boolean ("unattended").
using AuditValue = std::variant<std::string, bool>;
// An audit event's fields, in ascending key order.
using AuditFields = std::map<std::string, AuditValue>;

// The fields as the log writes them: "map[" then "key:value" pairs in ascending key order,
// separated by single spaces, then "]"; a boolean as true or false.
std::string FormatAuditFields(const AuditFields& fields);

// Remembers every admitted nonce until some time, so that a token is used once. Lives in
// memory only. Thread-safe: `admit` holds the lock for the whole call.
class nonceLedger {
 public:
  // Empty, on `clock` (the system's clocks by default).
  explicit nonceLedger(const Clock& clock = SystemClock()) : clock_(&clock) {}

  // The ledger's current time: the clock's wall time, in UTC.
  Time clock() const { return clock_->Wall(); }

  // Whether `nonce` may be used, for a token expiring at `expiry`. An empty nonce is refused
  // without touching the ledger. Otherwise, under the lock: entries remembered until strictly
  // before now are dropped; a nonce still present is refused; else it is remembered until
  // expiry + 5 minutes when that is later than now, or else now + 30 minutes, and accepted.
  bool admit(std::string_view nonce, Time expiry);

  // How many nonces are remembered (for tests).
  std::size_t size() const;

 private:
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Time, std::less<>> seen_;
};

// A new, empty ledger on `clock`.
inline nonceLedger newNonceLedger(const Clock& clock = SystemClock()) { return nonceLedger(clock); }

}  // namespace corvane::lan
