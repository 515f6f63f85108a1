#include "app/stop_context.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

bool blockedHere(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(CancelContextTest, EndsWithItsParent) {
  std::stop_source parent;
  CancelContext ctx(parent.get_token());
  EXPECT_FALSE(ctx.token().stop_requested());
  parent.request_stop();
  EXPECT_TRUE(ctx.token().stop_requested());
}

TEST(CancelContextTest, CancelFromManyThreadsEndsOnlyTheInnerContext) {
  std::stop_source parent;
  CancelContext ctx(parent.get_token());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&ctx] { ctx.Cancel(); });
  for (auto& t : threads) t.join();
  ctx.Cancel();
  EXPECT_TRUE(ctx.token().stop_requested());
  EXPECT_FALSE(parent.stop_requested());
}

TEST(WaitForStopTest, WakesOnStopAndTimesOut) {
  std::stop_source source;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForStopUntil(source.get_token(), start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread stopper([&source] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  WaitForStop(source.get_token());  // would hang the test if the stop did not wake it
  stopper.join();
  EXPECT_TRUE(WaitForStopUntil(source.get_token(), std::chrono::steady_clock::now() + 10s));
}

// A signal this test sends to its own process must never find a thread that leaves it
// unblocked: gtest runs no threads of its own, the ones above have been joined, and the
// runtime's threads start after the block.
struct Watched {
  SignalStop stop;
  Runtime rt{1};
  Watched() {
    EXPECT_TRUE(rt.Start().has_value());
    EXPECT_TRUE(stop.Watch(rt.Loop()).has_value());
  }
  void Release() {
    rt.Join();
    stop.Release();
  }
};

TEST(SignalStopTest, FirstSignalEndsTokenLaterOnesAreSwallowed) {
  ASSERT_FALSE(blockedHere(SIGTERM));
  {
    Watched w;
    EXPECT_TRUE(blockedHere(SIGTERM));
    EXPECT_TRUE(blockedHere(SIGINT));
    EXPECT_FALSE(w.stop.token().stop_requested());

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(WaitForStopUntil(w.stop.token(), std::chrono::steady_clock::now() + 5s));

    // While the agent stops, more signals arrive; the process must live on.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(50ms);
    w.Release();
    w.stop.Release();
    EXPECT_FALSE(blockedHere(SIGTERM));
    EXPECT_FALSE(blockedHere(SIGINT));
    EXPECT_TRUE(w.stop.token().stop_requested());
  }
  EXPECT_FALSE(blockedHere(SIGTERM));
}

// Signals that arrive once the loop has stopped stay pending and are dropped by Release.
TEST(SignalStopTest, SignalsPendingAtReleaseAreDropped) {
  Watched w;
  w.rt.Join();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  w.stop.Release();  // the process would die here if the pending SIGINT were delivered
  EXPECT_FALSE(blockedHere(SIGINT));
  EXPECT_FALSE(w.stop.token().stop_requested());
}

// SIGINT, and SIGHUP from a terminal that was closed, stop the agent as SIGTERM does.
TEST(SignalStopTest, SigintAndSighupAlsoStopAndReleaseRestoresTheMask) {
  for (int sig : {SIGINT, SIGHUP}) {
    Watched w;
    EXPECT_TRUE(blockedHere(sig)) << sig;
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(WaitForStopUntil(w.stop.token(), std::chrono::steady_clock::now() + 5s)) << sig;
    w.Release();
    EXPECT_FALSE(blockedHere(sig)) << sig;
  }
}

TEST(SignalStopTest, ReleaseWithoutSignalLeavesTokenRunning) {
  Watched w;
  w.Release();
  EXPECT_FALSE(w.stop.token().stop_requested());
  EXPECT_FALSE(blockedHere(SIGTERM));
}

}  // namespace
}  // namespace corvane::app
