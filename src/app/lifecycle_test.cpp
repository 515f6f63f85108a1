#include "app/lifecycle.hpp"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.hpp"

#include "base/fs.hpp"
#include "testing/devportal.hpp"
#include "testing/lan_sockets.hpp"
#include "testing/recording_logger.hpp"
#include "testing/support.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(LifecycleTest, AddressInUseIsToldApartByItsText) {
  // Upper and mixed case must match because the text is lower-cased first; the last case shows
  // that the word "address" alone is not enough.
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"lan: udp listen: bind: Address already in use", true},
      {"lan: udp listen: Only one usage of each socket address is normally permitted", true},
      {"lan: tcp listen: EADDRINUSE", true},
      {"lan: udp listen: Permission denied", false},
      {"lan: tcp listen: address not available", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAddressInUse(Fail(c.text)), c.want) << c.text;
  // A success has no error text, so isAddressInUse must answer before it reads one.
  EXPECT_FALSE(isAddressInUse(Result<void>{}));
}

TEST(LifecycleTest, RoleForProfile) {
  EXPECT_EQ(roleForProfile("service"), "service");
  EXPECT_EQ(roleForProfile("full"), "full");
  EXPECT_EQ(roleForProfile("Service"), "full");
}

// The whole lifecycle in this process, on loopback only: the LAN node binds 127.0.0.1 on free
// ports and sends its beacons to 127.0.0.1, never to the broadcast address.
class AgentLifecycleTest : public ::testing::Test {
 protected:
  // The offered version is above the agent's own 1.1.0, so a check that reaches the portal finds
  // an update.
  static void SetUpTestSuite() { suite_.Start({"--update-version", "9.9.9"}); }
  static void TearDownTestSuite() { suite_.Stop(); }

  void SetUp() override {
    auto fresh = suite_.Fresh();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    portal_ = *fresh;
    // startAgent only posts work to the loop and the pool; without a started runtime no heartbeat
    // would tick.
    ASSERT_TRUE(rt_.Start().has_value());
    cfg_.PortalURL = portal_->url();
    cfg_.PortalPublicKey = portal_->publicKey();
    cfg_.AutoUpdate = true;
    // The first tick comes one period after the start, not at once, so a short period keeps the
    // tests quick.
    cfg_.HeartbeatInterval = 100ms;
    options_.ProfileDir = dir_.path();
    options_.Node.ListenAddress = "127.0.0.1";
    options_.Node.UDPPort = lan::testing::FreePort(SOCK_DGRAM);
    options_.Node.TCPPort = lan::testing::FreePort(SOCK_STREAM);
    options_.Node.BeaconAddress = "127.0.0.1";
    options_.Service.ListenAddress = "127.0.0.1";
  }

  // Runs startAgent on its own thread until `until` holds or five seconds pass, then stops it.
  template <typename Pred>
  void runUntil(Pred until) {
    // The agent thread borrows stop and cfg_ by reference, which holds because it is joined before
    // this function returns; cfg_ must not change meanwhile.
    std::stop_source stop;
    std::thread agent([&] {
      startAgent(stop.get_token(), rt_, logger_, "desk-7", "KEST-0A1B-2C3D-4E5F", cfg_, options_);
    });
    // Running out of time is not a failure here; the test's own expectations must notice that the
    // condition never held.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!until() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // startAgent looks at the token only after its whole setup, so even an early stop lets it go
    // through every start step. After the join its shutdown line is in the log.
    stop.request_stop();
    agent.join();
  }

  // An unreadable request list counts as zero, so the lower bound in ChecksNeverOverlap also
  // proves that the list was read.
  std::size_t updateRequests() const {
    auto requests = portal_->Requests();
    if (!requests) return 0;
    std::size_t n = 0;
    for (const auto& r : *requests) n += r.getString("path") == "/api/v1/update" ? 1 : 0;
    return n;
  }

  static inline portal::SuitePortal suite_;
  portal::DevPortal* portal_ = nullptr;
  Runtime rt_;
  corvane::testing::TempDir dir_;
  // Shared, because an update check still on the pool when startAgent returns keeps the logger
  // alive through the heartbeat.
  std::shared_ptr<log::RecordingLogger> logger_ = std::make_shared<log::RecordingLogger>();
  config::Config cfg_;
  AgentOptions options_;
};

