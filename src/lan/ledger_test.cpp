/*
 * Checks how long a ledger refuses a nonce it has already admitted, by moving a hand-set wall
 * clock around the boundaries. An entry is held until its expiry plus five minutes when that is
 * still ahead, otherwise until thirty minutes from the moment of admission. Each test admits a
 * nonce, moves the clock, then offers it again: false means still held, true means forgotten and
 * stored anew.
 */
#include "lan/ledger.hpp"

#include <gtest/gtest.h>

#include "testing/manual_clock.hpp"

namespace corvane::lan {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ManualClock;

const Time kExpiry{1800000000, 0};

Time at(Time t, std::chrono::nanoseconds d) { return AddNanos(t, d.count()); }

TEST(NonceLedgerTest, RemembersUntilFiveMinutesAfterTheExpiry) {
  ManualClock clock(at(kExpiry, -1h));
  nonceLedger ledger = newNonceLedger(clock);
  EXPECT_EQ(ledger.clock(), at(kExpiry, -1h));
  EXPECT_TRUE(ledger.admit("n", kExpiry)) << "at T-1h";
  EXPECT_FALSE(ledger.admit("n", kExpiry)) << "again at T-1h";
  EXPECT_TRUE(ledger.admit("m", kExpiry)) << "another nonce";

  clock.SetWall(at(kExpiry, 5min));
  EXPECT_FALSE(ledger.admit("n", kExpiry)) << "at T+5min, the entry's own time: not strictly earlier";

  clock.SetWall(at(kExpiry, 5min + 1ns));
  EXPECT_TRUE(ledger.admit("n", kExpiry)) << "just after T+5min";
}

TEST(NonceLedgerTest, AnExpiryLongPastIsHeldForThirtyMinutes) {
  const Time now{1800000000, 0};
  ManualClock clock(now);
  nonceLedger ledger(clock);
  // Expiry plus five minutes is 55 minutes in the past here, so the entry is held until now + 30
  // min.
  EXPECT_TRUE(ledger.admit("old", at(now, -1h)));
  clock.SetWall(at(now, 30min));
  EXPECT_FALSE(ledger.admit("old", at(now, -1h)));
  clock.SetWall(at(now, 30min + 1ns));
  EXPECT_TRUE(ledger.admit("old", at(now, -1h)));
}

TEST(NonceLedgerTest, ExpiryFiveMinutesAgoTakesTheThirtyMinuteRule) {
  const Time now{1800000000, 0};
  ManualClock clock(now);
  nonceLedger ledger(clock);
  // expiry + 5 min equals now: not later, so now + 30 min.
  EXPECT_TRUE(ledger.admit("n", at(now, -5min)));
  // Had expiry + 5 min been used, the entry's time would be now and the nonce free by this point.
  clock.SetWall(at(now, 29min));
  EXPECT_FALSE(ledger.admit("n", at(now, -5min)));
}

TEST(NonceLedgerTest, EmptyNonceIsRefusedWithoutTouchingTheLedger) {
  ManualClock clock(kExpiry);
  nonceLedger ledger(clock);
  EXPECT_TRUE(ledger.admit("a", at(kExpiry, -1h)));  // held 30 minutes
  // The entry for "a" ran out at T+30min, so it is 90 minutes overdue when the empty nonce
  // arrives.
  clock.SetWall(at(kExpiry, 2h));
  EXPECT_FALSE(ledger.admit("", kExpiry));
  EXPECT_EQ(ledger.size(), 1u) << "no pruning either";
  EXPECT_TRUE(ledger.admit("b", at(kExpiry, 3h)));
  EXPECT_EQ(ledger.size(), 1u) << "the old entry was pruned by a real admit";
}

TEST(NonceLedgerTest, SettingTheWallClockBackDoesNotFreeANonce) {
  ManualClock clock(at(kExpiry, -1h));
  nonceLedger ledger(clock);
  EXPECT_TRUE(ledger.admit("n", kExpiry));
  clock.SetWall(at(kExpiry, -2h));
  EXPECT_FALSE(ledger.admit("n", kExpiry));
}

}  // namespace
}  // namespace corvane::lan
