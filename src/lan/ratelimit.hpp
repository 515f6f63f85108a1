// How much each source address, and all of them together, may put in the log: per source a
// token bucket of lines and one of bytes, and one bucket of bytes that every source draws on,
// with what is left out counted per source so that the log can say how much it did not write.
// Pure and free of Asio: time comes in as an argument, on the monotonic clock. Its owner
// serialises the calls.
//
// The bucket of all sources is what bounds the log: every line let through, and every count
// line, is charged to it, so one limiter adds at most AllBurstBytes + AllBytesPerSecond x the
// time to the log, whatever the number of sources. Its last QuietReserveBytes are kept for quiet
// sources (those whose line bucket is full: they wrote nothing for Burst x Refill), so that a
// neighbour who writes now and then is still logged while others flood (while the flooders fit
// in MaxSources: past it each one comes back forgotten, as a quiet source). A count that finds no
// room waits (and grows) until there is room; the count of a source forgotten to make room for
// another joins one count of "other sources".
//
// Beside the lines left out, a source has a second count: what it sent that was dropped before
// it became a line at all (`Count`, a connection closed before its line was whole). It is told
// the same way, by `Due`, a ReportEvery after its first, and paid from the same bucket.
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

#include "base/limits.hpp"
#include "base/clock.hpp"

namespace corvane::lan {

struct RateLimitOptions {
  // Per source: lines a quiet source may write at once, and one more line per Refill.
  std::size_t Burst = limits::kLogLinesBurstPerSource;
  std::chrono::nanoseconds Refill = limits::kLogLineRefillPerSource;
  // Per source: bytes a quiet source may write at once, and how many come back each second
  // (0: the bucket is always full again, so only a line longer than BurstBytes is refused).
  std::size_t BurstBytes = limits::kLogBytesBurstPerSource;
  std::size_t BytesPerSecond = limits::kLogBytesPerSecondPerSource;
  // All sources together: bytes at once, and how many come back each second (0: always full).
  std::size_t AllBurstBytes = limits::kLogBytesBurstAllSources;
  std::size_t AllBytesPerSecond = limits::kLogBytesPerSecondAllSources;
  // The part of AllBurstBytes that only quiet sources and nothing else may spend.
  std::size_t QuietReserveBytes = limits::kLogBytesKeptForQuietSources;
  // What one count line is charged: at least the longest one, with its date.
  std::size_t ReportBytes = 160;
  // A count left out is reported no later than this after its first line was left out, even when
  // the source never writes again (later when the log has no room for it then).
  std::chrono::nanoseconds ReportEvery = std::chrono::seconds(60);
  // Sources remembered at once. Past it the least recently heard one is forgotten (its count
  // reported at once, or added to the count of other sources), which only ever gives that
  // source fresh buckets.
  std::size_t MaxSources = limits::kLogSourcesRemembered;
};

class SourceRateLimiter {
 public:
  // How many lines of `source` were left out since its last report. The count of forgotten
  // sources has an empty `source` and says how many they were in `sources`.
  // What a count counts: lines left out, or what was dropped before it was a line.
  enum class Tally { kLeftOut, kDropped };
  struct Report {
    std::string source;
    std::uint64_t count = 0;
    std::uint64_t sources = 0;
    Tally tally = Tally::kLeftOut;
    friend bool operator==(const Report&, const Report&) = default;
  };
  using SteadyTime = Clock::SteadyTime;

  explicit SourceRateLimiter(RateLimitOptions options = {});

  // Whether a line of `bytes` (as written, with its date and line end) from `source` may be
  // written at `now`. Counts that must be written before that line are appended to `reports`:
  // the source's own left-out count when it is let through again, and that of a source
  // forgotten to make room. Every line offered takes one of its source's line tokens while it
  // has any, let through or not, so that a source flooding into a full log is not quiet.
  // Sources whose buckets are full and who have nothing pending are forgotten as they age.
  bool Admit(std::string_view source, std::size_t bytes, SteadyTime now, std::vector<Report>& reports);

  // Counts one thing `source` sent that was dropped before it was a line; it is told by `Due`
  // (the count of a source forgotten to make room may be appended to `reports` at once).
  void Count(std::string_view source, SteadyTime now, std::vector<Report>& reports);

  // Appends, and clears, every count whose first left-out line was ReportEvery ago or longer,
  // as far as the bucket of all sources has room for them; the rest wait.
  void Due(SteadyTime now, std::vector<Report>& reports);

  // When the next count falls due, or when the log will have room for one that waits; nothing
  // while no count is pending.
  std::optional<SteadyTime> NextDue() const;

  // How many sources are remembered.
  std::size_t Sources() const { return lru_.size(); }

 private:
  // One token per `period` since `at`, up to the cap it is refilled with.
  struct Bucket {
    std::uint64_t tokens = 0;
    SteadyTime at{};
    void Refill(std::uint64_t cap, std::chrono::nanoseconds period, SteadyTime now);
  };
  // A count not yet told, and when its first was counted.
  struct Pending {
    std::uint64_t count = 0;
    SteadyTime since{};
    void Add(SteadyTime now) {
      if (count == 0) since = now;
      ++count;
    }
  };
  static constexpr std::size_t kTallies = 2;
  struct Entry {
    std::string source;
    Bucket lines;
    Bucket bytes;
    Pending pending[kTallies];  // by Tally
    bool idle() const { return pending[0].count == 0 && pending[1].count == 0; }
  };
  // The entry of `source`, made (forgetting the least recently heard when full) or moved to the
  // front, refilled to `now`.
  Entry& touch(std::string_view source, SteadyTime now, std::vector<Report>& reports);
  void refill(Entry& e, SteadyTime now) const;
  void prune(SteadyTime now);
  // Spends ReportBytes of the bucket of all sources when it holds them above `floor`.
  bool chargeReport(SteadyTime now, std::uint64_t floor);
  void forget(Entry& e, SteadyTime now, std::vector<Report>& reports);

  const RateLimitOptions opts_;
  const std::chrono::nanoseconds bytePeriod_;     // per source
  const std::chrono::nanoseconds allBytePeriod_;  // all sources
  Bucket all_;
  // The counts of forgotten sources, by Tally.
  Pending other_[kTallies];
  std::uint64_t otherSources_[kTallies] = {0, 0};
  // When a count that is due but found no room may try again.
  std::optional<SteadyTime> retryAt_;
  // Most recently heard first.
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys point into lru_
};

}  // namespace corvane::lan
