// What the window's transport files share: the HTTP library's names as they use them, what
// the listener and its connections share, and the few calls one file makes into another. Only
// the window's transport files (request_parser.hpp, connection.cpp, listener.cpp) include it;
// the rest of the window sees the transport through exchange.hpp and server.hpp.
//
// The transport is the loopback listener, one asynchronous connection object per client,
// time-outs and graceful shutdown. Its files are the only ones that use the HTTP library, which
// keeps the rest of the window quick to build and easy to test.
//
// All connections are served on the agent's one loop thread, so a connection needs no strand:
// its handlers never run concurrently. What other threads hand to a connection (an answer
// made on the pool, Shutdown) is posted to the loop. A connection owns its socket; it keeps
// itself alive through the handler it has pending and ends itself when a read or write fails
// or times out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/loop.hpp"
#include "log/logger.hpp"

#include "ui/http_util.hpp"
#include "ui/peer_account.hpp"
#include "ui/server.hpp"

namespace corvane::ui::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Executor = LoopExecutor;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;

class Connection;

// The room a string took from the allocator: none while it fits in the string itself.
inline std::size_t allocated(const std::string& s) {
  static const std::size_t kInPlace = std::string().capacity();
  return s.capacity() > kInPlace ? s.capacity() : 0;
}

// What the listener and its connections share. Connections hold it by a shared pointer: the
// loop outlives the server, and a connection's last handler may run after the server is gone.
struct Hub {
  Hub(Server* s, ServerTimeouts t, std::shared_ptr<log::Logger> l, Executor ex)
      : server(s), timeouts(t), logger(std::move(l)), acceptor(ex), acceptRetry(ex), refusalCount(ex) {}

  // Read on the loop only while `stopping` is false; Shutdown sets it on the loop before the
  // server may go.
  Server* const server;
  const ServerTimeouts timeouts;
  const std::shared_ptr<log::Logger> logger;

  std::mutex mu;
  std::condition_variable cv;  // told when a connection ends
  // The open connections, the one that was active longest ago first. Guarded by mu; changed on
  // the loop only, read by Shutdown from its own thread.
  std::list<Connection*> open;

  std::atomic<bool> stopping{false};
  bool shutDown = false;  // touched only by Shutdown and the destructor
  int port = 0;

  Acceptor acceptor;
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor> acceptRetry;
  AcceptBackoff backoff;  // on the loop only

  // Set by Start when the kernel can tell who connects; empty: every account's connection is
  // served and only the token keeps strangers out. Used on the loop only.
  std::optional<PeerAccounts> accounts;
  uid_t uid = 0;  // the agent's own account
  RefusalLog refusals;  // on the loop only
  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor> refusalCount;
  bool refusalCountArmed = false;  // on the loop only
};

// Serves a socket the listener accepted or was handed (connection.cpp). On the loop; throws
// when there is no memory for one more connection.
void serveConnection(const std::shared_ptr<Hub>& hub, Socket socket);

// For Shutdown, on the loop (connection.cpp): an open connection kept alive while it is
// closed, or nothing when it is already on its way out; and the two ways to close it.
std::shared_ptr<Connection> keepAlive(Connection* c);
void closeIfIdle(Connection& c);
void forceClose(Connection& c);

}  // namespace corvane::ui::transport
