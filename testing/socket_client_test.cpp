#include "testing/socket_client.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// The client on one end of a socket pair, the test's server on the other, and a signal that
// interrupts the client's waits as libFuzzer's timer does (it fires every half of -timeout).
class SocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = countInterruption;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    interruptions = 0;
  }
  void TearDown() override {
    if (server_.joinable()) server_.join();
    ::close(sv_[0]);
    if (sv_[1] >= 0) ::close(sv_[1]);
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

  // What the client sent, up to its shutdown.
  std::string readRequest() {
    std::string got;
    char part[4096];
    for (ssize_t n; (n = ::recv(sv_[1], part, sizeof part, 0)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(part, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Signals the client's thread until it has taken `count` more signals or `stop` is set;
  // either within a generous deadline.
  void interrupt(int count, const std::atomic<bool>& stop) {
    const int until = interruptions + count;
    const auto deadline = Clock::now() + 30s;
    while (interruptions < until && !stop && Clock::now() < deadline) {
      ::pthread_kill(client_, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  }

  int sv_[2] = {-1, -1};
  const pthread_t client_ = ::pthread_self();
  std::thread server_;
  struct sigaction old_ {};
};

// The fuzz target's client took a signal in its wait for a slow answer for the server's silence
// and aborted: a "hang" about once per campaign, at the fuzzer's first timer after ten minutes.
TEST_F(SocketClientTest, SignalsWhileTheServerTakesItsTimeAreNoSilence) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::string request;
  std::atomic<bool> never{false};
  server_ = std::thread([&] {
    request = readRequest();
    interrupt(20, never);
    (void)::send(sv_[1], answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(sv_[1]);
    sv_[1] = -1;
  });
  auto read = SendAndReadToClose(sv_[0], "GET / HTTP/1.1\r\n\r\n", 10s);
  server_.join();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, answer.size());
  EXPECT_EQ(request, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_GE(interruptions, 20) << "the client was signalled while it waited";
}

// Signals neither hide a server that hangs nor stretch the wait for it.
TEST_F(SocketClientTest, AServerThatHangsIsToldUnderSignals) {
  std::atomic<bool> done{false};
  server_ = std::thread([&] {
    (void)readRequest();
    interrupt(1 << 30, done);
  });
  const auto start = Clock::now();
  auto read = SendAndReadToClose(sv_[0], "GET / HTTP/1.1\r\n\r\n", 1s);
  const auto took = Clock::now() - start;
  done = true;
  server_.join();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("silent for 1000 ms"), std::string::npos) << read.error().message();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s) << "each signal began the wait again";
  EXPECT_GT(interruptions, 0);
}

}  // namespace
}  // namespace corvane::testing
