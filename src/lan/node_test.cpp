#include "lan/node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/budget.hpp"
#include "testing/lan_sockets.hpp"
#include "testing/manual_clock.hpp"

namespace corvane::lan {
namespace {

using namespace std::chrono_literals;
using namespace corvane::lan::testing;
using corvane::testing::ManualClock;

const std::string kSelfCode = "KEST-1111-2222-3333";

std::string beacon(std::string_view code, std::string_view name = "pc") {
  return EncodeBeacon(Peer{std::string(name), "u", "full", std::string(code), 45889, "", {}});
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rt_.Start()); }
  void TearDown() override {
    for (auto& n : nodes_) n->Stop();
    rt_.Join();
  }

  // Loopback, free ports, beacons to its own port (so that it hears itself), short periods,
  // the manual clock.
  NodeOptions Options() {
    NodeOptions o;
    o.ListenAddress = "127.0.0.1";
    o.UDPPort = FreePort(SOCK_DGRAM);
    o.TCPPort = FreePort(SOCK_STREAM);
    o.BeaconAddress = "127.0.0.1";
    o.BeaconInterval = 20ms;
    o.ReapInterval = 20ms;
    o.ReadTimeout = 2s;
    o.Clock = &clock_;
    return o;
  }

  std::shared_ptr<Node> Make(NodeOptions o, std::string code = kSelfCode) {
    auto n = NewNode(rt_.Loop(), Peer{"me", "asha", "full", std::move(code), 45889, "", {}}, std::move(o));
    n->OnMessage = [this](const std::string& remote, const Message& m) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(remote, m);
    };
    n->OnDropped = [this](const std::string& remote) {
      std::lock_guard lock(mu_);
      drops_.push_back(remote);
    };
    n->OnStatus = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      statuses_.push_back(line);
    };
    nodes_.push_back(n);
    return n;
  }

  std::shared_ptr<Node> Started(NodeOptions o, std::string code = kSelfCode) {
    auto n = Make(std::move(o), std::move(code));
    auto r = n->Start();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return n;
  }

  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  // How many status lines begin with `prefix`.
  std::size_t StatusCount(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : Statuses()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // How many connections from `source` (an address without its port) the node told it dropped.
  std::size_t Drops(std::string_view source) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : drops_) n += r.starts_with(std::string(source) + ":") ? 1 : 0;
    return n;
  }

  std::vector<std::pair<std::string, Message>> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

  static bool Has(const Node& n, std::string_view name) {
    for (const auto& p : n.Peers()) {
      if (p.Name == name) return true;
    }
    return false;
  }

  // Sends `data` and then a sentinel beacon; once the sentinel is in the table, `data` has been
  // handled (one socket, loopback: in order).
  void SendThenSync(Node& n, std::uint16_t port, std::string_view data) {
    static int seq = 0;
    const std::string name = "sentinel-" + std::to_string(++seq);
    sender_.Send(port, data);
    sender_.Send(port, beacon("SENTINEL", name));
    ASSERT_TRUE(WaitFor([&] { return Has(n, name); })) << "sentinel " << name;
  }

  // A client from loopback address `source` (127.0.0.2, ...) connected to `port`.
  std::unique_ptr<Client> From(const std::string& source, std::uint16_t port) {
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(c->ConnectFrom(source, port)) << source;
    return c;
  }
  // True when the node closed `c` within `limit`; false while it stays open.
  static bool ClosedWithin(Client& c, std::chrono::milliseconds limit) {
    bool closed = false;
    c.ReadAll(limit, &closed);
    return closed;
  }
  // Runs `f` on the loop and returns its result.
  template <class F>
  auto OnLoop(F f) {
    std::promise<decltype(f())> done;
    boost::asio::post(rt_.Loop(), [&] { done.set_value(f()); });
    return done.get_future().get();
  }
  bool HasMessage(std::string_view text) {
    for (const auto& [remote, m] : Messages()) {
      if (m.Text == text) return true;
    }
    return false;
  }

  Runtime rt_;
  ManualClock clock_;
  Sender sender_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Message>> messages_;
  std::vector<std::string> statuses_;
  std::vector<std::string> drops_;
};

