#include "lan/node.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

namespace corvane::lan {

using namespace detail;

// One message connection: read the line within the deadline, hand it to OnMessage, close.
class Node::MessageConn final : public LineConn {
 public:
  MessageConn(std::shared_ptr<Node> node, Socket socket, const tcp::endpoint& peer, std::uint64_t id)
      : LineConn(node, *node->port_, std::move(socket), peer, id), node_(std::move(node)) {}

  void Run() { ReadLine(node_->opts_.ReadTimeout); }

 private:
  void OnLine(std::string line) override {
    // Bytes after the first line feed are never looked at; the socket goes before the callback
    // runs, so that a callback that throws has nothing left to close.
    Close();
    Result<Message> m = DecodeMessage(line);
    if (m && node_->OnMessage) node_->OnMessage(remote(), *m);
  }
  void OnReadError(std::string) override { Close(); }
  void OnFault(const std::string& what) override {
    if (node_->OnError) node_->OnError(remote(), what);
  }

  std::shared_ptr<Node> node_;
};

Node::Node(Private, LoopExecutor loop, Peer self, NodeOptions options)
    : Self(std::move(self)),
      loop_(loop),
      opts_(std::move(options)),
      peers_(opts_.MaxPeers),
      udpConn_(loop),
      tcpLn_(loop),
      sendConn_(loop),
      beaconTimer_(loop),
      reapTimer_(loop),
      acceptRetry_(loop),
      recvBuf_(kDatagramBuffer) {}

std::shared_ptr<Node> NewNode(LoopExecutor loop, Peer self, NodeOptions options) {
  return std::make_shared<Node>(Node::Private{}, loop, std::move(self), std::move(options));
}

Result<void> Node::Start() {
  if (started_) return Fail("lan: node already started");
  if (stop_.load()) return Fail("lan: node stopped");
  started_ = true;

  // 1. The UDP socket, without any address-sharing option: a second node on the computer
  // fails here with the system's address-in-use error.
  const std::string udpWhere = listenText(opts_.ListenAddress, opts_.UDPPort);
  error_code ec;
  const auto ip = net::ip::make_address_v4(opts_.ListenAddress, ec);
  if (ec) return Fail(Error::Wrap("lan: udp listen: ", netError("listen", "udp4", udpWhere, "", ec)));
  udpConn_.open(udp::v4(), ec);
  if (ec) return Fail(Error::Wrap("lan: udp listen: ", netError("listen", "udp4", udpWhere, "socket", ec)));
  udpConn_.bind(udp::endpoint(ip, opts_.UDPPort), ec);
  if (ec) {
    error_code ignored;
    udpConn_.close(ignored);
    return Fail(Error::Wrap("lan: udp listen: ", netError("listen", "udp4", udpWhere, "bind", ec)));
  }

  // 2. The TCP listener; on failure the UDP socket goes first.
  if (Result<void> r = listenTCP(tcpLn_, opts_.ListenAddress, opts_.TCPPort); !r) {
    error_code ignored;
    udpConn_.close(ignored);
    return Fail(Error::Wrap("lan: tcp listen: ", r.error()));
  }

  // The connection bounds, once the listener stands.
  // The port lives inside the node, so it may call back into it.
  port_.emplace(loop_, opts_.MaxLine, opts_.MaxPerSource, opts_.MaxConnections, [this](const std::string& remote) {
    if (OnDropped) OnDropped(remote);
  });

  // 3. The tasks, as handlers on the loop.
  net::post(loop_, [self = shared_from_this()] {
    if (self->stop_.load()) return;  // stopped before the tasks ran: the close follows
    self->beaconLoop();
    self->discoverLoop();
    self->reapLoop();
    self->acceptLoop();
  });
  return {};
}

void Node::Stop() {
  if (stop_.exchange(true)) return;
  net::dispatch(loop_, [self = shared_from_this()] { self->closeAll(); });
}

void Node::closeAll() {
  error_code ec;
  udpConn_.close(ec);
  tcpLn_.close(ec);
  sendConn_.close(ec);
  beaconTimer_.cancel();
  reapTimer_.cancel();
  acceptRetry_.cancel();
  if (port_) port_->CloseAll();
}

std::vector<Peer> Node::Peers() const {
  std::lock_guard lock(mu_);
  return peers_.Snapshot();
}

// --- beaconLoop: the beacon encoded once, sent at once and on every tick.

namespace {

std::string periodText(std::chrono::milliseconds period) {
  if (period.count() % 1000 == 0) return std::to_string(period.count() / 1000) + " s";
  return std::to_string(period.count()) + " ms";
}

}  // namespace

void Node::beaconLoop() {
  beacon_ = EncodeBeacon(Self);
  error_code ec;
  const auto to = net::ip::make_address_v4(opts_.BeaconAddress, ec);
  if (ec) return;  // no address to send to: this node sends no beacons; the other tasks go on
  beaconTo_ = udp::endpoint(to, opts_.BeaconTargetPort ? opts_.BeaconTargetPort : opts_.UDPPort);
  sendBeacon();
  beaconTimer_.expires_after(opts_.BeaconInterval);
  waitBeaconTick();
}

void Node::notice(const std::string& line) {
  if (OnStatus) OnStatus(line);
}

void Node::sendBeacon() {
  // The socket is not connected, so every send follows the routes and addresses of the moment;
  // one whose send failed is opened anew on the next tick, so that a desktop that starts before
  // its network, or moves to another one, announces itself within one period of a route.
  error_code ec;
  if (!sendConn_.is_open()) {
    sendConn_.open(udp::v4(), ec);
    if (!ec) sendConn_.set_option(net::socket_base::broadcast(true), ec);
    if (!ec) sendConn_.non_blocking(true, ec);
  }
  if (!ec) sendConn_.send_to(net::buffer(beacon_), beaconTo_, 0, ec);
  // A full send queue is a moment's congestion of this host, not a lost network.
  if (ec == net::error::would_block || ec == net::error::try_again) return;
  if (ec) {
    error_code ignored;
    sendConn_.close(ignored);
    if (!beaconsDown_) {
      beaconsDown_ = true;
      notice("lan: beacons stopped: " + netError("write", "udp", endpointText(beaconTo_), "", ec).message() +
             "; trying again every " + periodText(opts_.BeaconInterval));
    }
    return;
  }
  if (beaconsDown_) {
    beaconsDown_ = false;
    notice("lan: beacons resumed");
  }
}

void Node::waitBeaconTick() {
  beaconTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->stop_.load()) {
      error_code ignored;
      self->sendConn_.close(ignored);
      return;
    }
    self->sendBeacon();
    // A ticker: the next tick one period after this one's time; ticks missed are dropped.
    const auto now = SteadyClock::now();
    auto next = self->beaconTimer_.expiry() + self->opts_.BeaconInterval;
    if (next <= now) next = now + self->opts_.BeaconInterval;
    self->beaconTimer_.expires_at(next);
    self->waitBeaconTick();
  });
}

