/*
 * Drives LineAssembler with hand-cut pieces and checks the status after each one, the bytes kept
 * and what the hold callback hears. A line moves from kNeedMore to one of three final states, and
 * the tests feed it again afterwards to show that the state sticks. Small bounds of 8 bytes make
 * the edge cases countable, while kMaxLine is used where growth or eviction matters.
 */
#include "lan/line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::lan {
namespace {

TEST(LineAssemblerTest, TakesBytesUpToTheFirstLineFeed) {
  LineAssembler a(100);
  EXPECT_EQ(a.Feed("{\"te"), LineAssembler::Status::kNeedMore);
  // This piece ends the first line and carries a whole second one; only its first 7 bytes are
  // taken, making 11 with the 4 already held.
  EXPECT_EQ(a.Feed("xt\":1}\n{\"second\":2}\n"), LineAssembler::Status::kLine);
  EXPECT_EQ(a.line(), "{\"text\":1}\n");
  EXPECT_EQ(a.Feed("more\n"), LineAssembler::Status::kLine) << "final";
  EXPECT_EQ(a.line(), "{\"text\":1}\n");
}

TEST(LineAssemblerTest, BoundCountsTheLineFeed) {
  LineAssembler ok(8);
  EXPECT_EQ(ok.Feed("1234567\n"), LineAssembler::Status::kLine);
  LineAssembler over(8);
  EXPECT_EQ(over.Feed("1234567"), LineAssembler::Status::kNeedMore);
  // One byte of room is left (8 - 7) and two are wanted, so the piece is refused whole.
  EXPECT_EQ(over.Feed("8\n"), LineAssembler::Status::kTooLong);
  // Full without a line feed: hopeless at once, before another byte comes.
  LineAssembler full(8);
  EXPECT_EQ(full.Feed("12345678"), LineAssembler::Status::kTooLong);
  EXPECT_EQ(full.Feed("\n"), LineAssembler::Status::kTooLong) << "final";
  EXPECT_TRUE(full.line().empty());
  LineAssembler real;
  EXPECT_EQ(real.Feed(std::string(kMaxLine - 1, 'x')), LineAssembler::Status::kNeedMore);
  EXPECT_EQ(real.Feed("\n"), LineAssembler::Status::kLine);
}

// The buffer grows with what arrives, and every size it takes is told before it is taken.
TEST(LineAssemblerTest, GrowsWithWhatArrivesAndTellsItsHolder) {
  std::vector<std::size_t> told;
  LineAssembler a(kMaxLine, [&](std::size_t n) {
    told.push_back(n);
    return true;
  });
  EXPECT_EQ(a.Feed(std::string(100, 'x')), LineAssembler::Status::kNeedMore);
  EXPECT_LE(a.held(), 200u) << "a hundred bytes must not reserve the bound";
  EXPECT_EQ(told, (std::vector<std::size_t>{100}));
  EXPECT_EQ(a.Feed(std::string(30000, 'x')), LineAssembler::Status::kNeedMore);
  // Growth takes the larger of the need and twice the held size: 100, then 30,100 (more than 200),
  // then 60,200 (more than the 60,100 needed), cut to the bound if that is smaller.
  EXPECT_EQ(a.Feed(std::string(30000, 'x')), LineAssembler::Status::kNeedMore);
  EXPECT_EQ(told.back(), a.held());
  EXPECT_LE(a.held(), kMaxLine) << "never past the bound";
  EXPECT_EQ(a.Feed("x\n"), LineAssembler::Status::kLine);
  EXPECT_EQ(a.TakeLine().size(), 60102u);
  EXPECT_EQ(told.back(), 0u) << "a complete line is no longer held";
}

TEST(LineAssemblerTest, GivesTheLineUpWhenItsHolderIsEvicted) {
  struct Case {
    const char* name;
    bool refuseGrowth;  // the holder's own growth takes the budget over
  };
  constexpr auto kEvicted = LineAssembler::Status::kEvicted;
  for (const Case& c : {Case{"own growth refused", true}, Case{"evicted from outside", false}}) {
    bool allow = true;
    LineAssembler a(kMaxLine, [&](std::size_t) { return allow; });
    EXPECT_EQ(a.Feed(std::string(1000, 'x')), LineAssembler::Status::kNeedMore) << c.name;
    if (c.refuseGrowth) {
      allow = false;
      // The line needs 6,000 bytes with 1,000 reserved, so the callback is asked and its refusal
      // ends the line.
      EXPECT_EQ(a.Feed(std::string(5000, 'x')), kEvicted) << c.name;
    } else {
      a.Evict();
    }
    EXPECT_EQ(a.status(), kEvicted) << c.name;
    EXPECT_EQ(a.held(), 0u) << c.name;
    // Permission returning changes nothing, because Feed returns a final status before it reaches
    // the callback.
    allow = true;
    EXPECT_EQ(a.Feed("\n"), kEvicted) << c.name << ": final";
  }
  // A complete line stays complete.
  LineAssembler done(kMaxLine, [](std::size_t) { return true; });
  ASSERT_EQ(done.Feed("{}\n"), LineAssembler::Status::kLine);
  // Evict acts only while the status is kNeedMore.
  done.Evict();
  EXPECT_EQ(done.status(), LineAssembler::Status::kLine);
}

}  // namespace
}  // namespace corvane::lan