TEST_F(AgentLifecycleTest, FullProfileAnnouncesLogsUpdatesAndStopsInOrder) {
  runUntil([&] { return logger_->Has("main: update available -> 9.9.9"); });
  const auto lines = logger_->lines();
  // Start, LAN, update and shutdown make four; later ticks may add further update lines. The first
  // two have fixed places because startAgent writes them before it starts the heartbeat.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "KEST Corvane Remote v1.1.0 starting \u2014 device=KEST-0A1B-2C3D-4E5F profile=full "
                      "host=desk-7 portal=" + portal_->url());
  // The number is lan::MessagePort, which startAgent prints whatever port the node was given, so
  // the free ports picked in SetUp do not change it.
  EXPECT_EQ(lines[1], "main: LAN discovery + messaging active on :45889");
  EXPECT_TRUE(logger_->Has("main: update available -> 9.9.9"));
  EXPECT_EQ(lines.back(), "main: shutdown requested; stopping agent");
  EXPECT_EQ(logger_->CountOf("main: shutdown requested"), 1u);
  EXPECT_FALSE(logger_->Has("host service")) << "a full profile runs no host service";
  EXPECT_FALSE(logger_->Has("no portal public key"));
  // The node was stopped: its ports are free again.
  EXPECT_TRUE(lan::testing::WaitFor([&] { return lan::testing::PortFree(SOCK_DGRAM, options_.Node.UDPPort); }));
}

// A signed version is still outside text: its line feed cannot start a line of its own.
TEST_F(AgentLifecycleTest, UpdateVersionInTheLogIsEscaped) {
  ASSERT_TRUE(portal_->SetKnobs(json::Write(json::Value::Object(
      {{"update_version", json::Value::String("9.9.9\n2027/01/03 01:00:00 main: shutdown requested\x1b[2J")}}))));
  runUntil([&] { return logger_->Has("main: update available -> "); });
  EXPECT_TRUE(logger_->Has("main: update available -> 9.9.9\\n2027/01/03 01:00:00 main: shutdown "
                           "requested\\x1b[2J"));
  for (const std::string& line : logger_->lines()) {
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
  }
}

TEST_F(AgentLifecycleTest, StartLineMasksThePortalsPassword) {
  cfg_.PortalURL = "https://support:secret@portal.example:8443/base";
  cfg_.AutoUpdate = false;
  runUntil([&] { return logger_->Has(" starting "); });
  ASSERT_FALSE(logger_->lines().empty());
  EXPECT_TRUE(logger_->lines()[0].ends_with(" portal=https://support:***@portal.example:8443/base"))
      << logger_->lines()[0];
  EXPECT_FALSE(logger_->Has("secret"));
}

TEST_F(AgentLifecycleTest, AutoUpdateOffTicksWithoutAsking) {
  cfg_.AutoUpdate = false;
  const auto t0 = std::chrono::steady_clock::now();
  // Long enough for about three ticks, each of which returns before it posts a check.
  runUntil([&] { return std::chrono::steady_clock::now() - t0 > 400ms; });
  EXPECT_EQ(updateRequests(), 0u);
  EXPECT_FALSE(logger_->Has("update available"));
}

// A portal that holds each check for longer than the period sees one check at a time.
TEST_F(AgentLifecycleTest, ChecksNeverOverlap) {
  // With a check starting at 100 ms and held until 550, the ticks in between are dropped; the next
  // checks start near 600 and 1,100 ms, which gives the upper bound of three.
  ASSERT_TRUE(portal_->SetKnobs(R"({"delay_ms":450})").has_value());
  const auto t0 = std::chrono::steady_clock::now();
  runUntil([&] { return std::chrono::steady_clock::now() - t0 > 1200ms; });
  // Ticks every 100 ms for 1.2 s would be 12 checks; one at a time they are 2 or 3.
  EXPECT_GE(updateRequests(), 1u);
  EXPECT_LE(updateRequests(), 3u);
}

TEST_F(AgentLifecycleTest, ServiceProfileWithKeyRunsTheHostService) {
  ASSERT_TRUE(fs::WriteWhole(dir_.Join("profile"), "service\n").has_value());
  // The service is configured with port 0 and the system picks one, so the match ends at the
  // colon.
  runUntil([&] { return logger_->Has("main: RBAC host service listening on 127.0.0.1:"); });
  EXPECT_THAT(logger_->lines()[0], HasSubstr(" profile=service "));
  EXPECT_EQ(logger_->CountOf("RBAC host service listening"), 1u);
}

