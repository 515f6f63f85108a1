#include "lan/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <deque>
#include <future>

namespace corvane::lan::detail {
namespace {

using namespace std::chrono_literals;

TEST(AcceptTest, OnlyLackOfDescriptorsOrMemoryWaits) {
  const struct {
    int err;
    bool wait;
  } cases[] = {
      {EMFILE, true},        {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},  {ECONNABORTED, false},
      {EAGAIN, false},       {EINTR, false}, {EPROTO, false}, {ENETDOWN, false}, {EHOSTUNREACH, false},
      {EINVAL, true},  // a listener that is not listening: no spin
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptMustWait(error_code(c.err, boost::system::system_category())), c.wait) << c.err;
  }
  EXPECT_FALSE(AcceptMustWait(net::error::connection_aborted));
  EXPECT_FALSE(AcceptMustWait(net::error::would_block));
}

// A listener whose accepts fail as scripted, and then succeed with an unconnected socket; its
// queue holds `queued` more connections for the accepts without waiting.
class ScriptedListener {
 public:
  ScriptedListener(LoopExecutor loop, std::deque<error_code> script, int queued)
      : loop_(loop), script_(std::move(script)), queued_(queued) {}

  template <class Handler>
  void async_accept(tcp::endpoint&, Handler handler) {
    error_code ec;
    if (!script_.empty()) {
      ec = script_.front();
      script_.pop_front();
    }
    net::post(loop_, [this, ec, handler = std::move(handler)]() mutable { handler(ec, Socket(loop_)); });
  }
  Socket accept(tcp::endpoint&, error_code& ec) {
    ec = queued_-- > 0 ? error_code() : net::error::would_block;
    return Socket(loop_);
  }
  bool is_open() const { return true; }

 private:
  LoopExecutor loop_;
  std::deque<error_code> script_;
  int queued_;
};

struct Accepted {
  int connections = 0;
  int failures = 0;
};

// Runs the accept loop over `script` until `want` connections came; what it saw by then.
Accepted acceptUntil(std::deque<error_code> script, int queued, int want) {
  Runtime rt;
  EXPECT_TRUE(rt.Start());
  ScriptedListener ln(rt.Loop(), std::move(script), queued);
  tcp::endpoint peer;
  Timer retry(rt.Loop());
  AcceptBackoff backoff;
  std::atomic<bool> stopped{false};
  Accepted seen;
  std::promise<void> done;
  net::post(rt.Loop(), [&] {
    acceptLoop(
        std::make_shared<int>(0), ln, peer, retry, backoff, stopped,
        [&](Socket, const tcp::endpoint&) {
          if (++seen.connections == want) {
            stopped = true;
            done.set_value();
          }
        },
        [&](const error_code&) { ++seen.failures; });
  });
  // With a pause of 5 ms or more after each of a thousand failures this would take 5 s at least.
  EXPECT_EQ(done.get_future().wait_for(3s), std::future_status::ready);
  rt.RequestStop();
  rt.Join();
  return seen;
}

TEST(AcceptTest, AClientThatGaveUpBeforeTheAcceptDelaysNothing) {
  std::deque<error_code> script;
  for (int i = 0; i < 1000; ++i) {
    script.push_back(i % 2 ? net::error::connection_aborted : net::error::interrupted);
  }
  const Accepted seen = acceptUntil(std::move(script), 0, 1);
  EXPECT_EQ(seen.connections, 1);
  EXPECT_EQ(seen.failures, 0) << "nothing to tell for one connection's failure";
}

TEST(AcceptTest, TheQueueIsEmptiedAtOnceAndLackOfDescriptorsWaits) {
  // One accept after readiness, then the 99 queued ones without waiting, 64 to a turn.
  EXPECT_EQ(acceptUntil({}, 99, 100).connections, 100);
  const Accepted seen = acceptUntil({net::error::no_descriptors, net::error::no_memory}, 0, 1);
  EXPECT_EQ(seen.connections, 1);
  EXPECT_EQ(seen.failures, 2);
}

}  // namespace
}  // namespace corvane::lan::detail
