#include "lan/ratelimit.hpp"

#include <algorithm>

namespace corvane::lan {

SourceRateLimiter::SourceRateLimiter(RateLimitOptions options) : opts_(options) {}

void SourceRateLimiter::refill(Entry& e, SteadyTime now) const {
  if (e.tokens >= opts_.Burst || opts_.Refill <= std::chrono::nanoseconds::zero()) {
    e.tokens = opts_.Burst;
    e.refilled = now;
    return;
  }
  if (now <= e.refilled) return;
  const auto periods = static_cast<std::uint64_t>((now - e.refilled) / opts_.Refill);
  if (periods == 0) return;
  if (periods >= opts_.Burst - e.tokens) {
    e.tokens = opts_.Burst;
    e.refilled = now;
  } else {
    e.tokens += static_cast<std::size_t>(periods);
    // The part of a period already waited for counts towards the next token.
    e.refilled += std::chrono::duration_cast<SteadyTime::duration>(opts_.Refill * periods);
  }
}

bool SourceRateLimiter::Admit(std::string_view source, SteadyTime now, std::vector<Report>& reports) {
  auto found = index_.find(source);
  if (found == index_.end()) {
    if (lru_.size() >= std::max<std::size_t>(opts_.MaxSources, 1)) {
      Entry& last = lru_.back();
      if (last.pending > 0) reports.push_back({last.source, last.pending});
      index_.erase(last.source);
      lru_.pop_back();
    }
    lru_.push_front(Entry{.source = std::string(source), .tokens = opts_.Burst, .refilled = now});
    index_.emplace(lru_.front().source, lru_.begin());
  } else if (found->second != lru_.begin()) {
    lru_.splice(lru_.begin(), lru_, found->second);
  }
  Entry& e = lru_.front();
  refill(e, now);
  bool allowed = e.tokens > 0;
  if (allowed) {
    --e.tokens;
    if (e.pending > 0) {
      reports.push_back({e.source, e.pending});
      e.pending = 0;
    }
  } else {
    if (e.pending == 0) e.pendingSince = now;
    ++e.pending;
  }
  prune(now);
  return allowed;
}

void SourceRateLimiter::prune(SteadyTime now) {
  // The least recently heard go first, and only while their bucket is full again: forgetting
  // such a source changes nothing for it.
  while (lru_.size() > 1) {
    Entry& last = lru_.back();
    refill(last, now);
    if (last.tokens < opts_.Burst || last.pending > 0) return;
    index_.erase(last.source);
    lru_.pop_back();
  }
}

void SourceRateLimiter::Due(SteadyTime now, std::vector<Report>& reports) {
  for (Entry& e : lru_) {
    if (e.pending > 0 && now - e.pendingSince >= opts_.ReportEvery) {
      reports.push_back({e.source, e.pending});
      e.pending = 0;
    }
  }
}

std::optional<SourceRateLimiter::SteadyTime> SourceRateLimiter::NextDue() const {
  std::optional<SteadyTime> next;
  for (const Entry& e : lru_) {
    if (e.pending == 0) continue;
    const auto due = e.pendingSince + std::chrono::duration_cast<SteadyTime::duration>(opts_.ReportEvery);
    if (!next || due < *next) next = due;
  }
  return next;
}

}  // namespace corvane::lan
