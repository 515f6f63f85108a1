/*
 * Checks the account lookup against real loopback sockets and the refusal bookkeeping against
 * made-up time points. The lookup tests open a listener, connect to it from this process or from a
 * child under another uid, and ask who owns the far end while both ends are still open. The
 * refusal test opens no socket: it feeds one log a fixed sequence of seconds, so each expectation
 * depends on the calls before it.
 */
#include "ui/peer_account.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>
#include <string>

#include "testing/window.hpp"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 at a port the system picks, closed at the end of the test.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), len), 0);
    // From here the kernel completes handshakes into the backlog, so a test can connect and only
    // then call Accept on the same thread.
    EXPECT_EQ(::listen(fd_, 8), 0);
    // The bind asked for port 0, so the real port is known only by reading the address back.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port_ = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The next connection's own end; -1 when none came.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PeerAccounts, EitherEndOfOurOwnConnectionIsOurs) {
  auto accounts = PeerAccounts::Open();
  ASSERT_TRUE(accounts) << accounts.error().message();
  Listener l;
  testing::Client client(l.port());
  ASSERT_TRUE(client.connected());
  const int served = l.Accept();
  ASSERT_GE(served, 0);
  // Asking from both ends swaps local and remote, so the lookup has to find a different socket
  // each time.
  for (int fd : {served, client.fd()}) {
    auto owner = accounts->OwnerOfPeer(fd);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, ::geteuid());
  }
  ::close(served);
}

TEST(PeerAccounts, TellsAnotherAccountsConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  auto accounts = PeerAccounts::Open();
  ASSERT_TRUE(accounts) << accounts.error().message();
  Listener l;
  std::optional<Result<uid_t>> owner;
  // The child connects as uid 54321 and waits until this end closes; the lookup is made while
  // it waits.
  std::thread lookup([&] {
    const int served = l.Accept();
    if (served < 0) return;
    // This must come before the close, which lets the waiting child go and its socket with it.
    owner = accounts->OwnerOfPeer(served);
    ::close(served);
  });
  const int fate = testing::RunAs(54321, [&] { return testing::SendAndWatch(l.port(), ""); });
  // The join comes before any read of `owner`, which the other thread writes.
  lookup.join();
  EXPECT_EQ(fate, testing::kClosedUnanswered);
  ASSERT_TRUE(owner.has_value()) << "the child never connected";
  ASSERT_TRUE(*owner) << owner->error().message();
  EXPECT_EQ(**owner, 54321u);
}

TEST(PeerAccounts, ConnectionThatIsGoneIsAnError) {
  auto accounts = PeerAccounts::Open();
  ASSERT_TRUE(accounts) << accounts.error().message();
  Listener l;
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<uint16_t>(l.port()));
  // The lookup seeks a socket whose source is port 9, so the listener, bound to the local port,
  // does not match.
  remote.sin_port = htons(9);  // nothing connects from there
  auto owner = accounts->OwnerOfPeer(local, remote);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message(), "ui: account lookup: No such file or directory");
}

TEST(RefusalLog, OneLineAMinutePerAccountAndACountOfTheRest) {
  using Clock = RefusalLog::Clock;
  const Clock::time_point t0{};
  const std::string first1000 = "ui: refused a connection from another account on this computer (uid 1000)";
  const std::string first1001 = "ui: refused a connection from another account on this computer (uid 1001)";
  const std::string count1000 = "ui: refused 2 more connections from uid 1000 in the minute after the last line about it";
  RefusalLog log;

  struct Step {
    int second;
    uid_t uid;
    std::optional<std::string> line;
  };
  const Step steps[] = {
      {0, 1000, first1000},
      {1, 1000, std::nullopt},
      {30, 1001, first1001},
      {59, 1000, std::nullopt},
  };
  for (const auto& s : steps) EXPECT_EQ(log.Refused(s.uid, t0 + std::chrono::seconds(s.second)), s.line) << s.second;

  // Only uid 1000 has refusals to count; uid 1001 has nothing left to say.
  EXPECT_EQ(log.NextDue(), t0 + 60s);
  EXPECT_TRUE(log.Due(t0 + 59s).empty());
  // The minute ends at exactly 60 s, and the refusals at 1 s and 59 s make the count 2.
  EXPECT_EQ(log.Due(t0 + 60s), std::vector<std::string>{count1000});
  EXPECT_EQ(log.NextDue(), std::nullopt);
  // Once its minute is over, an account's next refusal is logged afresh.
  EXPECT_EQ(log.Refused(1000, t0 + 61s), first1000);
  // The minute begun at 30 s ended at 90 s, so this refusal is logged although no Due call came in
  // between.
  EXPECT_EQ(log.Refused(1001, t0 + 91s), first1001);
  EXPECT_EQ(log.Refused(1001, t0 + 92s), std::nullopt);
  // Rest does not wait for the minute that runs until 151 s, and uid 1000 has nothing uncounted
  // since 61 s.
  EXPECT_EQ(log.Rest(), std::vector<std::string>{
      "ui: refused 1 more connection from uid 1001 in the minute after the last line about it"});
  EXPECT_TRUE(log.Rest().empty());
}

}  // namespace
}  // namespace corvane::ui
