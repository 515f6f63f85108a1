#include "lan/ratelimit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::lan {
namespace {

using namespace std::chrono_literals;
using Report = SourceRateLimiter::Report;

const Clock::SteadyTime t0{std::chrono::hours(1000)};

// Offers `n` lines of 100 bytes from `source` at `at`; returns how many were let through and gathers reports.
int Offer(SourceRateLimiter& l, const char* source, int n, Clock::SteadyTime at, std::vector<Report>* reports = nullptr) {
  std::vector<Report> local;
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += l.Admit(source, 100, at, reports ? *reports : local);
  return allowed;
}

TEST(SourceRateLimiterTest, BurstThenOneASecondWithTheCountBeforeTheNextLine) {
  SourceRateLimiter l;
  std::vector<Report> reports;
  EXPECT_EQ(Offer(l, "10.0.0.9", 50, t0, &reports), 20) << "the burst";
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(Offer(l, "10.0.0.9", 1, t0 + 999ms, &reports), 0) << "no token yet";
  // One second on: one line through, and the 31 left out are reported before it.
  EXPECT_EQ(Offer(l, "10.0.0.9", 5, t0 + 1s, &reports), 1);
  EXPECT_EQ(reports, (std::vector<Report>{{"10.0.0.9", 31}}));
  reports.clear();
  // A part of a period already waited counts: at 2.5 s and 3 s one line each.
  EXPECT_EQ(Offer(l, "10.0.0.9", 1, t0 + 2500ms, &reports), 1);
  EXPECT_EQ(Offer(l, "10.0.0.9", 1, t0 + 3s, &reports), 1);
  EXPECT_EQ(reports, (std::vector<Report>{{"10.0.0.9", 4}}));
  // Twenty quiet seconds fill the bucket again, never beyond the burst.
  EXPECT_EQ(Offer(l, "10.0.0.9", 30, t0 + 60s), 20);
}

TEST(SourceRateLimiterTest, AQuietNeighbourIsNeverLimitedDuringAnothersFlood) {
  SourceRateLimiter l;
  int neighbour = 0, flood = 0;
  for (int second = 0; second < 120; ++second) {
    const auto at = t0 + std::chrono::seconds(second);
    flood += Offer(l, "10.0.0.66", 500, at);
    neighbour += Offer(l, "10.0.0.7", 1, at);
  }
  EXPECT_EQ(neighbour, 120);
  EXPECT_EQ(flood, 20 + 119);
}

TEST(SourceRateLimiterTest, CountsFallDueAMinuteAfterTheFirstLineLeftOut) {
  SourceRateLimiter l;
  std::vector<Report> reports;
  EXPECT_FALSE(l.NextDue()) << "nothing pending, nothing to wake for";
  Offer(l, "A", 25, t0);
  Offer(l, "B", 22, t0 + 10s);
  ASSERT_TRUE(l.NextDue());
  EXPECT_EQ(*l.NextDue(), t0 + 60s);
  l.Due(t0 + 59s, reports);
  EXPECT_TRUE(reports.empty());
  l.Due(t0 + 60s, reports);
  EXPECT_EQ(reports, (std::vector<Report>{{"A", 5}}));
  EXPECT_EQ(*l.NextDue(), t0 + 70s);
  l.Due(t0 + 70s, reports);
  EXPECT_EQ(reports, (std::vector<Report>{{"A", 5}, {"B", 2}}));
  EXPECT_FALSE(l.NextDue());
}

TEST(SourceRateLimiterTest, TheTableOfSourcesIsBounded) {
  RateLimitOptions o;
  o.MaxSources = 8;
  SourceRateLimiter l(o);
  std::vector<Report> reports;
  // Quiet sources with full buckets are forgotten as they age.
  for (int i = 0; i < 100; ++i) Offer(l, ("q" + std::to_string(i)).c_str(), 1, t0 + std::chrono::seconds(30 * i));
  EXPECT_LE(l.Sources(), 2u);
  // Busy ones are not, until the bound: the least recently heard then goes, its count reported.
  const auto t1 = t0 + 1h;
  Offer(l, "busy", 21, t1, &reports);
  EXPECT_TRUE(reports.empty());
  for (int i = 0; i < 20; ++i) Offer(l, ("b" + std::to_string(i)).c_str(), 20, t1 + 1ms, &reports);
  EXPECT_EQ(l.Sources(), 8u);
  Offer(l, "last", 1, t1 + 2ms, &reports);
  EXPECT_EQ(l.Sources(), 8u);
  EXPECT_EQ(reports, (std::vector<Report>{{"busy", 1}})) << "forgotten with its count told";
}

// A source's own buckets, with the defaults: lines and bytes.
TEST(SourceRateLimiterTest, LinesAndBytesPerSource) {
  struct Step {
    std::chrono::milliseconds at;
    const char* source;
    int lines;
    std::size_t bytes;
    int want;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst of 20 lines", {{0ms, "A", 25, 100, 20}}},
      {"then a line a second",
       {{0ms, "A", 20, 100, 20}, {999ms, "A", 1, 100, 0}, {1000ms, "A", 1, 100, 1}, {1500ms, "A", 1, 100, 0},
        {2000ms, "A", 1, 100, 1}}},
      {"16 KiB at once: 14 lines of 1,100 bytes", {{0ms, "A", 20, 1100, 14}}},
      // 984 bytes were left and 1,536 came back: 2,520 pay for a line with the count before it
      // (1,260), and for one more; a third finds too little.
      {"512 bytes a second come back", {{0ms, "A", 20, 1100, 14}, {3000ms, "A", 3, 1100, 2}}},
      {"a line longer than the source's bytes never passes", {{0ms, "A", 1, 17000, 0}, {60000ms, "A", 1, 17000, 0}}},
      {"another source has buckets of its own", {{0ms, "A", 20, 1100, 14}, {0ms, "B", 20, 1100, 14}}},
      {"300 quiet sources share 256 KiB: 238 lines of 1,100 bytes", {}},
  };
  for (const auto& c : cases) {
    SourceRateLimiter l;
    std::vector<Step> steps = c.steps;
    if (steps.empty()) {
      for (int i = 0; i < 300; ++i) steps.push_back({0ms, nullptr, 1, 1100, -1});
    }
    int total = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      std::vector<Report> reports;
      const std::string source = st.source ? st.source : "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      int allowed = 0;
      for (int n = 0; n < st.lines; ++n) allowed += l.Admit(source, st.bytes, t0 + st.at, reports);
      if (st.want >= 0) {
        EXPECT_EQ(allowed, st.want) << c.name << ", step " << i;
      }
      total += allowed;
    }
    if (c.steps.empty()) {
      EXPECT_EQ(total, 238) << c.name;
    }
  }
}