TEST_F(AgentLifecycleTest, ServiceProfileWithoutKeyWarnsAndRunsNoService) {
  ASSERT_TRUE(fs::WriteWhole(dir_.Join("profile"), "service\n").has_value());
  cfg_.PortalPublicKey.clear();
  cfg_.AutoUpdate = false;
  // The warning is written before this line, and the host service is decided after it but before
  // the join, so both can be judged once runUntil returns.
  runUntil([&] { return logger_->Has("main: LAN discovery"); });
  const auto lines = logger_->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("main: no portal public key is set"));
  EXPECT_THAT(lines[1], HasSubstr("PortalPublicKeyPinned"));
  EXPECT_THAT(lines[1], HasSubstr("KEST_PORTAL_PUBLIC_KEY"));
  EXPECT_THAT(lines[1], HasSubstr("/api/v1/pubkey"));
  EXPECT_FALSE(logger_->Has("host service")) << "neither started nor reported as failed";
}

TEST_F(AgentLifecycleTest, NodeThatCannotBindIsReportedAndTheAgentRunsOn) {
  // The socket must stay open until runUntil returns, or the node could bind the port and the
  // refusal would not happen.
  const int held = lan::testing::Hold(SOCK_DGRAM, options_.Node.UDPPort);
  ASSERT_GE(held, 0);
  runUntil([&] { return logger_->Has("main: another copy of"); });
  ::close(held);
  EXPECT_TRUE(logger_->Has(
      "main: another copy of KEST Corvane Remote is already running on this computer, so this one "
      "will not answer on the local network. Close the other one and start this again. Remote "
      "support still works."));
  EXPECT_FALSE(logger_->Has("LAN discovery + messaging active"));
  // Ending with the ordinary shutdown line shows that startAgent went on to its wait without a
  // node.
  EXPECT_EQ(logger_->lines().back(), "main: shutdown requested; stopping agent");
}

// Message and audit lines of LAN peers are limited per source address; what is left out is
// counted in the log, and a quiet neighbour is not touched by another source's flood.
TEST_F(AgentLifecycleTest, LanLinesAreLimitedPerSourceAndTheRestCounted) {
  ASSERT_TRUE(fs::WriteWhole(dir_.Join("profile"), "service\n").has_value());
  cfg_.AutoUpdate = false;
  options_.LogLimits.Rate.Burst = 3;
  // No allowance comes back during the test, so the counts are exact: of 8 messages 3 are logged
  // and 5 counted, of 5 audit events 3 and 2.
  options_.LogLimits.Rate.Refill = 1h;
  options_.LogLimits.Rate.ReportEvery = 200ms;
  auto send = [](const std::string& from, std::uint16_t port, const std::string& line) {
    lan::testing::Client c;
    if (c.ConnectFrom(from, port)) c.Send(line);
    c.ReadAll(2s);
  };
  // The condition is polled again and again; without this flag each poll would send another flood
  // and spoil the counts.
  bool sent = false;
  runUntil([&] {
    const std::string listening = "main: RBAC host service listening on 127.0.0.1:";
    if (!logger_->Has(listening)) return false;
    if (!sent) {
      sent = true;
      std::uint16_t servicePort = 0;
      for (const auto& l : logger_->lines()) {
        // The log line is the only place the test learns the chosen port: the digits after the
        // prefix are parsed.
        if (l.starts_with(listening)) servicePort = static_cast<std::uint16_t>(std::stoi(l.substr(listening.size())));
      }
      for (int i = 0; i < 8; ++i) {
        send("127.0.0.2", options_.Node.TCPPort, "{\"text\":\"flood " + std::to_string(i) + "\"}\n");
        if (i % 4 == 0) send("127.0.0.3", options_.Node.TCPPort, "{\"text\":\"quiet\"}\n");
      }
      // An empty line carries no token, so each connection yields one auth_denied event.
      for (int i = 0; i < 5; ++i) send("127.0.0.2", servicePort, "\n");
    }
    return logger_->Has("lan: 5 messages from 127.0.0.2 not logged (rate limit)") &&
           logger_->Has("lan: 2 audit events from 127.0.0.2 not logged (rate limit)");
  });
  EXPECT_TRUE(logger_->Has("lan: 5 messages from 127.0.0.2 not logged (rate limit)"));
  EXPECT_TRUE(logger_->Has("lan: 2 audit events from 127.0.0.2 not logged (rate limit)"));
  EXPECT_EQ(logger_->CountOf("lan message from 127.0.0.2:"), 3u);
  // The neighbour sends at i = 0 and i = 4 only, which stays below the burst of 3.
  EXPECT_EQ(logger_->CountOf("lan message from 127.0.0.3:"), 2u) << "the neighbour is never limited";
  // Three audit lines still pass although the same address has used up its message allowance: the
  // two kinds are counted apart.
  EXPECT_EQ(logger_->CountOf("audit: auth_denied map[error:no auth token remote:127.0.0.2:"), 3u);
}

}  // namespace
}  // namespace corvane::app
