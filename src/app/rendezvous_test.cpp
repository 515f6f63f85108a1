#include "app/rendezvous.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "testing/window.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::Harness;
using ui::testing::TempDir;

constexpr std::string_view kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2Vj";

// A loopback listener of this process's own on a port the system picks; it accepts nothing by
// itself, so a client that connects waits for an answer that never comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string host(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(RendezvousFileTest, WrittenForTheOwnerAloneAndReadBack) {
  TempDir dir;
  const std::string path = dir.Join("window");
  // A link planted in the file's place is replaced, and what it pointed to is left alone.
  ui::testing::WriteWhole(dir.Join("elsewhere"), "untouched\n");
  std::filesystem::create_symlink(dir.Join("elsewhere"), path);
  const Rendezvous r{.host = "127.0.0.1:4242", .secret = std::string(kSecret)};
  ASSERT_TRUE(WriteRendezvous(path, r));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ui::testing::ReadWhole(dir.Join("elsewhere")), "untouched\n");
  auto back = ReadRendezvous(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
}

// Whatever stands in the file that does not name a loopback window is no window to ask: the
// secret must never go to another host, nor the browser be sent there.
TEST(RendezvousFileTest, AnythingButALoopbackWindowIsRefused) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "127.0.0.1:4242"},
      {"no secret", R"({"host":"127.0.0.1:4242"})"},
      {"an empty secret", R"({"host":"127.0.0.1:4242","secret":""})"},
      {"a secret that is not base64url", R"({"host":"127.0.0.1:4242","secret":"a b\r\nX-Evil: 1"})"},
      {"another host", R"({"host":"192.0.2.7:4242","secret":"abc"})"},
      {"a host name", R"({"host":"localhost:4242","secret":"abc"})"},
      {"no port", R"({"host":"127.0.0.1","secret":"abc"})"},
      {"port 0", R"({"host":"127.0.0.1:0","secret":"abc"})"},
      {"a port too large", R"({"host":"127.0.0.1:65536","secret":"abc"})"},
      {"a port with a path", R"({"host":"127.0.0.1:80/x","secret":"abc"})"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ui::testing::WriteWhole(dir.Join("window"), c.text);
    auto r = ReadRendezvous(dir.Join("window"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "reopen: " + dir.Join("window") + " does not name a window") << c.what;
  }
  ui::testing::WriteWhole(dir.Join("window"), R"({"host":"127.8.9.10:4242","secret":"abc"})");
  EXPECT_TRUE(ReadRendezvous(dir.Join("window"))) << "any address of 127/8 is loopback";
}

