#include "lan/log_limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include "testing/lan_sockets.hpp"
#include "testing/manual_clock.hpp"

namespace corvane::lan {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ManualClock;
using corvane::lan::testing::WaitFor;

TEST(SourceAddressTest, DropsThePortOnly) {
  const struct {
    const char* remote;
    const char* want;
  } cases[] = {
      {"127.0.0.2:40001", "127.0.0.2"},
      {"10.1.2.3", "10.1.2.3"},
      {"[::1]:80", "[::1]"},
      {"fe80::1", "fe80::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceAddress(c.remote), c.want) << c.remote;
}

class LogLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rt_.Start()); }
  void TearDown() override {
    if (limits_) limits_->Stop();
    rt_.Join();
  }

  void Make(LogLimitOptions o) {
    limits_ = LogLimits::New(rt_.Loop(), [this](const std::string& line) { record(line); }, o);
  }

  // Offers a line of `kind` from `remote` on the loop and writes it when allowed, as the
  // agent's callbacks do.
  bool Offer(LogKind kind, const std::string& remote, const std::string& line) {
    std::promise<bool> done;
    boost::asio::post(rt_.Loop(), [&] {
      const bool allowed = limits_->Allow(kind, remote, line);
      if (allowed) record(line);
      done.set_value(allowed);
    });
    return done.get_future().get();
  }

  void record(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Runtime rt_;
  std::shared_ptr<LogLimits> limits_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogLimitsTest, TheCountStandsBeforeTheSourcesNextLine) {
  ManualClock clock;
  LogLimitOptions o;
  o.Rate.Burst = 2;
  o.Clock = &clock;
  Make(o);
  EXPECT_TRUE(Offer(LogKind::kMessage, "127.0.0.2:5001", "m1"));
  EXPECT_TRUE(Offer(LogKind::kMessage, "127.0.0.2:5002", "m2"));
  EXPECT_FALSE(Offer(LogKind::kMessage, "127.0.0.2:5003", "m3")) << "the same address, any port";
  EXPECT_FALSE(Offer(LogKind::kMessage, "127.0.0.2:5004", "m4"));
  // Audit lines have buckets of their own; another source is not touched.
  EXPECT_TRUE(Offer(LogKind::kAudit, "127.0.0.2:5005", "a1"));
  EXPECT_TRUE(Offer(LogKind::kMessage, "127.0.0.3:6000", "n1"));
  EXPECT_TRUE(Offer(LogKind::kAudit, "127.0.0.2:5006", "a2"));
  EXPECT_FALSE(Offer(LogKind::kAudit, "127.0.0.2:5007", "a3"));
  clock.Advance(1s);
  EXPECT_TRUE(Offer(LogKind::kMessage, "127.0.0.2:5008", "m5"));
  EXPECT_TRUE(Offer(LogKind::kAudit, "127.0.0.2:5009", "a4"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"m1", "m2", "a1", "n1", "a2",
                                               "lan: 2 messages from 127.0.0.2 not logged (rate limit)", "m5",
                                               "lan: 1 audit events from 127.0.0.2 not logged (rate limit)", "a4"}));
}

TEST_F(LogLimitsTest, ASourceThatFallsSilentIsReportedByTheTimer) {
  LogLimitOptions o;
  o.Rate.Burst = 1;
  o.Rate.Refill = 1h;
  o.Rate.ReportEvery = 100ms;
  Make(o);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Offer(LogKind::kAudit, "10.0.0.5:1", "a1"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Offer(LogKind::kAudit, "10.0.0.5:1", "a"));
  ASSERT_TRUE(WaitFor([&] { return Lines().size() == 2; }, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms) << "not before it is due";
  EXPECT_EQ(Lines()[1], "lan: 3 audit events from 10.0.0.5 not logged (rate limit)");
  // Once told, nothing more is pending: the timer does not write again.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(Lines().size(), 2u);
  // Message lines of the same source have a bucket of their own, and their count its own line.
  EXPECT_TRUE(Offer(LogKind::kMessage, "10.0.0.5:2", "m"));
  EXPECT_FALSE(Offer(LogKind::kMessage, "10.0.0.5:2", "m"));
  ASSERT_TRUE(WaitFor([&] { return Lines().size() == 4; }, 3000ms));
  EXPECT_EQ(Lines()[3], "lan: 1 messages from 10.0.0.5 not logged (rate limit)");
}

// Connections closed before a whole line arrived are counted per source on their own lines,
// beside the lines left out, and told by the timer.
TEST_F(LogLimitsTest, ConnectionsDroppedBeforeTheirLineAreCountedPerSource) {
  LogLimitOptions o;
  o.Rate.Burst = 1;
  o.Rate.Refill = 1h;
  o.Rate.ReportEvery = 100ms;
  Make(o);
  const auto start = std::chrono::steady_clock::now();
  std::promise<void> done;
  boost::asio::post(rt_.Loop(), [&] {
    for (int i = 0; i < 3; ++i) limits_->Dropped(LogKind::kMessage, "10.0.0.6:" + std::to_string(5000 + i));
    limits_->Dropped(LogKind::kMessage, "10.0.0.7:1");
    done.set_value();
  });
  done.get_future().get();
  EXPECT_TRUE(Offer(LogKind::kMessage, "10.0.0.6:6000", "m1"));
  EXPECT_FALSE(Offer(LogKind::kMessage, "10.0.0.6:6001", "m2"));
  ASSERT_TRUE(WaitFor([&] { return Lines().size() == 4; }, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms) << "not before it is due";
  auto lines = Lines();
  EXPECT_EQ(lines[0], "m1");
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], "lan: 1 message connections from 10.0.0.7 closed before a whole line (cap, budget or deadline)");
  EXPECT_EQ(lines[2], "lan: 1 messages from 10.0.0.6 not logged (rate limit)");
  EXPECT_EQ(lines[3], "lan: 3 message connections from 10.0.0.6 closed before a whole line (cap, budget or deadline)");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(Lines().size(), 4u) << "told once";
}

// A flood of long messages from many sources fills the bucket of messages, never the one of the
// audit: the flooders' handshakes are still audited, and the message flood is counted.
TEST_F(LogLimitsTest, AMessageFloodLeavesTheAuditItsOwnRoom) {
  ManualClock clock;
  LogLimitOptions o;
  o.Clock = &clock;
  Make(o);
  const std::string big(1100, 'x');
  int logged = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string remote = "10.0.1." + std::to_string(i % 250) + ":" + std::to_string(40000 + i);
    logged += Offer(LogKind::kMessage, remote, big);
  }
  EXPECT_LT(logged, 300);
  EXPECT_LE(logged * (big.size() + LogLimits::kStampBytes), o.Rate.AllBurstBytes);
  EXPECT_TRUE(Offer(LogKind::kAudit, "10.0.1.7:41000", "audit: auth_denied"));
  EXPECT_FALSE(Offer(LogKind::kMessage, "10.0.1.8:41001", big)) << "the message bucket is empty";
}

}  // namespace
}  // namespace corvane::lan