// Whatever the number of sources, everything written (lines and count lines) stays within the
// bucket of all sources, every line offered is either written or counted once the flood is over
// (4,096 count lines of 160 bytes take 1,280 s at 512 bytes a second), and a neighbour writing once a minute is logged throughout while the flooders fit the table of
// sources (past it, each flooder comes back as a new, quiet source and may take the reserve).
TEST(SourceRateLimiterTest, AllSourcesTogetherStayWithinTheirBytesAndSpareAQuietNeighbour) {
  const RateLimitOptions o;
  constexpr int kFlood = 300, kAfter = 1500;
  for (const int sources : {1, 4, 256, 4000, 5000}) {
    SourceRateLimiter l(o);
    std::uint64_t offered = 0, admitted = 0, written = 0, neighbour = 0, counted = 0;
    std::vector<Report> reports;
    auto offer = [&](const std::string& source, std::size_t bytes, Clock::SteadyTime at) {
      ++offered;
      const bool ok = l.Admit(source, bytes, at, reports);
      admitted += ok;
      written += ok ? bytes : 0;
      return ok;
    };
    for (int second = 0; second < kFlood + kAfter; ++second) {
      const auto at = t0 + std::chrono::seconds(second);
      for (int i = 0; second < kFlood && i < sources; ++i) {
        const std::string source = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        offer(source, 1100, at);
        offer(source, 1100, at);
      }
      if (second < kFlood && second % 60 == 30) neighbour += offer("192.168.7.7", 200, at);
      l.Due(at, reports);
      if (auto next = l.NextDue()) {
        EXPECT_GT(*next, at) << sources << " sources: a due count must not spin";
      }
    }
    for (const Report& r : reports) counted += r.count;
    written += reports.size() * o.ReportBytes;
    EXPECT_LE(written, o.AllBurstBytes + o.AllBytesPerSecond * (kFlood + kAfter)) << sources << " sources";
    EXPECT_GE(written, o.BurstBytes) << sources << " sources: the log is not shut for all";
    EXPECT_EQ(admitted + counted, offered) << sources << " sources: every line written or counted";
    if (static_cast<std::size_t>(sources) < o.MaxSources) {
      EXPECT_EQ(neighbour, 5u) << sources << " sources";
    }
  }
}