TEST_F(NodeTest, NeverListsItselfThoughItHearsItsOwnBeacons) {
  NodeOptions o = Options();
  std::atomic<int> heard{0};
  o.OnPeer = [&](const std::string&, const Peer&) { ++heard; };
  auto n = Started(o);
  // Many beacon periods; the node's own beacons reach its own socket and are dropped.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(n->Peers().empty());
  EXPECT_EQ(heard.load(), 0);
  // The same bytes from elsewhere are dropped too: the device code decides.
  SendThenSync(*n, o.UDPPort, EncodeBeacon(n->Self));
  EXPECT_EQ(n->Peers().size(), 1u) << "only the sentinel";
}

TEST_F(NodeTest, DiscoveryRulesOverLoopback) {
  NodeOptions o = Options();
  auto n = Started(o);
  const auto port = o.UDPPort;

  SendThenSync(*n, port, beacon("KEST-AAAA-0000-0001", "alpha"));
  EXPECT_TRUE(Has(*n, "alpha"));

  // Magic exact; extra members and upper-case names accepted; a string service_port dropped.
  SendThenSync(*n, port, R"({"name":"lower","device_code":"B","magic":"kest-corvane-lan/1"})");
  SendThenSync(*n, port, R"({"name":"v2","device_code":"C","magic":"KEST-CORVANE-LAN/2"})");
  SendThenSync(*n, port, R"({"name":"extra","device_code":"D","magic":"KEST-CORVANE-LAN/1","more":{"x":[1]}})");
  SendThenSync(*n, port, R"({"NAME":"upper","DEVICE_CODE":"E","SERVICE_PORT":1,"MAGIC":"KEST-CORVANE-LAN/1"})");
  SendThenSync(*n, port, R"({"name":"strport","device_code":"F","service_port":"45889","magic":"KEST-CORVANE-LAN/1"})");
  SendThenSync(*n, port, "garbage that is not json at all");
  SendThenSync(*n, port, std::string(5000, '{'));  // longer than the buffer: cut, and not JSON
  EXPECT_FALSE(Has(*n, "lower"));
  EXPECT_FALSE(Has(*n, "v2"));
  EXPECT_TRUE(Has(*n, "extra"));
  EXPECT_TRUE(Has(*n, "upper"));
  EXPECT_FALSE(Has(*n, "strport"));

  // Without a device code the key is the sender's address: two such peers share one entry.
  SendThenSync(*n, port, beacon("", "nocode-1"));
  SendThenSync(*n, port, beacon("", "nocode-2"));
  EXPECT_FALSE(Has(*n, "nocode-1"));
  EXPECT_TRUE(Has(*n, "nocode-2"));
  for (const auto& p : n->Peers()) {
    EXPECT_EQ(p.IP, "127.0.0.1");
    EXPECT_EQ(p.LastSeen, clock_.Steady()) << "LastSeen from the clock seam";
    if (p.Name == "upper") {
      EXPECT_EQ(p.ServicePort, 1);
    }
  }
}

TEST_F(NodeTest, EmptyOwnCodeDropsBeaconsWithoutACode) {
  NodeOptions o = Options();
  auto n = Started(o, "");
  SendThenSync(*n, o.UDPPort, beacon("", "anon"));
  EXPECT_FALSE(Has(*n, "anon"));
}

TEST_F(NodeTest, PeerTableIsCappedUntilTheReaperMakesRoom) {
  NodeOptions o = Options();
  o.MaxPeers = 3;
  o.ReapInterval = 10ms;
  auto n = Started(o);
  for (int i = 1; i <= 3; ++i) sender_.Send(o.UDPPort, beacon("P" + std::to_string(i), "p" + std::to_string(i)));
  ASSERT_TRUE(WaitFor([&] { return n->Peers().size() == 3; }));
  sender_.Send(o.UDPPort, beacon("P4", "p4"));
  // A known peer still refreshes (its new name is visible), the new one stays out.
  clock_.Advance(10s);
  sender_.Send(o.UDPPort, beacon("P1", "p1-again"));
  ASSERT_TRUE(WaitFor([&] { return Has(*n, "p1-again"); }));
  EXPECT_FALSE(Has(*n, "p4"));
  EXPECT_EQ(n->Peers().size(), 3u);
  // 15 s after they were heard, P2 and P3 go at the next reap; P1 was refreshed.
  clock_.Advance(5s);
  ASSERT_TRUE(WaitFor([&] { return n->Peers().size() == 1; }));
  sender_.Send(o.UDPPort, beacon("P4", "p4"));
  EXPECT_TRUE(WaitFor([&] { return Has(*n, "p4"); }));
}