TEST(RendezvousFileTest, MissingLinkedOrLargeFilesAreNotRead) {
  TempDir dir;
  auto missing = ReadRendezvous(dir.Join("window"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  ui::testing::WriteWhole(dir.Join("real"), R"({"host":"127.0.0.1:4242","secret":"abc"})");
  std::filesystem::create_symlink(dir.Join("real"), dir.Join("window"));
  auto linked = ReadRendezvous(dir.Join("window"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("a symbolic link, not followed"), std::string::npos);
  std::filesystem::remove(dir.Join("window"));

  ui::testing::WriteWhole(dir.Join("window"), std::string(limits::kRendezvousFileBytes + 1, ' '));
  auto large = ReadRendezvous(dir.Join("window"));
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().message().find("more than"), std::string::npos);
}

TEST(RendezvousFileTest, RemovedOnlyWhileItIsStillOurs) {
  TempDir dir;
  const std::string path = dir.Join("window");
  const Rendezvous ours{.host = "127.0.0.1:4242", .secret = "ours"};
  const Rendezvous later{.host = "127.0.0.1:4343", .secret = "later"};
  ASSERT_TRUE(WriteRendezvous(path, later));
  RemoveRendezvous(path, ours);
  EXPECT_TRUE(ReadRendezvous(path)) << "a later copy's file was removed";
  ASSERT_TRUE(WriteRendezvous(path, ours));
  RemoveRendezvous(path, ours);
  EXPECT_FALSE(std::filesystem::exists(path));
  RemoveRendezvous(path, ours);  // nothing left to remove
}

// The launch address that the window's forwarding file sends the browser on to.
std::string forwardedTo(const std::string& file) {
  const std::string page = ui::testing::ReadWhole(file);
  constexpr std::string_view kRefresh = "content=\"0;url=";
  const std::size_t at = page.find(kRefresh);
  if (at == std::string::npos) return {};
  const std::size_t from = at + kRefresh.size();
  return page.substr(from, page.find('"', from) - from);
}

// The running window's side and the new start's, together: the right secret has the window
// write its forwarding file to a fresh launch address that leads to the window, and the address
// handed out before it no longer does.
TEST(AskForWindowTest, TheRightSecretBringsTheWindowBack) {
  Harness h;
  TempDir dir;
  h.opts.LaunchFilePath = dir.Join("open.html");
  h.Start();
  const std::string first = h.server->LaunchURL();
  ASSERT_TRUE(WriteRendezvous(dir.Join("window"), {.host = h.server->Host(), .secret = h.server->RendezvousSecret()}));

  auto back = AskForWindow(dir.Join("window"));
  ASSERT_TRUE(back) << back.error().message();
  const std::string base = "http://" + host(h.port());
  const std::string launch = forwardedTo(h.opts.LaunchFilePath);
  ASSERT_TRUE(launch.starts_with(base + "/open/")) << launch;
  EXPECT_NE(launch, first);
  EXPECT_EQ(launch, h.server->LaunchURL());
  struct stat st {};
  ASSERT_EQ(::lstat(h.opts.LaunchFilePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(h.logger->Has("ui: the program was started again; the window was given a new one-time address"));

  auto earlier = h.Get(first.substr(base.size()));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->status, 403) << "the address handed out before still leads to the window";
  auto opened = h.Get(launch.substr(base.size()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->header("Location"), "/?t=" + h.token());

  // Each new start gets an address of its own.
  ASSERT_TRUE(AskForWindow(dir.Join("window")));
  EXPECT_NE(forwardedTo(h.opts.LaunchFilePath), launch);
}

// Without its forwarding file the window cannot be brought back, and says so: the new start
// then runs as a copy of its own.
TEST(AskForWindowTest, AWindowThatCannotWriteItsFileSaysNo) {
  Harness h;
  TempDir dir;
  h.opts.LaunchFilePath = dir.Join("no-such-folder/open.html");
  h.Start();
  ASSERT_TRUE(WriteRendezvous(dir.Join("window"), {.host = h.server->Host(), .secret = h.server->RendezvousSecret()}));
  auto back = AskForWindow(dir.Join("window"));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "reopen: the window at " + h.server->Host() + ": the window answered 500");
  EXPECT_TRUE(h.logger->Has("ui: the program was started again, but its window could not be opened for it: "));
}

TEST(AskForWindowTest, AWrongOrMissingSecretGetsNothing) {
  Harness h;
  TempDir dir;
  h.opts.LaunchFilePath = dir.Join("open.html");
  h.Start();
  ASSERT_TRUE(WriteRendezvous(dir.Join("window"), {.host = h.server->Host(), .secret = "wrong"}));
  const std::string before = h.server->LaunchURL();
  for (int i = 0; i < 2; ++i) {
    auto launch = AskForWindow(dir.Join("window"));
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().message(), "reopen: the window at " + h.server->Host() + ": the window answered 403");
  }
  EXPECT_EQ(h.logger->CountOf("ui: a request for the window carried a wrong secret and was refused"), 1u);
  EXPECT_EQ(h.server->LaunchURL(), before) << "a refused request made a new launch address";

  // The route as a stranger might try it.
  const struct {
    std::string method, body;
    int status;
  } calls[] = {
      {"GET", "", 405},
      {"POST", "", 400},
      {"POST", "[]", 400},
      {"POST", "{}", 403},
      {"POST", R"({"secret":""})", 403},
      {"POST", R"({"secret":")" + h.server->RendezvousSecret().substr(1) + "\"}", 403},
  };
  for (const auto& c : calls) {
    auto r = ui::testing::Do(h.port(), {.method = c.method, .target = "/reopen", .body = c.body});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.body;
  }
  EXPECT_EQ(h.server->LaunchURL(), before);
  EXPECT_FALSE(std::filesystem::exists(h.opts.LaunchFilePath)) << "a refused request wrote the forwarding file";
}

// A copy that was killed leaves its file behind; a window that hangs never answers. Either way
// the new start learns it within its time and runs as a copy of its own.
TEST(AskForWindowTest, NoWindowThereIsAnErrorInTime) {
  TempDir dir;
  int gone = 0;
  {
    SilentListener closed;
    gone = closed.port();
  }
  ASSERT_TRUE(WriteRendezvous(dir.Join("window"), {.host = host(gone), .secret = "abc"}));
  auto refused = AskForWindow(dir.Join("window"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "reopen: the window at " + host(gone) + ": connect: Connection refused");

  SilentListener silent;
  ASSERT_TRUE(WriteRendezvous(dir.Join("window"), {.host = host(silent.port()), .secret = "abc"}));
  auto hung = AskForWindow(dir.Join("window"), 200ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "reopen: the window at " + host(silent.port()) + ": no answer in time");
}

// A port that another account listens on, say once the copy named in a stale file has gone, is
// never handed the secret, nor its answer believed.
TEST(AskForWindowTest, AWindowOfAnotherAccountIsNotAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  // The stranger answers whatever it is sent with a launch address of its own, and reports
  // through its exit code whether it was sent anything.
  auto stranger = std::async(std::launch::async, [&] {
    return ui::testing::RunAs(54321, [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 10;
      }
      const int port = ntohs(addr.sin_port);
      if (::write(ports[1], &port, sizeof port) != sizeof port) return 11;
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) return 12;
      pollfd p{.fd = conn, .events = POLLIN, .revents = 0};
      char byte = 0;
      const bool sent = ::poll(&p, 1, 2000) == 1 && ::recv(conn, &byte, 1, MSG_PEEK) == 1;
      const std::string_view answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ok\":true,\"launch\":\"/open/AAAAAAAAAAAAAAAAAAAAAA\"}";
      (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(conn);
      return sent ? 1 : 0;
    });
  });
  int port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  TempDir dir;
  ASSERT_TRUE(WriteRendezvous(dir.Join("window"), {.host = host(port), .secret = "abc"}));
  auto launch = AskForWindow(dir.Join("window"));
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(),
            "reopen: the window at " + host(port) + ": the window there belongs to another account (uid 54321)");
  EXPECT_EQ(stranger.get(), 0) << "the stranger was sent the request";
  ::close(ports[0]);
  ::close(ports[1]);
}

}  // namespace
}  // namespace corvane::app
