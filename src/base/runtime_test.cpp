#include "base/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(RuntimeTest, BlockingWorkHandsItsResultBackToTheLoopThread) {
  Runtime rt(2);
  ASSERT_TRUE(rt.Start().has_value());
  std::promise<std::thread::id> loopThread;
  boost::asio::post(rt.Loop(), [&] { loopThread.set_value(std::this_thread::get_id()); });
  const auto loopId = loopThread.get_future().get();

  std::promise<std::pair<std::thread::id, std::thread::id>> seen;
  boost::asio::post(rt.Pool(), [&] {
    const auto poolId = std::this_thread::get_id();
    boost::asio::post(rt.Loop(), [&, poolId] { seen.set_value({poolId, std::this_thread::get_id()}); });
  });
  auto [poolId, backOn] = seen.get_future().get();
  EXPECT_NE(poolId, loopId);
  EXPECT_EQ(backOn, loopId);
  rt.Join();
}

TEST(RuntimeTest, JoinLetsBlockingWorkSeeTheStopAndWaitsForIt) {
  Runtime rt(1);
  ASSERT_TRUE(rt.Start().has_value());
  std::atomic<bool> started{false}, sawStop{false};
  boost::asio::post(rt.Pool(), [&, stop = rt.StopToken()] {
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawStop = true;
  });
  while (!started) std::this_thread::yield();
  rt.Join();
  EXPECT_TRUE(sawStop) << "Join returned while the job still ran";
  rt.Join();  // idempotent
}

TEST(RuntimeTest, AnIdleLoopDoesNotStopOnItsOwn) {
  Runtime rt;
  ASSERT_TRUE(rt.Start().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::promise<void> ran;
  boost::asio::post(rt.Loop(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(AcceptBackoffTest, GrowsToASecondAndStartsOverAfterSuccess) {
  AcceptBackoff b;
  std::vector<long> got;
  for (int i = 0; i < 10; ++i) got.push_back(b.Next().count());
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Reset();
  EXPECT_EQ(b.Next().count(), 5);
}

}  // namespace
}  // namespace corvane
