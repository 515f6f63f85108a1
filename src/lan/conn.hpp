// What the LAN node and the host service share on the loop: socket types, the listener set-up
// with its error texts, the accept loop with its pause after a failure, and a connection that
// reads one bounded line within a deadline. Internal to the lan module.
//
// Everything here runs on the agent's one loop thread: no strand, no lock. A connection keeps
// itself alive through the handler it has pending, as the window's transport does.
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
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "lan/line.hpp"

namespace corvane::lan {

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;

namespace detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using error_code = boost::system::error_code;
using Acceptor = net::basic_socket_acceptor<tcp, LoopExecutor>;
using UdpSocket = net::basic_datagram_socket<udp, LoopExecutor>;
using SteadyClock = std::chrono::steady_clock;
using Timer = net::basic_waitable_timer<SteadyClock, net::wait_traits<SteadyClock>, LoopExecutor>;

// "1.2.3.4:5678".
std::string endpointText(const tcp::endpoint& e);

// The address of a listener in error texts: ":%d" for all addresses, else "a.b.c.d:%d".
std::string listenText(const std::string& address, std::uint16_t port);

// A system error named by the operation, the network, the address and the step, the errno kept:
// "listen tcp :45889: bind: " and the system's text.
Error netError(std::string_view op, std::string_view network, std::string_view address,
               std::string_view step, const error_code& ec);

// Opens `ln` for IPv4 on address:port with SO_REUSEADDR (so that a restart is not refused for
// connections of the last run still in TIME_WAIT; a second listener is still refused) and
// listens. The error reads
// "listen tcp :45889: bind: Address already in use" and keeps its errno.
Result<void> listenTCP(Acceptor& ln, const std::string& address, std::uint16_t port);

// Accepts on `ln` until it is closed. `onConn(Socket)` runs for each connection; on a failure
// `onFail(error_code)` runs and the next accept waits for `backoff`, so that a listener that
// cannot accept (too many open files) does not spin on the loop. Ends when `stopped` is set or
// the listener is closed. `keep` is held by the pending handler (the owner).
template <class Keep, class OnConn, class OnFail>
void acceptLoop(Keep keep, Acceptor& ln, Timer& retry, AcceptBackoff& backoff, const std::atomic<bool>& stopped,
                OnConn onConn, OnFail onFail) {
  ln.async_accept([keep = std::move(keep), &ln, &retry, &backoff, &stopped, onConn = std::move(onConn),
                   onFail = std::move(onFail)](error_code ec, Socket socket) mutable {
    if (!ec) {
      backoff.Reset();
      onConn(std::move(socket));
      acceptLoop(std::move(keep), ln, retry, backoff, stopped, std::move(onConn), std::move(onFail));
      return;
    }
    if (stopped.load() || ec == net::error::operation_aborted || !ln.is_open()) return;
    onFail(ec);
    retry.expires_after(backoff.Next());
    retry.async_wait([keep = std::move(keep), &ln, &retry, &backoff, &stopped, onConn = std::move(onConn),
                      onFail = std::move(onFail)](error_code wait) mutable {
      if (wait || stopped.load()) return;
      acceptLoop(std::move(keep), ln, retry, backoff, stopped, std::move(onConn), std::move(onFail));
    });
  });
}

// One connection that reads one line: bytes up to and including the first line feed, at most
// `maxLine` of them, within a deadline, in reads of at most kReadChunk bytes. While it waits
// it holds no buffer: it waits for the socket to become readable and then reads into the
// owner's scratch buffer (one per node or service; the loop runs one handler at a time), so an
// idle connection costs a socket, a timer and this object.
class LineConn : public std::enable_shared_from_this<LineConn> {
 public:
  virtual ~LineConn() = default;
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

 protected:
  // `scratch` must hold kReadChunk bytes and outlive the connection. The socket is put in
  // non-blocking mode: a read after readiness must never wait on the loop.
  LineConn(Socket socket, char* scratch, std::size_t maxLine);

  // Starts the read; exactly one of OnLine and OnReadError follows, on the loop. The error
  // text says what happened: "EOF" when the peer closed first, "read tcp L->R: i/o timeout" at the
  // deadline, "read tcp L->R: line longer than N bytes" over the bound.
  void ReadLine(SteadyClock::duration timeout);
  virtual void OnLine(std::string line) = 0;
  virtual void OnReadError(std::string text) = 0;

  // Closes the socket; pending operations end with operation_aborted.
  void Close();

  // The remote address as text ("1.2.3.4:5678"), taken at creation.
  const std::string& remote() const { return remote_; }

  // An error of an operation on this connection: "write tcp L->R: broken pipe".
  std::string opErrorText(std::string_view op, std::string_view what);

  Socket socket_;
  Timer timer_;  // the read deadline, then free for the owner's own use

 private:
  void waitReadable();
  void onReadable(const error_code& ec);
  void finish();

  std::string remote_;
  char* scratch_;
  std::size_t maxLine_;
  LineAssembler line_;
  bool reading_ = false;
  bool timedOut_ = false;
};

}  // namespace detail
}  // namespace corvane::lan
