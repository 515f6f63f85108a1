// Feeds raw bytes through the window's whole connection path, as any program on this computer
// can: the head parser and its limits, the Host and token checks, the router, the API with its
// body reads, the static files, and the answer written back. One server runs for the whole
// campaign; each input arrives on a fresh connection, which is then shut for writing, and the
// answers are read until the server closes it. The process must neither crash nor hang.
//
// The token and the port change with every run, so an input names them by markers the
// fuzzer can learn: "@H" stands for the exact Host "127.0.0.1:PORT" and "@T" for the token.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "base/loop.hpp"
#include "json/json.hpp"
#include "log/logger.hpp"
#include "portal/outcome.hpp"
#include "ui/server.hpp"
#include "ui/state.hpp"

namespace {

using namespace corvane;

struct NoLog final : log::Logger {
  void Printf(std::string_view) override {}
};

// The loop and the pool, each on a thread of its own, as in the agent.
struct Threads : Loops {
  Threads() : Loops(1) {
    loop = std::thread([this] { loop_.run(); });
    pool = std::thread([this] { pool_.run(); });
  }
  boost::asio::executor_work_guard<LoopExecutor> loopWork{loop_.get_executor()};
  boost::asio::executor_work_guard<PoolExecutor> poolWork{pool_.get_executor()};
  std::thread loop, pool;
};

// Lives for the whole campaign; never destroyed, so its threads never have to end.
struct Window {
  Threads threads;
  std::shared_ptr<ui::Server> server;
  std::string host;

  Window() {
    ui::Options o;
    o.Runtime = &threads;
    o.State = ui::NewState("1.1.0", "KEST-0A1B-2C3D-4E5F", "https://portal.example", "https://portal.example/terms");
    o.Logger = std::make_shared<NoLog>();
    o.Address = "127.0.0.1";
    o.Join = [](std::string_view, std::string_view) {
      return portal::Outcome{.OK = false, .Reason = "refused", .Message = "No such code."};
    };
    // Short waits: an input that stops half-way costs a moment, not ten seconds.
    o.Timeouts = {.Head = std::chrono::milliseconds(200), .Request = std::chrono::milliseconds(400),
                  .Write = std::chrono::milliseconds(400), .Idle = std::chrono::milliseconds(200)};
    auto s = ui::Server::New(std::move(o));
    if (!s || !(*s)->Start()) std::abort();
    server = *s;
    host = "127.0.0.1:" + std::to_string(server->Port());
  }
};

std::string expand(std::string_view in, const Window& w) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '@' && i + 1 < in.size() && (in[i + 1] == 'H' || in[i + 1] == 'T')) {
      out += in[i + 1] == 'H' ? w.host : w.server->Token();
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Window& w = *new Window();
  const std::string input = expand(std::string_view(reinterpret_cast<const char*>(data), size), w);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  w.server->ServeSocket(sv[1]);
  // Write and read together, so that a server answering early never blocks on a full socket.
  std::size_t sent = 0;
  bool shut = false;
  char sink[65536];
  for (;;) {
    if (sent == input.size() && !shut) {
      ::shutdown(sv[0], SHUT_WR);
      shut = true;
    }
    pollfd p{.fd = sv[0], .events = static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), .revents = 0};
    // Every wait of the server is under a second here; a longer silence is a hang.
    if (::poll(&p, 1, 5000) <= 0) std::abort();
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(sv[0], input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN) {
        sent = input.size();  // the server closed early; what is left is never read
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(sv[0], sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
  }
  ::close(sv[0]);
  return 0;
}
