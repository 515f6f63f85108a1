/*
 * Runs the resolver against small UDP name servers on the loopback address, so the lookups here
 * depend on no real one. A test hands `FakeNameServer` a function from question to datagram,
 * `setup` points `Resolve` at that server's port, and the server's own thread answers while
 * `Resolve` blocks the test's thread. `reply` builds a datagram by editing the question itself, so
 * that identifier and question match what `readAnswer` demands. The tests compare addresses or
 * exact error texts, and where waiting matters they bound the elapsed time too.
 */
#include "portal/resolve.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/fs.hpp"
#include "testing/support.hpp"

namespace corvane::portal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A name server on 127.0.0.1 that hands every question to `answer`, which returns the datagram
// to send back, or "" to drop the question as a broken resolver does.
class FakeNameServer {
 public:
  using Answerer = std::function<std::string(const std::string& question)>;
  explicit FakeNameServer(Answerer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0, so the system picks a free one and several servers can run
    // side by side; getsockname reads the choice back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because `serve` uses the bound socket from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNameServer() {
    // The order matters: `serve` polls `fd_` until it sees the flag, within about 50 ms when idle,
    // so the socket may close only after the join.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The default hosts file does not exist, so the machine's own entries cannot answer in the
  // server's place.
  ResolverSetup setup(const std::string& hostsFile = "/nonexistent/hosts") const {
    return {.hostsFile = hostsFile, .servers = {{"127.0.0.1", port_}}};
  }
  int questions() const { return questions_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // Counted before the answerer runs, so dropped questions count too; one round of `Resolve`
      // adds two, one per address family.
      ++questions_;
      const std::string reply = answer_(std::string(buf, static_cast<std::size_t>(n)));
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  // Runs on the server's thread, so state it shares with the test needs synchronising.
  Answerer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// A question ends with two bytes of type and two of class, so the type starts four bytes from the
// end: 00 1c 00 01 gives 28, IPv6.
std::uint16_t questionType(const std::string& q) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(q[q.size() - 4]) << 8) |
                                    static_cast<unsigned char>(q[q.size() - 3]));
}

// The answer to `q`: its header turned into an answer with `rcode`, its question, then one
// record per address of the question's type, each naming the question by a pointer.
std::string reply(const std::string& q, unsigned rcode, const std::vector<std::string>& addresses) {
  std::string r = q;
  // 0x80 marks the message as an answer, without which `readAnswer` ignores it; 0x01 keeps the
  // query's recursion-desired bit.
  r[2] = static_cast<char>(0x81);
  r[3] = static_cast<char>(0x80 | rcode);
  std::vector<std::string> records;
  for (const std::string& a : addresses) {
    unsigned char raw[16];
    const bool v6 = a.find(':') != std::string::npos;
    // Skipping the other family lets one address list serve both questions: with an IPv6 and an
    // IPv4 address listed, either question gets one record.
    if (v6 != (questionType(q) == 28)) continue;
    ::inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), raw);
    // A pointer to offset 12, where the question's name starts right after the header. The
    // explicit lengths here and below keep zero bytes that a plain C string would end at.
    std::string rec("\xc0\x0c", 2);
    rec += std::string("\x00", 1) + static_cast<char>(v6 ? 28 : 1);
    // Class IN, a lifetime of 60 seconds and the high byte of the data length, whose low byte
    // follows as 16 or 4.
    rec += std::string("\x00\x01\x00\x00\x00\x3c\x00", 7) + static_cast<char>(v6 ? 16 : 4);
    rec.append(reinterpret_cast<const char*>(raw), v6 ? 16 : 4);
    records.push_back(rec);
  }
  r[6] = 0;
  // `readAnswer` reads as many records as this count says, so it must match what is appended; one
  // byte holds up to 255.
  r[7] = static_cast<char>(records.size());
  for (const std::string& rec : records) r += rec;
  return r;
}