TEST_F(NodeTest, ReaperRemovesAPeerFifteenSecondsSilentOnTheFakeClock) {
  NodeOptions o = Options();
  o.ReapInterval = 5ms;
  auto n = Started(o);
  sender_.Send(o.UDPPort, beacon("Q", "quiet"));
  ASSERT_TRUE(WaitFor([&] { return Has(*n, "quiet"); }));
  clock_.Advance(15s - 1ms);
  std::this_thread::sleep_for(60ms);  // a dozen reaper ticks
  EXPECT_TRUE(Has(*n, "quiet"));
  EXPECT_TRUE(n->Peers()[0].Online(clock_.Steady()));
  clock_.Advance(1ms);
  EXPECT_TRUE(WaitFor([&] { return n->Peers().empty(); }));
}

TEST_F(NodeTest, MessageReachesOnMessageWithTheSendersAddress) {
  NodeOptions o = Options();
  auto n = Started(o);
  Client c;
  ASSERT_TRUE(c.Connect(o.TCPPort));
  ASSERT_TRUE(c.Send(R"({"from":"10.9.9.9:1","text":"hello <there>","at":"2026-01-01T00:00:00Z"})" "\n"));
  ASSERT_TRUE(WaitFor([&] { return Messages().size() == 1; }));
  auto [remote, m] = Messages()[0];
  EXPECT_EQ(remote, c.LocalAddr()) << "the connection's address, whatever \"from\" says";
  EXPECT_EQ(m.From, "10.9.9.9:1");
  EXPECT_EQ(m.Text, "hello <there>");
  EXPECT_EQ(m.At, "2026-01-01T00:00:00Z");
  bool closed = false;
  EXPECT_EQ(c.ReadAll(2s, &closed), "") << "the node never writes";
  EXPECT_TRUE(closed);
}

TEST_F(NodeTest, TwoLinesDeliverOnlyTheFirst) {
  NodeOptions o = Options();
  auto n = Started(o);
  Client c;
  ASSERT_TRUE(c.Connect(o.TCPPort));
  ASSERT_TRUE(c.Send(R"({"text":"one"})" "\n" R"({"text":"two"})" "\n"));
  bool closed = false;
  c.ReadAll(2s, &closed);
  EXPECT_TRUE(closed);
  Drain(rt_);
  auto got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.Text, "one");
}

TEST_F(NodeTest, LinesThatNeverEndOrRunOverTheBoundNeverReachOnMessage) {
  NodeOptions o = Options();
  o.ReadTimeout = 60s;  // far beyond any ceiling below, so that only the bound can close early
  auto n = Started(o);
  {
    // Closed before the line feed.
    Client c;
    ASSERT_TRUE(c.Connect(o.TCPPort));
    ASSERT_TRUE(c.Send(R"({"text":"cut"})"));
    c.Close();
  }
  {
    // Over the bound: dropped as unreadable, before any line feed comes and long before the
    // deadline.
    Client c;
    ASSERT_TRUE(c.Connect(o.TCPPort));
    std::string big = R"({"text":")" + std::string(kMaxLine, 'x');
    c.Send(big);
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    c.ReadAll(20s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    c.Send("\"}\n");
  }
  {
    // Undecodable.
    Client c;
    ASSERT_TRUE(c.Connect(o.TCPPort));
    ASSERT_TRUE(c.Send("{\"text\": 5}\n"));
    bool closed = false;
    c.ReadAll(2s, &closed);
    EXPECT_TRUE(closed);
  }
  {
    // Exactly at the bound, line feed included: delivered.
    Client c;
    ASSERT_TRUE(c.Connect(o.TCPPort));
    const std::string head = R"({"text":")";
    const std::string line = head + std::string(kMaxLine - head.size() - 3, 'y') + "\"}\n";
    ASSERT_EQ(line.size(), kMaxLine);
    ASSERT_TRUE(c.Send(line));
    ASSERT_TRUE(WaitFor([&] { return Messages().size() == 1; }));
  }
  auto got = Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.Text.size(), kMaxLine - 12);
  // Only the line over the bound was dropped by the node; the peer ended the first itself, and
  // the undecodable one was a whole line.
  EXPECT_EQ(Drops("127.0.0.1"), 1u);
}

