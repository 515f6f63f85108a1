// How many lines each source address may put in the log: a token bucket per source (a burst,
// then one line per refill period), with what is left out counted per source so that the log
// can say how much it did not write. Pure and free of Asio: time comes in as an argument, on
// the monotonic clock. Its owner serialises the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"

namespace corvane::lan {

struct RateLimitOptions {
  // Lines a quiet source may write at once.
  std::size_t Burst = 20;
  // One more line per this period, up to Burst.
  std::chrono::nanoseconds Refill = std::chrono::seconds(1);
  // A count left out is reported no later than this after its first line was left out, even when
  // the source never writes again.
  std::chrono::nanoseconds ReportEvery = std::chrono::seconds(60);
  // Sources remembered at once. Past it the least recently heard one is forgotten (its count
  // reported at once), which only ever gives that source a fresh burst.
  std::size_t MaxSources = 4096;
};

class SourceRateLimiter {
 public:
  // How many lines of `source` were left out since its last report.
  struct Report {
    std::string source;
    std::uint64_t count = 0;
    friend bool operator==(const Report&, const Report&) = default;
  };
  using SteadyTime = Clock::SteadyTime;

  explicit SourceRateLimiter(RateLimitOptions options = {});

  // Whether a line from `source` may be written at `now`. Counts that must be written before
  // that line are appended to `reports`: the source's own left-out count when it is let through
  // again, and that of a source forgotten to make room. Sources whose bucket is full and who
  // have nothing pending are forgotten as they age.
  bool Admit(std::string_view source, SteadyTime now, std::vector<Report>& reports);

  // Appends, and clears, every count whose first left-out line was ReportEvery ago or longer.
  void Due(SteadyTime now, std::vector<Report>& reports);

  // When the next count falls due; nothing while no count is pending.
  std::optional<SteadyTime> NextDue() const;

  // How many sources are remembered.
  std::size_t Sources() const { return lru_.size(); }

 private:
  struct Entry {
    std::string source;
    std::size_t tokens;
    SteadyTime refilled;  // the time the last whole token was added up to
    std::uint64_t pending = 0;
    SteadyTime pendingSince{};
  };
  void refill(Entry& e, SteadyTime now) const;
  void prune(SteadyTime now);

  const RateLimitOptions opts_;
  // Most recently heard first.
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys point into lru_
};

}  // namespace corvane::lan
