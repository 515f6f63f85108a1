// What the LAN node and the host service share on the loop: socket types, the listener set-up
// with its error texts, the accept loop with its pause after a failure, the table of a port's
// connections by source, and a connection that reads one bounded line within a deadline.
// Internal to the lan module.
//
// Everything here runs on the agent's one loop thread: no strand, no lock. The sockets and timers
// are built on the loop's back queue (LowPriorityExecutor), so that a flood from the network
// waits behind the customer's window instead of in front of it. A connection keeps itself alive
// through the handler it has pending, as the window's transport does.
#pragma once

#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/budget.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "lan/line.hpp"
#include "lan/slots.hpp"

namespace corvane::lan {

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LowPriorityExecutor>;

namespace detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using error_code = boost::system::error_code;
using Acceptor = net::basic_socket_acceptor<tcp, LowPriorityExecutor>;
using UdpSocket = net::basic_datagram_socket<udp, LowPriorityExecutor>;
using SteadyClock = std::chrono::steady_clock;
using Timer = net::basic_waitable_timer<SteadyClock, net::wait_traits<SteadyClock>, LowPriorityExecutor>;

// "1.2.3.4:5678".
template <class Endpoint>
std::string endpointText(const Endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// The address of a listener in error texts: ":%d" for all addresses, else "a.b.c.d:%d".
std::string listenText(const std::string& address, std::uint16_t port);

// A system error named by the operation, the network, the address and the step, the errno kept:
// "listen tcp :45889: bind: " and the system's text.
Error netError(std::string_view op, std::string_view network, std::string_view address,
               std::string_view step, const error_code& ec);

// Opens `ln` for IPv4 on address:port with SO_REUSEADDR (so that a restart is not refused for
// connections of the last run still in TIME_WAIT; a second listener is still refused) and
// listens, non-blocking, with the longest queue the system allows. The error reads
// "listen tcp :45889: bind: Address already in use" and keeps its errno.
Result<void> listenTCP(Acceptor& ln, const std::string& address, std::uint16_t port);

// Whether a failed accept says the process lacks descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM): only then is waiting worth anything. A client that gave up before the accept, an
// empty queue, a signal or a network error of one pending connection concern that connection
// alone, and the next accept is tried at once. An error of no known kind waits too, so that a
// listener in a state of its own never spins on the loop.
bool AcceptMustWait(const error_code& ec);

// Connections taken from the listen queue in one turn before the loop serves anything else.
inline constexpr int kAcceptBatch = limits::kLanAcceptsPerTurn;

// Accepts on `ln` until it is closed. Each time the listener is ready it takes up to
// kAcceptBatch connections (`ln` is non-blocking, as `listenTCP` leaves it), so a churn of
// connections does not overflow the queue, and one port cannot hold the loop for long.
// `onConn(Socket, peer)` runs for each connection with the peer's address as the accept itself
// reported it (a peer that has already reset is still named). When `AcceptMustWait`,
// `onFail(error_code)` runs and the next accept waits for `backoff`, so that a listener that
// cannot accept (too many open files) does not spin on the loop. Ends when `stopped` is set or
// the listener is closed. `keep` is held by the pending handler (the owner), and so is `peer`,
// which the pending accept fills. What either callback throws is dropped with the connection:
// accepting goes on. `Listener` is the acceptor (a test gives a scripted one).
// After a pause the accept is tried at once; when it finds the queue empty, `onReady()` runs:
// the listener can accept again though no connection came to show it.
template <class Listener, class Keep, class OnConn, class OnFail, class OnReady = void (*)()>
void acceptLoop(Keep keep, Listener& ln, tcp::endpoint& peer, Timer& retry, AcceptBackoff& backoff,
                const std::atomic<bool>& stopped, OnConn onConn, OnFail onFail, OnReady onReady = [] {});

// What one accept brought, and the accepts after it without waiting; then the next wait.
template <class Listener, class Keep, class OnConn, class OnFail, class OnReady>
void acceptTaken(Keep keep, Listener& ln, tcp::endpoint& peer, Timer& retry, AcceptBackoff& backoff,
                 const std::atomic<bool>& stopped, OnConn onConn, OnFail onFail, OnReady onReady, error_code ec,
                 Socket socket) {
  for (int taken = 0; !ec;) {
    backoff.Reset();
    try {
      onConn(std::move(socket), peer);
    } catch (...) {
    }
    if (++taken == kAcceptBatch || stopped.load()) break;
    socket = ln.accept(peer, ec);  // would_block once the queue is empty
  }
  if (stopped.load() || ec == net::error::operation_aborted || !ln.is_open()) return;
  if (!ec || !AcceptMustWait(ec)) {
    acceptLoop(std::move(keep), ln, peer, retry, backoff, stopped, std::move(onConn), std::move(onFail),
               std::move(onReady));
    return;
  }
  try {
    onFail(ec);
  } catch (...) {
  }
  retry.expires_after(backoff.Next());
  retry.async_wait([keep = std::move(keep), &ln, &peer, &retry, &backoff, &stopped, onConn = std::move(onConn),
                    onFail = std::move(onFail), onReady = std::move(onReady)](error_code wait) mutable {
    if (wait || stopped.load()) return;
    // A lack of descriptors is reported before the queue is looked at, so the failure may
    // have come with no connection waiting; then only this accept shows that it is over.
    error_code again;
    Socket next = ln.accept(peer, again);
    if (again == net::error::would_block || again == net::error::try_again) {
      backoff.Reset();
      try {
        onReady();
      } catch (...) {
      }
      acceptLoop(std::move(keep), ln, peer, retry, backoff, stopped, std::move(onConn), std::move(onFail),
                 std::move(onReady));
      return;
    }
    acceptTaken(std::move(keep), ln, peer, retry, backoff, stopped, std::move(onConn), std::move(onFail),
                std::move(onReady), again, std::move(next));
  });
}

template <class Listener, class Keep, class OnConn, class OnFail, class OnReady>
void acceptLoop(Keep keep, Listener& ln, tcp::endpoint& peer, Timer& retry, AcceptBackoff& backoff,
                const std::atomic<bool>& stopped, OnConn onConn, OnFail onFail, OnReady onReady) {
  ln.async_accept(peer, [keep = std::move(keep), &ln, &peer, &retry, &backoff, &stopped, onConn = std::move(onConn),
                         onFail = std::move(onFail), onReady = std::move(onReady)](error_code ec,
                                                                                   Socket socket) mutable {
    acceptTaken(std::move(keep), ln, peer, retry, backoff, stopped, std::move(onConn), std::move(onFail),
                std::move(onReady), ec, std::move(socket));
  });
}

class LineConn;

// What the line connections of one LAN port share on the loop: the read buffer (the loop runs
// one handler at a time), the bound on a line, and the table of open connections by source
// address with its two bounds. Owned by the node or the service; loop thread only, apart from
// construction.
class LinePort {
 public:
  // At most `perSource` connections from one address and `total` in all (ConnectionSlots);
  // `total` 0 means what the open-file limit leaves a LAN port (LanPortConnectionCap).
  // `dropped`, when set, is called on the loop with the remote address of every connection the
  // port closes before a whole line arrived: refused at a bound, closed to make room for another,
  // over the line's bound or the byte budget, or at its deadline (not one the peer ended).
  LinePort(LoopExecutor loop, std::size_t maxLine, std::size_t perSource, std::size_t total,
           std::function<void(const std::string& remote)> dropped = {});
  LinePort(const LinePort&) = delete;
  LinePort& operator=(const LinePort&) = delete;

  // Takes a connection just accepted from `peer` into the table and runs it: `make(socket,
  // peer, id)` builds the connection (a shared_ptr to a LineConn) and `run(conn)` starts it.
  // Past the source's bound, or at the bound in all with no fairer victim, the socket is closed
  // at once, unread; at the bound in all, the busiest source's oldest connection may be closed
  // to make room.
  template <class Make, class Run>
  void Admit(Socket socket, const tcp::endpoint& peer, Make make, Run run);

  // Closes every connection in the table, whatever it is doing, and forgets it: its pending
  // handlers end quietly. The owner's Stop calls this, so that no child outlives the stop by a
  // deadline of its own. Loop thread only.
  void CloseAll();

  LoopExecutor loop() const { return loop_; }
  char* scratch() { return scratch_.data(); }
  std::size_t maxLine() const { return maxLine_; }

 private:
  friend class LineConn;
  void release(const std::string& source, std::uint64_t id);
  void closeEvicted(std::uint64_t id);
  void noteDropped(const std::string& remote) {
    if (dropped_) dropped_(remote);
  }

  const LoopExecutor loop_;
  const std::size_t maxLine_;
  const std::function<void(const std::string& remote)> dropped_;
  std::vector<char> scratch_;  // kReadChunk bytes
  ConnectionSlots slots_;
  std::unordered_map<std::uint64_t, std::weak_ptr<LineConn>> open_;
  std::uint64_t nextId_ = 0;
};

// One connection that reads one line: bytes up to and including the first line feed, at most
// the port's bound of them, within a deadline, in reads of at most kReadChunk bytes. While it
// waits it holds no buffer of its own beyond the unfinished line: it waits for the socket to
// become readable and then reads into the port's scratch buffer, so an idle connection costs a
// socket, a timer and this object. The unfinished line grows with what arrives and is counted
// in the loop's byte budget; when the budget evicts this connection, its read ends as an error.
//
// Every handler of the connection runs behind a barrier: whatever it throws becomes one call
// of OnFault and a closed connection, never an exception out of the loop.
class LineConn : public std::enable_shared_from_this<LineConn> {
 public:
  virtual ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

 protected:
  // `owner` (the node or service) keeps `port` alive for as long as this connection lives.
  // `peer` is the address the accept reported. The socket is put in non-blocking mode: a read
  // after readiness must never wait on the loop.
  LineConn(std::shared_ptr<void> owner, LinePort& port, Socket socket, const tcp::endpoint& peer, std::uint64_t id);

  // Starts the read; exactly one of OnLine and OnReadError follows, on the loop, unless the
  // connection is closed first. The error text says what happened: "EOF" when the peer closed
  // first, "read tcp L->R: i/o timeout" at the deadline, "read tcp L->R: line longer than N
  // bytes" over the bound, "read tcp L->R: unfinished lines over the memory budget" when the
  // budget evicted it.
  void ReadLine(SteadyClock::duration timeout);
  virtual void OnLine(std::string line) = 0;
  virtual void OnReadError(std::string text) = 0;
  // Told what a handler threw; the connection closes right after. By default nothing more.
  virtual void OnFault(const std::string& what);

  // Runs `f` behind the barrier.
  template <class F>
  void guarded(F&& f) {
    Guarded(std::forward<F>(f), [this](const char* what) { fault(what); });
  }

  // Closes the socket and leaves the port's table; the read in progress, if any, ends without a
  // call of OnLine or OnReadError, and other pending operations end with operation_aborted. Any
  // number of calls.
  void Close();
  // The socket leaves with a taker (an admitted session): the port no longer counts it.
  Socket Release();

  // The remote address as text ("1.2.3.4:5678"), from the accept.
  const std::string& remote() const { return remote_; }

  // An error of an operation on this connection: "write tcp L->R: broken pipe".
  std::string opErrorText(std::string_view op, std::string_view what);

  Socket socket_;
  Timer timer_;  // the read deadline, then free for the owner's own use

 private:
  friend class LinePort;
  void waitReadable();
  void onReadable(const error_code& ec);
  void readMore();
  void finish();
  void onBudgetEvicted();
  void fault(const std::string& what);
  void leavePort();

  const std::shared_ptr<void> owner_;
  LinePort& port_;
  const std::uint64_t id_;
  const std::string source_;
  const std::string remote_;
  HeldBytes held_;
  LineAssembler line_;
  bool reading_ = false;
  bool feeding_ = false;  // inside line_.Feed, where an eviction of this very connection is noticed
  bool timedOut_ = false;
  bool inPort_ = true;
};

template <class Make, class Run>
void LinePort::Admit(Socket socket, const tcp::endpoint& peer, Make make, Run run) {
  const std::uint64_t id = ++nextId_;
  const ConnectionSlots::Admission admission = slots_.Admit(peer.address().to_string(), id);
  if (!admission.admitted) {
    error_code ignored;
    socket.close(ignored);
    noteDropped(endpointText(peer));
    return;
  }
  if (admission.evict) closeEvicted(*admission.evict);
  // A connection that cannot be built gives its slot back, or the source would lose it for good.
  decltype(make(std::move(socket), peer, id)) conn;
  try {
    conn = make(std::move(socket), peer, id);
  } catch (...) {
    release(peer.address().to_string(), id);
    throw;
  }
  open_.emplace(id, conn);
  run(conn);
}

}  // namespace detail
}  // namespace corvane::lan
