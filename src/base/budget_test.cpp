#include "base/budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(ByteBudgetTest, PastTheLimitTheBiggestHolderIsEvictedUntilTheTotalFits) {
  boost::asio::io_context loop;
  ByteBudget::Of(loop.get_executor()).SetLimit(100);
  std::vector<int> evicted;
  std::vector<std::unique_ptr<HeldBytes>> h;
  for (int i = 0; i < 4; ++i) {
    h.push_back(std::make_unique<HeldBytes>(loop.get_executor(), HeldBy::kWindow, [&evicted, i] { evicted.push_back(i); }));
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
  HeldBytes ha(a.get_executor(), HeldBy::kWindow, [] {});
  HeldBytes hb(b.get_executor(), HeldBy::kWindow, [] {});
  EXPECT_TRUE(ha.Hold(limits::kHeldBytesBudget));
  EXPECT_TRUE(hb.Hold(limits::kHeldBytesBudget));
  EXPECT_EQ(ByteBudget::Of(a.get_executor()).Total(), limits::kHeldBytesBudget);
  EXPECT_FALSE(ha.Hold(limits::kHeldBytesBudget + 1));
}

// LAN peers fill their share and no more: past it the LAN's biggest line goes, even when a
// window head is bigger, so the customer's large head is never what makes room for LAN bytes.
TEST(ByteBudgetTest, TheLanHasAShareOfItsOwnWithinTheBudget) {
  boost::asio::io_context loop;
  ByteBudget& budget = ByteBudget::Of(loop.get_executor());
  budget.SetLimit(100);
  budget.SetLanShare(60);
  std::vector<std::string> evicted;
  auto holder = [&](HeldBy who, std::string name) {
    return std::make_unique<HeldBytes>(loop.get_executor(), who, [&evicted, name] { evicted.push_back(name); });
  };
  auto head = holder(HeldBy::kWindow, "head");
  auto lan1 = holder(HeldBy::kLan, "lan1");
  auto lan2 = holder(HeldBy::kLan, "lan2");
  auto lan3 = holder(HeldBy::kLan, "lan3");

  EXPECT_TRUE(head->Hold(35));
  EXPECT_TRUE(lan1->Hold(30));
  EXPECT_TRUE(lan2->Hold(25));
  EXPECT_EQ(budget.TotalOf(HeldBy::kLan), 55u);
  // 35 + 30 + 25 + 10 is within the budget, but the LAN would hold 65 of its 60.
  EXPECT_TRUE(lan3->Hold(10));
  EXPECT_EQ(evicted, std::vector<std::string>{"lan1"});
  EXPECT_EQ(budget.TotalOf(HeldBy::kLan), 35u);
  EXPECT_EQ(budget.TotalOf(HeldBy::kWindow), 35u);
  EXPECT_EQ(budget.Total(), 70u);

  // Past the whole budget the biggest holder goes, whoever it is.
  auto other = holder(HeldBy::kWindow, "other");
  EXPECT_TRUE(other->Hold(31));
  EXPECT_EQ(evicted, (std::vector<std::string>{"lan1", "head"}));
  EXPECT_EQ(budget.Total(), 66u);
}

TEST(ByteBudgetTest, MemoryIsHandedBackOnceAfterTheHeldBytesFallFar) {
  boost::asio::io_context loop;
  ByteBudget& budget = ByteBudget::Of(loop.get_executor());
  std::vector<std::unique_ptr<HeldBytes>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HeldBytes>(loop.get_executor(), HeldBy::kLan, [] {}));
    held.back()->Hold(4 * limits::kMiB);
  }
  // Falling less than the threshold below the high point does nothing.
  held[0]->Hold(0);
  loop.run_for(2 * limits::kReturnMemoryDelay);
  loop.restart();
  EXPECT_EQ(budget.Returns(), 0u);
  // A whole round of closes past it is handed back once, after the delay.
  held[1]->Hold(0);
  held[2]->Hold(0);
  held[3]->Hold(0);
  EXPECT_EQ(budget.Returns(), 0u);
  loop.run_for(20 * limits::kReturnMemoryDelay);
  EXPECT_EQ(budget.Returns(), 1u);
}

TEST(LanPortConnectionCapTest, LeavesTheWindowAndTheReserveTheirShare) {
  struct Case {
    std::size_t openFiles, wanted, cap;
  } cases[] = {
      {1 << 20, 1024, 1024},                       // plenty: what is wanted
      {4096, 1024, 1024},                          // 2 × 1024 + 192 fits
      {1024, 1024, (1024 - 64 - limits::kWindowConnections) / 2},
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
