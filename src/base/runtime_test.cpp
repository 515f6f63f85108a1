/*
 * Drives runtimes with real threads and checks what callers rely on: which thread runs a handler,
 * that joining waits for blocking work, that early work is kept, and that a throw costs only its
 * own handler. The tests post lambdas that fill promises or flags owned by the test body, then
 * wait on those, so the order comes from the hand-offs. The 20 ms sleeps only give a wrong outcome
 * time to show. The last two tests start no runtime and check the accept pause and the sorting of
 * accept errors.
 */
#include "base/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    // `poolId` is captured by value because the pool's handler may have returned, and its locals
    // gone, before the loop runs this one.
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
  // The job ends only when it sees the stop, and here only Join requests one; a Join that waited
  // for the pool before requesting it would hang.
  boost::asio::post(rt.Pool(), [&, stop = rt.StopToken()] {
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawStop = true;
  });
  while (!started) std::this_thread::yield();
  // The job is known to be running by now, so the stop reaches work in progress and not work still
  // queued.
  rt.Join();
  EXPECT_TRUE(sawStop) << "Join returned while the job still ran";
  rt.Join();  // idempotent
}

TEST(RuntimeTest, AnIdleLoopDoesNotStopOnItsOwn) {
  Runtime rt;
  ASSERT_TRUE(rt.Start().has_value());
  // Long enough for the loop's thread to enter run() with nothing queued. Without the work guard
  // run() would return there, and the handler posted below would never run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::promise<void> ran;
  boost::asio::post(rt.Loop(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Linux lists one directory per thread under this path, so the number of entries is the number of
// threads.
std::size_t threadsOfThisProcess() {
  const std::filesystem::path tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                std::filesystem::directory_iterator()));
}

// Start-up confines the process while it has one thread; a runtime made before then must not
// have started any.
TEST(RuntimeTest, NoThreadBeforeStartAndWorkWaitsForIt) {
  // A baseline to compare with, so the test does not depend on the test program having exactly one
  // thread.
  const std::size_t before = threadsOfThisProcess();
  Runtime rt(2);
  std::promise<void> loopRan, poolRan, diskRan;
  auto loopDone = loopRan.get_future(), poolDone = poolRan.get_future(), diskDone = diskRan.get_future();
  boost::asio::post(rt.Loop(), [&] { loopRan.set_value(); });
  boost::asio::post(rt.Pool(), [&] { poolRan.set_value(); });
  boost::asio::post(rt.Disk(), [&] { diskRan.set_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(threadsOfThisProcess(), before);
  // A zero wait only polls: timeout means that the handler has not run yet.
  EXPECT_EQ(loopDone.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(poolDone.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(diskDone.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  ASSERT_TRUE(rt.Start().has_value());
  EXPECT_EQ(threadsOfThisProcess(), before + 4) << "the loop, two for the pool, one for the disk";
  EXPECT_EQ(loopDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(poolDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(diskDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  rt.Join();
  EXPECT_EQ(threadsOfThisProcess(), before);
}

// Whatever a handler throws, on the loop or on the pool, is one reported line; the thread runs
// the next handler as before.
TEST(RuntimeTest, ThrowingHandlerIsReportedAndTheThreadGoesOn) {
  const struct {
    bool onPool;
    std::function<void()> thrower;
    const char* line;
  } cases[] = {
      {false, [] { throw std::length_error("field value too large"); },
       "runtime: a handler on the loop threw (field value too large); it was dropped and the loop "
       "goes on"},
      {false, [] { throw 42; },
       "runtime: a handler on the loop threw (a value that is not an exception); it was dropped "
       "and the loop goes on"},
      {true, [] { throw std::runtime_error("boom"); },
       "runtime: a handler on the pool threw (boom); it was dropped and the pool goes on"},
      {true, [] { throw 42; },
       "runtime: a handler on the pool threw (a value that is not an exception); it was dropped "
       "and the pool goes on"},
  };
  for (const auto& tc : cases) {
    // With one pool thread, handlers on either context run in the order posted, so `after` below
    // cannot overtake the thrower.
    Runtime rt(1);
    std::mutex mu;
    std::vector<std::string> lines;
    // The hook runs on the loop's or the pool's thread while `lines` belongs to the test's thread,
    // hence the mutex.
    rt.OnFault([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    ASSERT_TRUE(rt.Start().has_value());
    auto post = [&](std::function<void()> fn) {
      if (tc.onPool) {
        boost::asio::post(rt.Pool(), std::move(fn));
      } else {
        boost::asio::post(rt.Loop(), std::move(fn));
      }
    };
    // The second round shows that recovery works more than once. `fn` is taken by value, so moving
    // it into the post leaves `tc.thrower` usable again.
    for (int round = 0; round < 2; ++round) {
      post(tc.thrower);
      std::promise<void> after;
      post([&] { after.set_value(); });
      ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
          << tc.line;
    }
    rt.Join();
    std::lock_guard lock(mu);
    // One line for each of the two rounds; `after` itself reports nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{tc.line, tc.line}));
  }
}

TEST(AcceptBackoffTest, GrowsToASecondAndStartsOverAfterSuccess) {
  AcceptBackoff b;
  std::vector<long> got;
  // Each call returns the current delay and then doubles it: 640 would become 1280, which is
  // capped at 1000 and stays there.
  for (int i = 0; i < 10; ++i) got.push_back(b.Next().count());
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Reset();
  EXPECT_EQ(b.Next().count(), 5);
}

// Every listener sorts a failed accept the same way: the one connection's trouble is retried at
// once, a lack of descriptors or memory waits, and anything else is neither.
TEST(AcceptFailureTest, OneConnectionResourcesOrNeither) {
  enum Kind { kOne, kResources, kNeither };
  const struct {
    int err;
    Kind kind;
  } cases[] = {
      {ECONNABORTED, kOne}, {EAGAIN, kOne},       {EINTR, kOne},        {EPROTO, kOne},
      {EHOSTUNREACH, kOne}, {EMFILE, kResources}, {ENFILE, kResources}, {ENOBUFS, kResources},
      {ENOMEM, kResources}, {EINVAL, kNeither},   {EBADF, kNeither},
  };
  for (const auto& c : cases) {
    // The category matters as much as the number: both functions look at it before they compare
    // errno values.
    const boost::system::error_code ec(c.err, boost::system::system_category());
    // Both functions are asked about each code, so one claimed by both, or a kNeither code claimed
    // by either, fails.
    EXPECT_EQ(AcceptFailedForOneConnection(ec), c.kind == kOne) << c.err;
    EXPECT_EQ(AcceptLacksResources(ec), c.kind == kResources) << c.err;
  }
}

}  // namespace
}  // namespace corvane
