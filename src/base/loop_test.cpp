#include "base/loop.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
// The loop takes the memory of what it posts from aligned_alloc. This test program's own
// aligned_alloc can be told to fail once, as the allocator does when memory runs out; otherwise
// it hands out the same memory as the C library's.
std::atomic<bool> failNextAlignedAlloc{false};
}  // namespace

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (failNextAlignedAlloc.exchange(false)) return nullptr;
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

namespace corvane {
namespace {

namespace net = boost::asio;

// What the window posts runs after at most one turn of a long backlog of LAN handlers, and the
// backlog itself keeps its order.
TEST(BacklogTest, WhatIsReadyOnTheLoopRunsBetweenTurnsOfTheBacklog) {
  net::io_context loop(1);
  Backlog::Of(loop.get_executor()).SetPerTurn(3);
  const LowPriorityExecutor back(loop.get_executor());
  std::vector<std::string> ran;
  for (int i = 0; i < 10; ++i) net::post(back, [&, i] { ran.push_back("lan" + std::to_string(i)); });
  net::post(loop, [&] { ran.push_back("window"); });
  loop.run();

  const std::vector<std::string> want = {"lan0", "lan1", "lan2", "window", "lan3", "lan4",
                                         "lan5", "lan6", "lan7", "lan8",   "lan9"};
  EXPECT_EQ(ran, want);
}

// A timer built on the back executor is an ordinary timer whose handler waits its turn; while
// handlers wait in the backlog the loop has work and does not return.
TEST(BacklogTest, TimersOnTheBackExecutorFireAndKeepTheLoopRunning) {
  net::io_context loop(1);
  using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                          LowPriorityExecutor>;
  Timer timer(loop.get_executor());
  int fired = 0;
  timer.expires_after(std::chrono::milliseconds(1));
  timer.async_wait([&](const boost::system::error_code& ec) {
    EXPECT_FALSE(ec);
    ++fired;
    timer.expires_after(std::chrono::milliseconds(1));
    timer.async_wait([&](const boost::system::error_code& ec2) { fired += ec2 ? 0 : 1; });
  });
  loop.run();
  EXPECT_EQ(fired, 2);
}

// Handlers still waiting when the loop goes are destroyed with what they hold; one that throws
// leaves the rest to the next run, not stuck for good.
TEST(BacklogTest, WaitingHandlersGoWithTheLoopAndAThrowDoesNotStallTheRest) {
  std::weak_ptr<int> held;
  {
    net::io_context loop(1);
    auto owned = std::make_shared<int>(7);
    held = owned;
    net::post(LowPriorityExecutor(loop.get_executor()), [owned = std::move(owned)] {});
    ASSERT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());

  net::io_context loop(1);
  Backlog::Of(loop.get_executor()).SetPerTurn(1);
  const LowPriorityExecutor back(loop.get_executor());
  std::vector<int> ran;
  net::post(back, [] { throw std::runtime_error("boom"); });
  for (int i = 1; i <= 3; ++i) net::post(back, [&, i] { ran.push_back(i); });
  EXPECT_THROW(loop.run(), std::runtime_error);
  loop.restart();
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// No memory to post the backlog's turn: the post fails, but the handler stays queued, and the
// turns of later pushes run it and everything after it, in order.
TEST(BacklogTest, ATurnThatCouldNotBePostedLosesNoHandlerAndStallsNothing) {
  net::io_context loop(1);
  const LowPriorityExecutor back(loop.get_executor());
  std::vector<int> ran;
  failNextAlignedAlloc = true;
  EXPECT_THROW(net::post(back, [&] { ran.push_back(0); }), std::bad_alloc);
  ASSERT_FALSE(failNextAlignedAlloc) << "the post took no memory from aligned_alloc";
  for (int i = 1; i <= 3; ++i) net::post(back, [&, i] { ran.push_back(i); });
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace corvane