TEST(ResolveTest, NumericHostsNeedNoLookup) {
  struct Case {
    std::string_view host;
    bool numeric;
  } cases[] = {
      {"127.0.0.1", true},          {"::1", true}, {"[2001:db8::1]", true}, {"portal.test", false},
      {"127.0.0.1.example", false}, {"", false},   {"[portal]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNumericHost(c.host), c.numeric) << c.host;
  // This setup lists no servers: a numeric host returns before they matter, with its brackets
  // taken off.
  auto got = Resolve("[2001:db8::1]", ResolverSetup{}, Clock::now() + 1s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"2001:db8::1"});
}

TEST(ResolveTest, SystemSetupTakesUpToThreeNumericServers) {
  testing::TempDir dir;
  struct Case {
    std::string conf;
    std::vector<std::string> want;
  } cases[] = {
      {"# comment\nsearch example\nnameserver 192.0.2.1\nnameserver 2001:db8::53 # tail\n",
       {"192.0.2.1", "2001:db8::53"}},
      {"nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"nameserver fe80::1%eth0\nnameserver\n", {"127.0.0.1"}},
      {"", {"127.0.0.1"}},
  };
  // In the third case the zone makes the first address non-numeric and the second line has no
  // address, so the list stays empty and falls back to 127.0.0.1.
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::WriteWhole(dir.Join("resolv.conf"), c.conf));
    std::vector<std::string> got;
    for (const NameServer& s : SystemResolver(dir.Join("resolv.conf")).servers)
      got.push_back(s.address);
    EXPECT_EQ(got, c.want) << c.conf;
  }
  EXPECT_EQ(SystemResolver(dir.Join("missing")).servers.size(), 1u);
}

TEST(ResolveTest, HostsFileComesFirst) {
  testing::TempDir dir;
  ASSERT_TRUE(
      fs::WriteWhole(dir.Join("hosts"),
                     "::1 portal.test\n# 192.0.2.9 portal.test\n192.0.2.8 other Portal.Test\n"));
  FakeNameServer server([](const std::string& q) { return reply(q, 0, {"192.0.2.1"}); });
  auto got = Resolve("portal.TEST", server.setup(dir.Join("hosts")), Clock::now() + 5s);
  ASSERT_TRUE(got) << got.error().message();
  // The names match whatever their case, the commented-out line is skipped, and the IPv4 address
  // moves ahead of "::1" although the file lists it later.
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.8", "::1"}));
  EXPECT_EQ(server.questions(), 0);
}

TEST(ResolveTest, NameServerAnswers) {
  struct Case {
    std::string name;
    FakeNameServer::Answerer answer;
    std::vector<std::string> want;  // empty: the lookup fails
    std::string_view error;
  } cases[] = {
      {"both families",
       [](const std::string& q) {
         return reply(q, 0, {"2001:db8::7", "192.0.2.7"});
       },
       {"192.0.2.7", "2001:db8::7"},
       ""},
      // A resolver that drops the questions for IPv6 addresses costs a moment, not the deadline.
      {"IPv6 questions dropped",
       [](const std::string& q) { return questionType(q) == 28 ? "" : reply(q, 0, {"192.0.2.7"}); },
       {"192.0.2.7"},
       ""},
      {"another question's answer first",
       [](const std::string& q) {
         std::string wrong = reply(q, 0, {"192.0.2.66", "2001:db8::66"});
         // Changes the identifier but not the question, so the identifier check alone rejects it.
         // Later rounds get the same treatment, and the lookup runs to its deadline.
         wrong[0] = static_cast<char>(wrong[0] ^ 0x5a);
         return wrong;
       },
       {},
       "no name server answered in time"},
      {"no such name", [](const std::string& q) { return reply(q, 3, {}); }, {}, "no such host"},
      // A resolver that knows only IPv4 and says the name does not exist for IPv6.
      {"no such name for IPv6 alone",
       [](const std::string& q) { return questionType(q) == 28 ? reply(q, 3, {}) : reply(q, 0, {"192.0.2.7"}); },
       {"192.0.2.7"},
       ""},
      {"no address",
       [](const std::string& q) { return reply(q, 0, {}); },
       {},
       "the name has no address"},
      {"server failure",
       [](const std::string& q) { return reply(q, 2, {}); },
       {},
       "the name has no address"},
  };
  // The case where IPv6 alone has no such name relies on order: `Resolve` sends the IPv4 question
  // first and the server answers in turn, so an address is already in when the denial arrives.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNameServer server(c.answer);
    const auto start = Clock::now();
    auto got = Resolve("portal.test", server.setup(), Clock::now() + 2s);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "lookup of \"portal.test\": " + std::string(c.error));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // With IPv6 questions dropped, the lookup ends about 500 ms after the IPv4 answer, well
      // inside the 2 s deadline.
      EXPECT_LT(Clock::now() - start, 1900ms) << "waited for the deadline";
    }
  }
}