TEST_F(NodeTest, ALineLaterThanTheDeadlineNeverArrives) {
  NodeOptions o = Options();
  o.ReadTimeout = 150ms;
  auto n = Started(o);
  Client c;
  ASSERT_TRUE(c.Connect(o.TCPPort));
  ASSERT_TRUE(c.Send(R"({"text":"slow")"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  c.ReadAll(10s, &closed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 100ms);
  c.Send("}\n");
  Drain(rt_);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Drops("127.0.0.1"), 1u) << "closed at the deadline";
}

TEST_F(NodeTest, StopTwiceAndBeforeAnythingRan) {
  auto never = Make(Options());
  never->Stop();
  never->Stop();
  EXPECT_FALSE(never->Start()) << "a stopped node does not start";

  NodeOptions o = Options();
  auto n = Started(o);
  n->Stop();  // before the posted tasks have run, most likely
  n->Stop();
  Drain(rt_);
  EXPECT_TRUE(PortFree(SOCK_DGRAM, o.UDPPort));
  EXPECT_TRUE(PortFree(SOCK_STREAM, o.TCPPort));

  NodeOptions o2 = Options();
  auto m = Started(o2);
  sender_.Send(o2.UDPPort, beacon("Z", "z"));
  ASSERT_TRUE(WaitFor([&] { return Has(*m, "z"); }));
  m->Stop();
  Drain(rt_);
  EXPECT_TRUE(PortFree(SOCK_DGRAM, o2.UDPPort)) << "the pending receive ended with the close";
  EXPECT_TRUE(PortFree(SOCK_STREAM, o2.TCPPort));
  EXPECT_TRUE(Has(*m, "z")) << "the peer table stays as it was";
  m->Stop();
}

// Stop closes the message connections still reading, at once rather than at their deadline,
// and once the loop is gone nothing holds the node.
TEST_F(NodeTest, StopClosesReadingConnectionsAndLeavesNothingHoldingTheNode) {
  NodeOptions o = Options();
  o.ReadTimeout = 60s;
  auto n = Started(o);
  Client slow;
  ASSERT_TRUE(slow.Connect(o.TCPPort));
  ASSERT_TRUE(slow.Send(R"({"type":)"));
  ASSERT_TRUE(WaitFor([&] { return OnLoop([&] { return ByteBudget::Of(rt_.Loop()).Total(); }) > 0; }));
  n->Stop();
  EXPECT_TRUE(ClosedWithin(slow, 5s)) << "the reading connection outlived the stop";
  EXPECT_TRUE(Messages().empty());

  std::weak_ptr<Node> gone;
  {
    Runtime rt;
    ASSERT_TRUE(rt.Start());
    NodeOptions o2 = Options();
    o2.ReadTimeout = 60s;
    auto m = NewNode(rt.Loop(), Peer{"me", "asha", "full", kSelfCode, 45889, "", {}}, o2);
    ASSERT_TRUE(m->Start());
    gone = m;
    Client reading;
    ASSERT_TRUE(reading.Connect(o2.TCPPort));
    ASSERT_TRUE(reading.Send(R"({"type":)"));
    ASSERT_TRUE(WaitFor([&] {
      std::promise<std::size_t> total;
      boost::asio::post(rt.Loop(), [&] { total.set_value(ByteBudget::Of(rt.Loop()).Total()); });
      return total.get_future().get() > 0;
    }));
    StopAndEndTheLoop(rt, [&] { m->Stop(); });
  }
  EXPECT_TRUE(gone.expired()) << "a stopped node is still held";
}

// A port in use fails Start with the system's error under the step's prefix, and leaves the
// other port free: after a failed TCP listen the UDP socket is closed again at once.
TEST_F(NodeTest, PortInUseFailsWithTheSystemsErrorAndHoldsNothing) {
  struct Case {
    int heldType;
    std::string_view prefix;
  };
  for (const Case& c : {Case{SOCK_DGRAM, "lan: udp listen: listen udp4 127.0.0.1:"},
                        Case{SOCK_STREAM, "lan: tcp listen: listen tcp 127.0.0.1:"}}) {
    NodeOptions o = Options();
    const int held = Hold(c.heldType, c.heldType == SOCK_DGRAM ? o.UDPPort : o.TCPPort);
    ASSERT_GE(held, 0);
    auto r = Make(o)->Start();
    ::close(held);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": bind: Address already in use")) << r.error().message();
    EXPECT_EQ(r.error().Errno(), EADDRINUSE);
    EXPECT_TRUE(PortFree(SOCK_DGRAM, o.UDPPort)) << c.prefix;
    EXPECT_TRUE(PortFree(SOCK_STREAM, o.TCPPort)) << c.prefix;
  }
}

