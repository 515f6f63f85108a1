// The window's listener: the accept loop and the account check at the accept, and the
// server's members that start, feed and stop it (Start, ServeSocket, Port, Shutdown, the
// destructor).
//
// Every account on this computer can reach 127.0.0.1, and the window's token is the only thing
// a program of another account would need. So, where the kernel can tell, a connection is
// kept only when the other end belongs to the agent's own account; any other is closed at the
// accept, before a byte of it is read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <vector>

#include "ui/transport.hpp"

namespace corvane::ui {
namespace transport {
namespace {

// Logs the counts of refusals whose quiet minute is over, then waits for the next one.
void armRefusalCount(const std::shared_ptr<Hub>& hub) {
  auto next = hub->refusals.NextDue();
  if (hub->refusalCountArmed || !next) return;
  hub->refusalCountArmed = true;
  hub->refusalCount.expires_at(*next);
  hub->refusalCount.async_wait([hub](error_code ec) {
    hub->refusalCountArmed = false;
    if (ec || hub->stopping) return;
    for (const auto& line : hub->refusals.Due(Clock::now())) hub->logger->Printf(line);
    armRefusalCount(hub);
  });
}

// Keeps a freshly accepted connection when its other end belongs to the agent's own account,
// or when the kernel cannot tell at all. Otherwise closes it unread: also when the lookup
// fails, since a connection whose other end the kernel no longer knows has nobody to serve.
bool admitAccount(const std::shared_ptr<Hub>& hub, Socket& socket) {
  if (!hub->accounts) return true;
  auto owner = hub->accounts->OwnerOfPeer(socket.native_handle());
  if (owner && *owner == hub->uid) return true;
  error_code ec;
  socket.close(ec);
  if (!owner) return false;
  const auto now = Clock::now();
  for (const auto& line : hub->refusals.Due(now)) hub->logger->Printf(line);
  if (auto line = hub->refusals.Refused(*owner, now)) hub->logger->Printf(*line);
  armRefusalCount(hub);
  return false;
}

// Whether the kernel tells this process's account for a connection of its own to the window,
// asked through `listener` itself before the loop accepts anything: connects, accepts and
// looks the other end up. The working lookup when it does; nothing otherwise.
std::optional<PeerAccounts> accountsThatWork(int listener, const tcp::endpoint& at) {
  auto accounts = PeerAccounts::Open();
  if (!accounts) return std::nullopt;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return std::nullopt;
  std::optional<uid_t> owner;
  if (::connect(client, at.data(), static_cast<socklen_t>(at.size())) == 0) {
    // Connecting over loopback completes at once; the wait only guards against a kernel that
    // behaves otherwise.
    pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 2000) == 1) {
      const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (served >= 0) {
        if (auto found = accounts->OwnerOfPeer(served)) owner = *found;
        ::close(served);
      }
    }
  }
  ::close(client);
  if (!owner || *owner != ::geteuid()) return std::nullopt;
  return std::move(*accounts);
}

void doAccept(const std::shared_ptr<Hub>& hub) {
  hub->acceptor.async_accept([hub](error_code ec, Socket socket) {
    if (hub->stopping) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // A client that gave up before the accept is no reason to stop accepting, not even for
      // a moment: under a churn of connections the queue would overflow, and a customer's
      // dropped connection waits a whole second for its retry.
      if (AcceptFailedForOneConnection(ec)) return doAccept(hub);
      if (!AcceptLacksResources(ec)) {
        hub->logger->Printf("ui: server stopped: " + ec.message());
        return;
      }
      // Out of descriptors or memory for a moment: pause, then try again, rather than give up
      // or spin on the loop that every other connection shares.
      hub->acceptRetry.expires_after(hub->backoff.Next());
      hub->acceptRetry.async_wait([hub](error_code wait) {
        if (!wait && !hub->stopping) doAccept(hub);
      });
      return;
    }
    hub->backoff.Reset();
    if (!admitAccount(hub, socket)) return doAccept(hub);
    try {
      serveConnection(hub, std::move(socket));
    } catch (const std::exception& e) {
      // No memory for one more connection: it is refused, the rest go on.
      hub->logger->Printf(std::string("ui: connection refused: ") + e.what());
    }
    doAccept(hub);
  });
}

// Runs `fn` on the loop and waits for it, at most a few seconds: a loop that no longer runs
// cannot run it, and then nothing else runs there either.
void onLoopAndWait(const Executor& ex, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  net::post(ex, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  ran.wait_for(std::chrono::seconds(5));
}

}  // namespace
}  // namespace transport