// --- discoverLoop: one receive pending at a time, into the one buffer. Closing the socket ends
// the pending receive, so no read deadline is needed to see the stop signal.

void Node::discoverLoop() {
  if (stop_.load() || !udpConn_.is_open()) return;
  udpConn_.async_receive_from(net::buffer(recvBuf_), from_,
                              [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                if (self->stop_.load() || ec == net::error::operation_aborted) return;
                                if (!ec) {
                                  // No datagram may end the loop; the peer's address is told,
                                  // as for a message connection.
                                  Guarded([&] { self->onDatagram(n); }, [&](const char* what) {
                                    if (self->OnError) self->OnError(endpointText(self->from_), what);
                                  });
                                }
                                self->discoverLoop();
                              });
}

void Node::onDatagram(std::size_t n) {
  const std::string ip = from_.address().to_string();
  auto found = PeerFromDatagram(std::string_view(recvBuf_.data(), n), ip, Self.DeviceCode, opts_.Clock->Steady());
  if (!found) return;
  bool stored;
  {
    std::lock_guard lock(mu_);
    stored = peers_.Store(found->first, found->second);
  }
  if (stored && opts_.OnPeer) opts_.OnPeer(found->first, found->second);
}

// --- reapLoop: every 15 seconds, peers 15 seconds or more silent leave the table.

void Node::reapLoop() {
  reapTimer_.expires_after(opts_.ReapInterval);
  reapTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->stop_.load()) return;
    {
      std::lock_guard lock(self->mu_);
      self->peers_.Reap(self->opts_.Clock->Steady());
    }
    self->reapLoop();
  });
}

// --- acceptLoop: one connection object per accepted connection, no thread.

void Node::acceptLoop() {
  auto self = shared_from_this();
  detail::acceptLoop(
      self, tcpLn_, peer_, acceptRetry_, backoff_, stop_,
      [self](Socket socket, const tcp::endpoint& peer) {
        self->listenerUp();
        self->port_->Admit(
            std::move(socket), peer,
            [&](Socket s, const tcp::endpoint& p, std::uint64_t id) {
              return std::make_shared<MessageConn>(self, std::move(s), p, id);
            },
            [](const std::shared_ptr<MessageConn>& conn) { conn->Run(); });
      },
      [self](const error_code& ec) {
        if (self->listenerDown_) return;
        self->listenerDown_ = true;
        const auto now = self->opts_.Clock->Steady();
        self->listenerTold_ = !self->listenerToldAt_ || now - *self->listenerToldAt_ >= std::chrono::minutes(1);
        if (!self->listenerTold_) return;
        self->listenerToldAt_ = now;
        self->notice("lan: message listener stopped: " +
                     netError("accept", "tcp", listenText(self->opts_.ListenAddress, self->opts_.TCPPort), "", ec)
                         .message() +
                     "; trying again");
      },
      [self] { self->listenerUp(); });
}

void Node::listenerUp() {
  if (!listenerDown_) return;
  listenerDown_ = false;
  if (listenerTold_) notice("lan: message listener resumed");
}

}  // namespace corvane::lan