TEST_F(NodeTest, WithoutBroadcastItStillReceivesBeaconsAndMessages) {
  NodeOptions o = Options();
  o.BeaconAddress = "not an address";
  auto n = Started(o);
  sender_.Send(o.UDPPort, beacon("W", "w"));
  EXPECT_TRUE(WaitFor([&] { return Has(*n, "w"); }));
  Client c;
  ASSERT_TRUE(c.Connect(o.TCPPort));
  ASSERT_TRUE(c.Send("{\"text\":\"still\"}\n"));
  EXPECT_TRUE(WaitFor([&] { return Messages().size() == 1; }));
}

TEST_F(NodeTest, BeaconsGoToTheTargetEveryPeriod) {
  // A listener stands in for another agent at the beacon target.
  NodeOptions o = Options();
  const std::uint16_t target = FreePort(SOCK_DGRAM);
  const int fd = Hold(SOCK_DGRAM, target);
  ASSERT_GE(fd, 0);
  o.BeaconTargetPort = target;
  o.BeaconInterval = 50ms;
  auto n = Started(o);
  std::vector<std::string> got;
  const auto start = std::chrono::steady_clock::now();
  while (got.size() < 4 && std::chrono::steady_clock::now() - start < 3s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[2048];
    const ssize_t len = ::recv(fd, buf, sizeof buf, 0);
    if (len > 0) got.emplace_back(buf, static_cast<std::size_t>(len));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& g : got) EXPECT_EQ(g, EncodeBeacon(n->Self));
  EXPECT_GE(took, 140ms) << "the first at once, then one per period";
}

TEST_F(NodeTest, FailedAcceptsPauseInsteadOfSpinning) {
  NodeOptions o = Options();
  auto n = Started(o);
  Drain(rt_);
  {
    FdExhaustion fds(1);
    Client c;
    ASSERT_TRUE(c.Connect(o.TCPPort)) << "the client takes the last descriptor";
    ASSERT_TRUE(c.Send("{\"text\":\"patient\"}\n"));
    // The node cannot accept (too many open files); the connection waits in the backlog.
    const auto cpu0 = CpuTime();
    std::this_thread::sleep_for(500ms);
    const auto cpu = CpuTime() - cpu0;
    EXPECT_LT(cpu, 150ms) << "the loop spun on the failing accept";
    EXPECT_TRUE(Messages().empty());
    fds.Release(4);
    EXPECT_TRUE(WaitFor([&] { return Messages().size() == 1; }, 3s)) << "accepting resumed";
  }
  EXPECT_EQ(StatusCount("lan: message listener stopped: accept tcp 127.0.0.1:"), 1u);
  EXPECT_EQ(StatusCount("lan: message listener resumed"), 1u);
}