using namespace transport;

struct Server::Net : Hub {
  using Hub::Hub;
};

Result<void> Server::Start() {
  if (srv_) return Fail("ui: listen: the server is already started");
  auto hub = std::make_shared<Net>(this, opts_.Timeouts, opts_.Logger, opts_.Runtime->Loop());
  error_code ec;
  // A fresh random address is tried again a few times should one be taken, which only a program
  // holding every port of it could do.
  const bool random = opts_.Address.empty();
  std::string address = opts_.Address;
  tcp::endpoint endpoint;
  for (int attempt = 0; attempt < (random ? 8 : 1); ++attempt) {
    if (random) {
      auto drawn = RandomLoopbackAddress();
      if (!drawn) return Fail(Error::Wrap("ui: listen: no random address: ", drawn.error()));
      address = std::move(*drawn);
    }
    ec.clear();
    endpoint = tcp::endpoint(net::ip::make_address_v4(address, ec), static_cast<unsigned short>(opts_.Port));
    if (ec) return Fail("ui: listen: " + address + ": " + ec.message());
    if (hub->acceptor.is_open()) hub->acceptor.close(ec);
    hub->acceptor.open(endpoint.protocol(), ec);
    if (!ec) hub->acceptor.bind(endpoint, ec);
    if (!ec) hub->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec != net::error::address_in_use) break;
  }
  if (ec) {
    return Fail("ui: listen: listen tcp " + address + ":" + std::to_string(opts_.Port) + ": " +
                ec.message());
  }
  hub->port = hub->acceptor.local_endpoint(ec).port();
  if (ec) return Fail("ui: listen: " + ec.message());
  hostWant_ = address + ":" + std::to_string(hub->port);
  hub->uid = ::geteuid();
  hub->accounts = accountsThatWork(hub->acceptor.native_handle(), tcp::endpoint(endpoint.address(), hub->port));
  if (!hub->accounts) {
    logf("ui: this computer cannot tell which account connects to the window; other accounts are "
         "kept out by the token alone");
  }

  net::post(hub->acceptor.get_executor(), [hub] { doAccept(hub); });
  srv_ = std::move(hub);
  logf("ui: window served at http://" + hostWant_ + "/ (token in the address the browser was given)");
  return {};
}

void Server::ServeSocket(int fd) {
  std::shared_ptr<Hub> hub = srv_;
  net::post(hub->acceptor.get_executor(), [hub, fd] {
    Socket socket(hub->acceptor.get_executor());
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    try {
      serveConnection(hub, std::move(socket));
    } catch (const std::exception& e) {
      hub->logger->Printf(std::string("ui: connection refused: ") + e.what());
    }
  });
}

int Server::Port() const { return srv_ ? srv_->port : 0; }

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(hooksMu_);
    closed_ = true;
  }
  if (!srv_ || srv_->shutDown) return {};
  std::shared_ptr<Hub> hub = srv_;
  hub->shutDown = true;
  hub->stopping = true;
  net::post(hub->acceptor.get_executor(), [hub] {
    error_code ec;
    hub->acceptor.close(ec);
    hub->acceptRetry.cancel();
    hub->refusalCount.cancel();
    for (const auto& line : hub->refusals.Rest()) hub->logger->Printf(line);
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(hub->mu);
      for (Connection* c : hub->open) {
        if (auto alive = keepAlive(c)) live.push_back(std::move(alive));
      }
    }
    for (auto& c : live) closeIfIdle(*c);
  });

  bool drained;
  {
    std::unique_lock lock(hub->mu);
    drained = hub->cv.wait_until(lock, deadline, [&hub] { return hub->open.empty(); });
  }
  // Whatever still runs is cut off. Once this has run on the loop, no handler of ours calls
  // into the server any more, so the owner may destroy it. A connection whose join is still with
  // the portal lives on until the join returns, and then only closes.
  onLoopAndWait(hub->acceptor.get_executor(), [hub] {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(hub->mu);
      for (Connection* c : hub->open) {
        if (auto alive = keepAlive(c)) live.push_back(std::move(alive));
      }
    }
    for (auto& c : live) forceClose(*c);
  });
  if (!drained) return Fail("context deadline exceeded");
  return {};
}

Server::~Server() {
  if (srv_) (void)Shutdown(Clock::now());
}

}  // namespace corvane::ui