// A server that fails a question (SERVFAIL, REFUSED) leaves it to the next one; only when every
// server has failed it has the name no address.
TEST(ResolveTest, AFailingServerLeavesTheQuestionToTheNext) {
  FakeNameServer refusing([](const std::string& q) { return reply(q, 5, {}); });
  FakeNameServer answering([](const std::string& q) { return reply(q, 0, {"192.0.2.7"}); });
  // The refusing server stands first, so it is asked first, and its failure makes `Resolve` turn
  // to the second at once.
  ResolverSetup both = refusing.setup();
  both.servers.push_back(answering.setup().servers.front());
  auto got = Resolve("portal.test", both, Clock::now() + 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"192.0.2.7"});

  ResolverSetup failing = refusing.setup();
  FakeNameServer alsoFailing([](const std::string& q) { return reply(q, 2, {}); });
  failing.servers.push_back(alsoFailing.setup().servers.front());
  got = Resolve("portal.test", failing, Clock::now() + 10s);
  ASSERT_FALSE(got);
  // Both questions must fail at both servers before they count as answered with nothing, which
  // gives this text instead of a time-out.
  EXPECT_EQ(got.error().message(), "lookup of \"portal.test\": the name has no address");
}

// The broken resolvers of captive portals and dead VPNs: the lookup ends at the caller's
// deadline or stop, not at the resolver's own time-outs.
TEST(ResolveTest, SilentServerEndsAtDeadlineOrStop) {
  FakeNameServer silent([](const std::string&) { return std::string(); });
  auto start = Clock::now();
  auto got = Resolve("portal.test", silent.setup(), Clock::now() + 1500ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup of \"portal.test\": no name server answered in time");
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_LT(Clock::now() - start, 10s);
  // Rounds go out at the start and about one second later, both within 1500 ms, with two questions
  // in each.
  EXPECT_GE(silent.questions(), 2 * 2) << "asked again after a second";

  std::stop_source stopping;
  // Declared after `stopping`, so it is joined before the stop source it uses is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stopping.request_stop();
  });
  start = Clock::now();
  got = Resolve("portal.test", silent.setup(), Clock::now() + 60s, stopping.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup of \"portal.test\": abandoned, the agent is stopping");
  // `Resolve` looks at the stop at least every 100 ms or so while waiting; the bound is loose but
  // far below the 60 s deadline.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ResolveTest, ServerThatIsNotThereFailsAtOnce) {
  std::uint16_t port = 0;
  {
    // Lives just long enough to learn a port; once it is closed, loopback refuses datagrams sent
    // there, which marks the sole server dead and ends the lookup.
    FakeNameServer gone([](const std::string&) { return std::string(); });
    port = gone.setup().servers[0].port;
  }
  const auto start = Clock::now();
  auto got = Resolve("portal.test", {.hostsFile = "/nonexistent", .servers = {{"127.0.0.1", port}}},
                     Clock::now() + 30s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup of \"portal.test\": no name server can be reached");
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace corvane::portal