// A listener that peers can starve of descriptors again and again says so once a minute at most.
TEST_F(NodeTest, ListenerOutagesAreToldOnceAMinuteAtMost) {
  NodeOptions o = Options();
  auto said = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  auto n = Make(o);
  n->OnStatus = [said](const std::string& line) {
    std::lock_guard lock(said->first);
    said->second.push_back(line);
  };
  ASSERT_TRUE(n->Start());
  Drain(rt_);
  auto told = [said] {
    std::lock_guard lock(said->first);
    return said->second;
  };
  bool toldNow = false;  // whether the coming outage is to be told
  const auto outage = [&] {
    // Only what lives on this stack is touched while no descriptor is free (see below).
    std::size_t before = 0;
    {
      std::lock_guard lock(said->first);
      before = said->second.size();
    }
    Client c;
    {
      FdExhaustion fds(1);
      ASSERT_TRUE(c.Connect(o.TCPPort));
      ASSERT_TRUE(c.Send("{\"text\":\"x\"}\n"));
      // The accept has failed once the listener's line is in, or, when it is not told, a while.
      WaitFor([&] { return told().size() > before; }, toldNow ? 20s : 500ms);
    }
    bool closed = false;
    c.ReadAll(20s, &closed);
    EXPECT_TRUE(closed) << "accepted once descriptors were back";
    // The node may have taken `c` with a descriptor it gave back late and failed on the empty
    // queue after it, so a connection made now shows when the node can accept again: the next
    // outage is then one of its own, not the rest of this one.
    Client after;
    ASSERT_TRUE(after.Connect(o.TCPPort));
    ASSERT_TRUE(after.Send("{\"text\":\"y\"}\n"));
    closed = false;
    after.ReadAll(20s, &closed);
    EXPECT_TRUE(closed) << "accepted after the outage";
  };
  const std::vector<std::string> once{"lan: message listener stopped: accept tcp 127.0.0.1:" +
                                          std::to_string(o.TCPPort) + ": Too many open files; trying again",
                                      "lan: message listener resumed"};
  toldNow = true;
  outage();
  toldNow = false;
  outage();
  EXPECT_EQ(told(), once);
  clock_.Advance(61s);
  toldNow = true;
  outage();
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(told(), twice);
}

// An accept that fails for want of a descriptor when no connection waits (the one after a
// connection that took the last descriptor) ends its outage once descriptors are back, though
// no connection comes to show it.
TEST_F(NodeTest, AListenerOutageWithNoConnectionWaitingEndsWhenDescriptorsAreBack) {
  NodeOptions o = Options();
  o.ReadTimeout = 60s;  // the connection holds its descriptor until the test ends
  auto said = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  auto n = Make(o);
  n->OnStatus = [said](const std::string& line) {
    std::lock_guard lock(said->first);
    said->second.push_back(line);
  };
  ASSERT_TRUE(n->Start());
  Drain(rt_);
  auto told = [said] {
    std::lock_guard lock(said->first);
    return said->second;
  };
  Client c;
  {
    // One descriptor for the client and one for the node's accept of it; the accept after it
    // finds none.
    FdExhaustion fds(2);
    ASSERT_TRUE(c.Connect(o.TCPPort));
    WaitFor([&] { return !told().empty(); }, 20s);
  }
  EXPECT_TRUE(WaitFor([&] { return told().size() == 2; }, 20s));
  EXPECT_EQ(told(), (std::vector<std::string>{"lan: message listener stopped: accept tcp 127.0.0.1:" +
                                                   std::to_string(o.TCPPort) + ": Too many open files; trying again",
                                               "lan: message listener resumed"}));
}

// A node that cannot send its beacon (here it has no descriptor for the socket, as a desktop
// without its network has no route) says so once, tries again on every tick, and says once that
// beacons go out again when they do.
TEST_F(NodeTest, BeaconsThatCannotBeSentAreTriedAgainAndToldOnce) {
  NodeOptions o = Options();
  const std::uint16_t target = FreePort(SOCK_DGRAM);
  const int fd = Hold(SOCK_DGRAM, target);
  ASSERT_GE(fd, 0);
  o.BeaconTargetPort = target;
  // While no descriptor is free, only what lives on this stack is touched: the sanitizer's own
  // checks of the fixture's object need a descriptor too.
  struct Said {
    std::mutex mu;
    std::vector<std::string> lines;
    std::size_t beacons() {
      std::lock_guard lock(mu);
      std::size_t n = 0;
      for (const auto& l : lines) n += l.starts_with("lan: beacons") ? 1 : 0;
      return n;
    }
  };
  auto said = std::make_shared<Said>();
  auto n = Make(o);
  n->OnStatus = [said](const std::string& line) {
    std::lock_guard lock(said->mu);
    said->lines.push_back(line);
  };
  // The loop is held until the descriptors are gone, so that the first beacon already fails.
  std::promise<void> release;
  boost::asio::post(rt_.Loop(), [f = release.get_future().share()] { f.wait(); });
  ASSERT_TRUE(n->Start());
  std::size_t whileGone = 0;
  {
    FdExhaustion fds(0);
    release.set_value();
    WaitFor([&] { return said->beacons() == 1; });
    // Many ticks later, still one line. (The listener, short of descriptors too, has its own.)
    std::this_thread::sleep_for(200ms);
    whileGone = said->beacons();
  }
  EXPECT_EQ(whileGone, 1u);
  const auto stopped = std::find_if(said->lines.begin(), said->lines.end(),
                                    [](const std::string& l) { return l.starts_with("lan: beacons"); });
  ASSERT_NE(stopped, said->lines.end());
  EXPECT_TRUE(stopped->starts_with("lan: beacons stopped: write udp 127.0.0.1:")) << *stopped;
  EXPECT_TRUE(stopped->ends_with(": Too many open files; trying again every 20 ms")) << *stopped;
  EXPECT_TRUE(WaitFor([&] { return said->beacons() == 2; }));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "a beacon arrived after the socket could be made";
  ::close(fd);
  std::lock_guard lock(said->mu);
  EXPECT_EQ(said->lines.back(), "lan: beacons resumed");
}

