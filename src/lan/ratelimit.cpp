#include "lan/ratelimit.hpp"

#include <algorithm>

namespace corvane::lan {
namespace {

// Zero stands for no limit, which Refill takes as always full. The division truncates, so 3 per
// second gives 333,333,333 ns.
std::chrono::nanoseconds periodOf(std::size_t perSecond) {
  if (perSecond == 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(std::chrono::seconds(1)) / static_cast<std::int64_t>(perSecond);
}

}  // namespace

SourceRateLimiter::SourceRateLimiter(RateLimitOptions options)
    : opts_(options),
      bytePeriod_(periodOf(opts_.BytesPerSecond)),
      allBytePeriod_(periodOf(opts_.AllBytesPerSecond)),
      // Full: the first refill only starts its clock.
      all_{.tokens = opts_.AllBurstBytes} {}

void SourceRateLimiter::Bucket::Refill(std::uint64_t cap, std::chrono::nanoseconds period, SteadyTime now) {
  // A full bucket moves its clock along, so time spent full earns nothing later.
  if (tokens >= cap || period <= std::chrono::nanoseconds::zero()) {
    tokens = cap;
    at = now;
    return;
  }
  // An earlier time would make the difference negative, and the unsigned cast below would turn it
  // into a huge refill.
  if (now <= at) return;
  const auto periods = static_cast<std::uint64_t>((now - at) / period);
  if (periods == 0) return;
  // Comparing with the gap, which is above zero here, avoids overflow in the addition. With a 1 s
  // period, an empty bucket touched after 2.5 s gains 2 tokens and its clock advances 2 s, so the
  // third comes at 3 s.
  if (periods >= cap - tokens) {
    tokens = cap;
    at = now;
  } else {
    tokens += periods;
    // The part of a period already waited for counts towards the next token.
    at += std::chrono::duration_cast<SteadyTime::duration>(period * periods);
  }
}

void SourceRateLimiter::refill(Entry& e, SteadyTime now) const {
  e.lines.Refill(opts_.Burst, opts_.Refill, now);
  e.bytes.Refill(opts_.BurstBytes, bytePeriod_, now);
}

bool SourceRateLimiter::chargeReport(SteadyTime now, std::uint64_t floor) {
  all_.Refill(opts_.AllBurstBytes, allBytePeriod_, now);
  if (all_.tokens < floor + opts_.ReportBytes) return false;
  all_.tokens -= opts_.ReportBytes;
  return true;
}

void SourceRateLimiter::forget(Entry& e, SteadyTime now, std::vector<Report>& reports) {
  for (std::size_t t = 0; t < kTallies; ++t) {
    Pending& p = e.pending[t];
    if (p.count == 0) continue;
    if (chargeReport(now, opts_.QuietReserveBytes)) {
      reports.push_back({e.source, p.count, 0, static_cast<Tally>(t)});
      continue;
    }
    // No room for its own line: one line will tell for all the sources forgotten meanwhile.
    if (other_[t].count == 0) other_[t].since = p.since;
    other_[t].count += p.count;
    ++otherSources_[t];
  }
}

SourceRateLimiter::Entry& SourceRateLimiter::touch(std::string_view source, SteadyTime now,
                                                   std::vector<Report>& reports) {
  auto found = index_.find(source);
  if (found == index_.end()) {
    if (lru_.size() >= std::max<std::size_t>(opts_.MaxSources, 1)) {
      Entry& last = lru_.back();
      forget(last, now, reports);
      index_.erase(last.source);
      lru_.pop_back();
    }
    lru_.push_front(Entry{.source = std::string(source),
                          .lines = {.tokens = opts_.Burst, .at = now},
                          .bytes = {.tokens = opts_.BurstBytes, .at = now}});
    index_.emplace(lru_.front().source, lru_.begin());
  } else if (found->second != lru_.begin()) {
    lru_.splice(lru_.begin(), lru_, found->second);
  }
  Entry& e = lru_.front();
  refill(e, now);
  return e;
}

bool SourceRateLimiter::Admit(std::string_view source, std::size_t bytes, SteadyTime now,
                              std::vector<Report>& reports) {
  Entry& e = touch(source, now, reports);
  Pending& leftOut = e.pending[static_cast<std::size_t>(Tally::kLeftOut)];
  all_.Refill(opts_.AllBurstBytes, allBytePeriod_, now);
  const bool quiet = e.lines.tokens >= opts_.Burst;
  bool allowed = false;
  if (e.lines.tokens > 0) {
    --e.lines.tokens;
    // The count that stands before the line is paid with it.
    const std::uint64_t cost = bytes + (leftOut.count > 0 ? opts_.ReportBytes : 0);
    const std::uint64_t floor = quiet ? 0 : opts_.QuietReserveBytes;
    if (e.bytes.tokens >= cost && all_.tokens >= cost + floor) {
      e.bytes.tokens -= cost;
      all_.tokens -= cost;
      allowed = true;
      if (leftOut.count > 0) {
        reports.push_back({e.source, leftOut.count});
        leftOut.count = 0;
      }
    }
  }
  if (!allowed) leftOut.Add(now);
  prune(now);
  return allowed;
}

void SourceRateLimiter::Count(std::string_view source, SteadyTime now, std::vector<Report>& reports) {
  touch(source, now, reports).pending[static_cast<std::size_t>(Tally::kDropped)].Add(now);
  prune(now);
}

void SourceRateLimiter::prune(SteadyTime now) {
  // The least recently heard go first, and only while their buckets are full again: forgetting
  // such a source changes nothing for it.
  while (lru_.size() > 1) {
    Entry& last = lru_.back();
    refill(last, now);
    if (last.lines.tokens < opts_.Burst || last.bytes.tokens < opts_.BurstBytes || !last.idle()) return;
    index_.erase(last.source);
    lru_.pop_back();
  }
}

void SourceRateLimiter::Due(SteadyTime now, std::vector<Report>& reports) {
  retryAt_.reset();
  const auto due = [&](SteadyTime since) { return now - since >= opts_.ReportEvery; };
  bool waiting = false;
  for (Entry& e : lru_) {
    for (std::size_t t = 0; t < kTallies && !waiting; ++t) {
      Pending& p = e.pending[t];
      if (p.count == 0 || !due(p.since)) continue;
      if (!chargeReport(now, opts_.QuietReserveBytes)) {
        waiting = true;
        break;
      }
      reports.push_back({e.source, p.count, 0, static_cast<Tally>(t)});
      p.count = 0;
    }
    if (waiting) break;
  }
  for (std::size_t t = 0; t < kTallies && !waiting; ++t) {
    if (other_[t].count == 0 || !due(other_[t].since)) continue;
    if (chargeReport(now, opts_.QuietReserveBytes)) {
      reports.push_back({"", other_[t].count, otherSources_[t], static_cast<Tally>(t)});
      other_[t].count = 0;
      otherSources_[t] = 0;
    } else {
      waiting = true;
    }
  }
  if (waiting) {
    // When the bucket will hold one count line above the reserve again.
    const std::uint64_t need = opts_.QuietReserveBytes + opts_.ReportBytes;
    const std::uint64_t missing = need > all_.tokens ? need - all_.tokens : 1;
    retryAt_ = all_.at + std::chrono::duration_cast<SteadyTime::duration>(allBytePeriod_ * missing);
    const auto step = allBytePeriod_ > std::chrono::nanoseconds::zero() ? allBytePeriod_ : opts_.ReportEvery;
    if (*retryAt_ <= now) retryAt_ = now + std::chrono::duration_cast<SteadyTime::duration>(step);
  }
}

std::optional<SourceRateLimiter::SteadyTime> SourceRateLimiter::NextDue() const {
  const auto every = std::chrono::duration_cast<SteadyTime::duration>(opts_.ReportEvery);
  std::optional<SteadyTime> next;
  const auto consider = [&](const Pending& p) {
    if (p.count > 0 && (!next || p.since + every < *next)) next = p.since + every;
  };
  for (const Entry& e : lru_) {
    for (const Pending& p : e.pending) consider(p);
  }
  for (const Pending& p : other_) consider(p);
  if (next && retryAt_ && *next < *retryAt_) next = retryAt_;
  return next;
}

}  // namespace corvane::lan