// A count that falls due while the log has no room waits for room, and the counts of sources
// forgotten meanwhile come as one line for all of them.
TEST(SourceRateLimiterTest, CountsWaitForRoomAndForgottenSourcesAreCountedTogether) {
  RateLimitOptions o;
  o.MaxSources = 2;
  o.AllBurstBytes = 2000;
  o.AllBytesPerSecond = 100;
  o.QuietReserveBytes = 0;
  o.ReportEvery = 10s;
  SourceRateLimiter l(o);
  std::vector<Report> reports;
  EXPECT_TRUE(l.Admit("A", 1900, t0, reports));
  EXPECT_FALSE(l.Admit("A", 1900, t0, reports));
  EXPECT_FALSE(l.Admit("B", 1900, t0, reports));
  // C makes A forgotten while there is no room for A's count line.
  EXPECT_FALSE(l.Admit("C", 1900, t0, reports));
  EXPECT_TRUE(reports.empty());
  // At 10 s 1,000 bytes have come back: room for C's, B's and the forgotten A's counts.
  l.Due(t0 + 10s, reports);
  EXPECT_EQ(reports, (std::vector<Report>{{"C", 1}, {"B", 1}, {"", 1, 1}}));
  reports.clear();
  EXPECT_FALSE(l.NextDue());
  // E's count falls due at 20 s, when D has just taken all but 120 bytes: it waits for 160.
  EXPECT_FALSE(l.Admit("E", 1900, t0 + 10s, reports));
  EXPECT_TRUE(l.Admit("D", 1500, t0 + 20s, reports));
  EXPECT_TRUE(reports.empty());
  l.Due(t0 + 20s, reports);
  EXPECT_TRUE(reports.empty());
  ASSERT_TRUE(l.NextDue());
  EXPECT_EQ(*l.NextDue(), t0 + 20s + 400ms);
  l.Due(*l.NextDue(), reports);
  EXPECT_EQ(reports, (std::vector<Report>{{"E", 1}}));
}

// What was dropped before it was a line has a count of its own per source, told by Due a
// ReportEvery after its first, beside the lines left out and paid from the same bucket; a source
// forgotten meanwhile has it told at once when there is room.
TEST(SourceRateLimiterTest, DroppedIsCountedApartFromLeftOut) {
  using Tally = SourceRateLimiter::Tally;
  RateLimitOptions o;
  o.Burst = 1;
  o.MaxSources = 2;
  o.QuietReserveBytes = 0;
  o.ReportEvery = 10s;
  SourceRateLimiter l(o);
  std::vector<Report> reports;
  for (int i = 0; i < 3; ++i) l.Count("A", t0, reports);
  EXPECT_TRUE(l.Admit("A", 100, t0 + 1s, reports));
  EXPECT_FALSE(l.Admit("A", 100, t0 + 1s, reports));
  EXPECT_TRUE(reports.empty()) << "a dropped count does not stand before the source's line";
  ASSERT_TRUE(l.NextDue());
  EXPECT_EQ(*l.NextDue(), t0 + 10s);
  l.Due(t0 + 10s, reports);
  EXPECT_EQ(reports, (std::vector<Report>{{"A", 3, 0, Tally::kDropped}}));
  reports.clear();
  l.Due(t0 + 11s, reports);
  EXPECT_EQ(reports, (std::vector<Report>{{"A", 1}}));
  reports.clear();
  l.Count("B", t0 + 12s, reports);
  l.Count("C", t0 + 12s, reports);
  l.Count("D", t0 + 12s, reports);  // forgets the least recently heard, B
  EXPECT_EQ(reports, (std::vector<Report>{{"B", 1, 0, Tally::kDropped}}));
}

}  // namespace
}  // namespace corvane::lan