// The 17th connection from one source is closed at once, unread, while another source still
// gets in; a closed connection makes room for the source again.
TEST_F(NodeTest, SeventeenthConnectionFromOneSourceIsClosedUnread) {
  NodeOptions o = Options();
  o.ReadTimeout = 10s;
  auto n = Started(o);
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 16; ++i) flood.push_back(From("127.0.0.2", o.TCPPort));
  auto extra = From("127.0.0.2", o.TCPPort);
  extra->Send("{\"text\":\"seventeenth\"}\n");
  EXPECT_TRUE(ClosedWithin(*extra, 2s));
  auto neighbour = From("127.0.0.3", o.TCPPort);
  ASSERT_TRUE(neighbour->Send("{\"text\":\"neighbour\"}\n"));
  ASSERT_TRUE(WaitFor([&] { return HasMessage("neighbour"); }));
  EXPECT_EQ(Messages()[0].first, neighbour->LocalAddr());
  for (auto& c : flood) EXPECT_FALSE(ClosedWithin(*c, 1ms)) << "the sixteen stay";
  // One of the sixteen says its line and goes: the source may open one more.
  ASSERT_TRUE(flood[3]->Send("{\"text\":\"fourth\"}\n"));
  ASSERT_TRUE(WaitFor([&] { return HasMessage("fourth"); }));
  EXPECT_TRUE(ClosedWithin(*flood[3], 2s));
  auto again = From("127.0.0.2", o.TCPPort);
  ASSERT_TRUE(again->Send("{\"text\":\"again\"}\n"));
  EXPECT_TRUE(WaitFor([&] { return HasMessage("again"); }));
  EXPECT_FALSE(HasMessage("seventeenth"));
  EXPECT_EQ(Drops("127.0.0.2"), 1u) << "the seventeenth";
  EXPECT_EQ(Drops("127.0.0.3"), 0u);
}

// At the bound in all, a quieter source's newcomer takes the busiest source's oldest place; the
// busiest source's own newcomer is closed unread.
TEST_F(NodeTest, AtTheBoundInAllAQuietNeighbourStillGetsIn) {
  NodeOptions o = Options();
  o.ReadTimeout = 10s;
  o.MaxConnections = 4;
  auto n = Started(o);
  std::vector<std::unique_ptr<Client>> a;
  for (int i = 0; i < 4; ++i) a.push_back(From("127.0.0.2", o.TCPPort));
  auto b = From("127.0.0.3", o.TCPPort);
  EXPECT_TRUE(ClosedWithin(*a[0], 2s)) << "the flood's oldest made room";
  auto a5 = From("127.0.0.2", o.TCPPort);
  a5->Send("{\"text\":\"a5\"}\n");
  EXPECT_TRUE(ClosedWithin(*a5, 2s)) << "the busiest source's newcomer is refused";
  ASSERT_TRUE(b->Send("{\"text\":\"quiet\"}\n"));
  ASSERT_TRUE(WaitFor([&] { return HasMessage("quiet"); }));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(ClosedWithin(*a[i], 1ms)) << i;
  EXPECT_FALSE(HasMessage("a5"));
  EXPECT_EQ(Drops("127.0.0.2"), 2u) << "the oldest made room, the newcomer refused";
  EXPECT_EQ(Drops("127.0.0.3"), 0u);
}

