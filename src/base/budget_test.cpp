#include "base/budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace corvane {
namespace {

TEST(ByteBudgetTest, PastTheLimitTheBiggestHolderIsEvictedUntilTheTotalFits) {
  boost::asio::io_context loop;
  ByteBudget::Of(loop.get_executor()).SetLimit(100);
  std::vector<int> evicted;
  std::vector<std::unique_ptr<HeldBytes>> h;
  for (int i = 0; i < 4; ++i) {
    h.push_back(std::make_unique<HeldBytes>(loop.get_executor(), [&evicted, i] { evicted.push_back(i); }));
  }
  EXPECT_TRUE(h[0]->Hold(30));
  EXPECT_TRUE(h[1]->Hold(50));
  EXPECT_TRUE(h[2]->Hold(20));
  EXPECT_EQ(ByteBudget::Of(loop.get_executor()).Total(), 100u);
  EXPECT_TRUE(evicted.empty());

  // A small newcomer that tips the total over takes the biggest holder down, not itself.
  EXPECT_TRUE(h[3]->Hold(10));
  EXPECT_EQ(evicted, std::vector<int>{1});
  EXPECT_EQ(h[1]->Bytes(), 0u);
  EXPECT_EQ(ByteBudget::Of(loop.get_executor()).Total(), 60u);

  // The biggest is the caller itself: it learns that it was evicted, and stays evicted.
  EXPECT_FALSE(h[0]->Hold(95));
  EXPECT_EQ(evicted, (std::vector<int>{1, 0}));
  EXPECT_FALSE(h[0]->Hold(1));
  EXPECT_FALSE(h[1]->Hold(1));
  EXPECT_EQ(ByteBudget::Of(loop.get_executor()).Total(), 30u);

  // Giving bytes back and going away return them to the budget.
  EXPECT_TRUE(h[2]->Hold(5));
  h[3].reset();
  EXPECT_EQ(ByteBudget::Of(loop.get_executor()).Total(), 5u);
}

TEST(ByteBudgetTest, EachLoopHasItsOwn) {
  boost::asio::io_context a, b;
  HeldBytes ha(a.get_executor(), [] {});
  HeldBytes hb(b.get_executor(), [] {});
  EXPECT_TRUE(ha.Hold(ByteBudget::kDefaultLimit));
  EXPECT_TRUE(hb.Hold(ByteBudget::kDefaultLimit));
  EXPECT_EQ(ByteBudget::Of(a.get_executor()).Total(), ByteBudget::kDefaultLimit);
  EXPECT_FALSE(ha.Hold(ByteBudget::kDefaultLimit + 1));
}

TEST(LanPortConnectionCapTest, LeavesTheWindowAndTheReserveTheirShare) {
  struct Case {
    std::size_t openFiles, wanted, cap;
  } cases[] = {
      {1 << 20, 1024, 1024},                       // plenty: what is wanted
      {4096, 1024, 1024},                          // 2 × 1024 + 192 fits
      {1024, 1024, (1024 - 64 - kWindowConnections) / 2},
      {256, 1024, 32},
      {100, 1024, 16},                             // never below 16
      {1 << 20, 8, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanPortConnectionCapFor(c.openFiles, c.wanted), c.cap) << c.openFiles;
  }
}

}  // namespace
}  // namespace corvane
