#include "lan/ratelimit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::lan {
namespace {

using namespace std::chrono_literals;
using Report = SourceRateLimiter::Report;

const Clock::SteadyTime t0{std::chrono::hours(1000)};

// Offers `n` lines from `source` at `at`; returns how many were let through and gathers reports.
int Offer(SourceRateLimiter& l, const char* source, int n, Clock::SteadyTime at, std::vector<Report>* reports = nullptr) {
  std::vector<Report> local;
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += l.Admit(source, at, reports ? *reports : local);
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

}  // namespace
}  // namespace corvane::lan