// The sender's address comes from the accept: a peer that resets at once is still named.
TEST_F(NodeTest, APeerThatResetsAtOnceIsStillNamed) {
  NodeOptions o = Options();
  auto n = Started(o);
  Drain(rt_);
  // The loop is held while the peer connects, says its line and resets, so that the accept
  // comes after the reset.
  std::promise<void> release;
  boost::asio::post(rt_.Loop(), [f = release.get_future().share()] { f.wait(); });
  auto c = From("127.0.0.2", o.TCPPort);
  const std::string local = c->LocalAddr();
  ASSERT_TRUE(c->Send("{\"text\":\"gone\"}\n"));
  c->Reset();
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return HasMessage("gone"); }));
  EXPECT_EQ(Messages()[0].first, local);
  EXPECT_TRUE(local.starts_with("127.0.0.2:")) << local;
}

// Unfinished lines count in the loop's byte budget; past it the connection holding the most is
// closed and the others go on.
TEST_F(NodeTest, TheBiggestUnfinishedLineIsClosedWhenTheBudgetRunsOver) {
  NodeOptions o = Options();
  o.ReadTimeout = 10s;
  auto n = Started(o);
  auto big = From("127.0.0.2", o.TCPPort);
  auto small = From("127.0.0.3", o.TCPPort);
  ASSERT_TRUE(big->Send("{\"text\":\"" + std::string(30000, 'b')));
  ASSERT_TRUE(small->Send("{\"text\":\"small"));
  auto total = [&] { return OnLoop([&] { return ByteBudget::Of(rt_.Loop()).Total(); }); };
  ASSERT_TRUE(WaitFor([&] { return total() >= 30005; })) << "both held: " << total();
  EXPECT_LT(total(), 2 * kMaxLine) << "held as they grow, not reserved";
  OnLoop([&] {
    ByteBudget::Of(rt_.Loop()).SetLimit(ByteBudget::Of(rt_.Loop()).Total() + 1000);
    return 0;
  });
  auto late = From("127.0.0.4", o.TCPPort);
  ASSERT_TRUE(late->Send("{\"text\":\"" + std::string(3000, 'l')));
  EXPECT_TRUE(ClosedWithin(*big, 2s)) << "the biggest holder goes";
  ASSERT_TRUE(small->Send("\"}\n"));
  ASSERT_TRUE(late->Send("\"}\n"));
  ASSERT_TRUE(WaitFor([&] { return HasMessage("small") && HasMessage(std::string(3000, 'l')); }));
  EXPECT_EQ(total(), 0u) << "every byte given back";
  big->Send("\"}\n");
  Drain(rt_);
  EXPECT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Drops("127.0.0.2"), 1u) << "over the budget";
  EXPECT_EQ(Drops("127.0.0.3") + Drops("127.0.0.4"), 0u);
}

// Whatever a handler throws becomes one report and a closed connection; the node goes on.
TEST_F(NodeTest, AHandlerThatThrowsClosesItsConnectionOnly) {
  struct Case {
    const char* text;
    std::function<void()> raise;
    std::string want;
  };
  const Case cases[] = {
      {"std", [] { throw std::runtime_error("boom"); }, "boom"},
      {"alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"other", [] { throw 7; }, "unknown exception"},
  };
  NodeOptions o = Options();
  auto n = Make(o);
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> errors;
  n->OnMessage = [&](const std::string& remote, const Message& msg) {
    for (const auto& c : cases) {
      if (msg.Text == c.text) c.raise();
    }
    std::lock_guard lock(mu_);
    messages_.emplace_back(remote, msg);
  };
  n->OnError = [&](const std::string& remote, const std::string& error) {
    std::lock_guard lock(m);
    errors.emplace_back(remote, error);
  };
  ASSERT_TRUE(n->Start());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto c = From("127.0.0.2", o.TCPPort);
    ASSERT_TRUE(c->Send("{\"text\":\"" + std::string(cases[i].text) + "\"}\n"));
    EXPECT_TRUE(ClosedWithin(*c, 2s)) << cases[i].text;
    ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(m); return errors.size() == i + 1; })) << cases[i].text;
    std::lock_guard lock(m);
    EXPECT_EQ(errors[i], (std::pair<std::string, std::string>{c->LocalAddr(), cases[i].want}));
  }
  auto after = From("127.0.0.3", o.TCPPort);
  ASSERT_TRUE(after->Send("{\"text\":\"still here\"}\n"));
  EXPECT_TRUE(WaitFor([&] { return HasMessage("still here"); }));
}

}  // namespace
}  // namespace corvane::lan
