// The LAN node: UDP beacons every 5 seconds, the table of peers heard recently, and one-line
// text messages over TCP. The node adds, refreshes and ages out its peers, but nothing else in
// the agent reads the table; messages are only received.
//
// Its four tasks (beacon sender, beacon receiver, peer reaper, message acceptor) and each
// message connection are handlers on the agent's one loop: no thread of their own, so a
// connection costs a socket, a timer and a small object. The node keeps itself alive through
// its pending handlers; `Stop` ends them. Create it with `NewNode`, set `OnMessage`, `Start` it
// once, and `Stop` it once or more.
//
// The message port is a budget (the numbers are in base/limits.hpp): a few open connections per
// source address (the next one is closed at once, unread) and LanPortConnectionCap() in all; at
// that bound a newcomer from a source holding fewer than the busiest source takes the place of
// that source's oldest connection, and is otherwise closed unread. An unfinished line grows with
// what arrives, up to kMaxLine, and counts in the LAN's share of the loop's byte budget, which
// closes the connection holding the most when it runs over. A datagram is read into one fixed
// buffer. Nothing a peer sends is written back; what the node hands to OnMessage, the caller
// limits in the log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "lan/conn.hpp"
#include "lan/line.hpp"
#include "lan/peers.hpp"
#include "lan/wire.hpp"

namespace corvane::lan {

// Where and how often the node works. The defaults are the agent's; tests use loopback, free
// ports, short periods and a fake clock.
struct NodeOptions {
  // The address both sockets bind to: all IPv4 addresses by default.
  std::string ListenAddress = "0.0.0.0";
  // The beacon socket's port and the message listener's port.
  std::uint16_t UDPPort = BeaconPort;
  std::uint16_t TCPPort = MessagePort;
  // Where beacons go: the limited broadcast address, at BeaconTargetPort (0: UDPPort).
  std::string BeaconAddress = "255.255.255.255";
  std::uint16_t BeaconTargetPort = 0;
  std::chrono::milliseconds BeaconInterval{5000};
  std::chrono::milliseconds ReapInterval{15000};
  // The deadline for a message line, from the accept on.
  std::chrono::milliseconds ReadTimeout{10000};
  std::size_t MaxPeers = kMaxPeers;
  std::size_t MaxLine = kMaxLine;
  // Open message connections per source address, and in all (0: LanPortConnectionCap()).
  std::size_t MaxPerSource = kMaxConnectionsPerSource;
  std::size_t MaxConnections = 0;
  // LastSeen and the reaper's "now" come from its monotonic clock.
  const corvane::Clock* Clock = &SystemClock();
  // Called on the loop after a beacon has been stored, with its key and record (a driver's
  // or a benchmark's view of discovery); may be unset.
  std::function<void(const std::string& key, const Peer& peer)> OnPeer;
};

class Node : public std::enable_shared_from_this<Node> {
  struct Private {};

 public:
  Node(Private, LoopExecutor loop, Peer self, NodeOptions options);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // This agent's own record, given at creation; IP and LastSeen stay empty. Read at Start.
  Peer Self;
  // Called on the loop with the remote address ("1.2.3.4:5678") and each message; may be
  // unset. Set before Start.
  std::function<void(const std::string& remote, const Message& message)> OnMessage;
  // Called on the loop when handling a connection or datagram from `remote` threw (OnMessage
  // itself, say): the connection was closed and the node goes on. May be unset. Set before
  // Start.
  std::function<void(const std::string& remote, const std::string& error)> OnError;
  // Called on the loop with one whole log line when beacons stop going out (with the reason) and
  // when they go out again, and the same for the message listener's accepts: one line at each
  // change, however long the network stays away. The listener's stops can be brought about by
  // peers (descriptors used up), so they are told once a minute at most, and so is the return
  // from an outage that was told. May be unset. Set before Start.
  std::function<void(const std::string& line)> OnStatus;
  // Called on the loop with the remote address of every message connection the node closed
  // before a whole line arrived: refused at the bound per source or in all, closed to make room
  // for another, over the line's bound or the LAN's share of the byte budget, or at the
  // deadline. A connection the peer ended itself is not counted. May be unset. Set before Start.
  std::function<void(const std::string& remote)> OnDropped;

  // Binds the UDP socket, then the TCP listener, and starts the tasks on the loop. Errors:
  // "lan: udp listen: %w" or "lan: tcp listen: %w" around the system's error (errno kept);
  // after a failed TCP listen the UDP socket is closed again. Call once: a second call, or one
  // after Stop, fails without opening anything.
  Result<void> Start();

  // Gives the stop signal once and closes the sockets and every message connection on the loop
  // (at once when called on it), so pending waits end; returns without waiting. Any number of
  // calls, before or after Start.
  void Stop();

  // A copy of the peer table, in key order, taken under the lock. Any thread.
  std::vector<Peer> Peers() const;

 private:
  friend std::shared_ptr<Node> NewNode(LoopExecutor loop, Peer self, NodeOptions options);
  class MessageConn;

  void beaconLoop();
  void sendBeacon();
  void notice(const std::string& line);
  void listenerUp();  // an accept worked, or found the queue empty, after one failed
  void waitBeaconTick();
  void discoverLoop();
  void onDatagram(std::size_t n);
  void reapLoop();
  void acceptLoop();
  void closeAll();

  LoopExecutor loop_;
  const NodeOptions opts_;
  std::atomic<bool> stop_{false};
  bool started_ = false;  // touched by Start only

  mutable std::mutex mu_;
  PeerTable peers_;  // guarded by mu_

  // Loop thread only, once Start has handed them over.
  detail::UdpSocket udpConn_;
  detail::Acceptor tcpLn_;
  detail::UdpSocket sendConn_;
  detail::Timer beaconTimer_;
  detail::Timer reapTimer_;
  detail::Timer acceptRetry_;
  AcceptBackoff backoff_;
  std::string beacon_;                      // encoded once
  detail::udp::endpoint beaconTo_;
  bool beaconsDown_ = false;                // a send failed and none has worked since
  bool listenerDown_ = false;               // an accept failed and none has worked since
  bool listenerTold_ = false;               // ... and the log was told so
  std::optional<Clock::SteadyTime> listenerToldAt_;
  std::vector<char> recvBuf_;               // allocated once, kDatagramBuffer bytes
  detail::udp::endpoint from_;
  detail::tcp::endpoint peer_;              // filled by the pending accept
  std::optional<detail::LinePort> port_;    // set by Start
};

// A node for `self` on the loop, with an empty peer table.
std::shared_ptr<Node> NewNode(LoopExecutor loop, Peer self, NodeOptions options = {});

}  // namespace corvane::lan
