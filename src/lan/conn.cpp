#include "lan/conn.hpp"

#include <cerrno>

#include <boost/asio/socket_base.hpp>
#include <cctype>

namespace corvane::lan::detail {

std::string listenText(const std::string& address, std::uint16_t port) {
  if (address.empty() || address == "0.0.0.0") return ":" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

Error netError(std::string_view op, std::string_view network, std::string_view address, std::string_view step,
               const error_code& ec) {
  std::string prefix;
  prefix.append(op).append(" ").append(network).append(" ").append(address).append(": ");
  if (!step.empty()) prefix.append(step).append(": ");
  if (ec.category() == boost::system::system_category() && ec.value() != 0) {
    return Error::FromErrno(prefix, ec.value());
  }
  return Error(prefix + ec.message());
}

bool AcceptMustWait(const error_code& ec) { return !AcceptFailedForOneConnection(ec); }

Result<void> listenTCP(Acceptor& ln, const std::string& address, std::uint16_t port) {
  const std::string where = listenText(address, port);
  error_code ec;
  const auto ip = net::ip::make_address_v4(address.empty() ? "0.0.0.0" : address, ec);
  if (ec) return Fail(netError("listen", "tcp", where, "", ec));
  ln.open(tcp::v4(), ec);
  if (ec) return Fail(netError("listen", "tcp", where, "socket", ec));
  ln.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) ln.bind(tcp::endpoint(ip, port), ec);
  if (ec) {
    error_code ignored;
    ln.close(ignored);
    return Fail(netError("listen", "tcp", where, "bind", ec));
  }
  // The caps, not the queue, decide how many connections are kept: a connection is accepted
  // before it is refused, so the queue only has to outlast a churn between two turns of the loop.
  ln.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) ln.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    ln.close(ignored);
    return Fail(netError("listen", "tcp", where, "listen", ec));
  }
  return {};
}

LinePort::LinePort(LoopExecutor loop, std::size_t maxLine, std::size_t perSource, std::size_t total,
                   std::function<void(const std::string& remote)> dropped)
    : loop_(loop),
      maxLine_(maxLine),
      dropped_(std::move(dropped)),
      scratch_(kReadChunk),
      slots_(perSource, total ? total : LanPortConnectionCap()) {}

void LinePort::release(const std::string& source, std::uint64_t id) {
  slots_.Release(source, id);
  open_.erase(id);
}

void LinePort::closeEvicted(std::uint64_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  std::shared_ptr<LineConn> victim = it->second.lock();
  open_.erase(it);
  if (!victim) return;
  victim->inPort_ = false;  // its slot went to the newcomer already
  victim->guarded([&] { victim->Close(); });
  noteDropped(victim->remote_);
}

void LinePort::CloseAll() {
  std::vector<std::shared_ptr<LineConn>> live;
  live.reserve(open_.size());
  for (auto& [id, weak] : open_) {
    if (auto conn = weak.lock()) live.push_back(std::move(conn));
  }
  // Each Close leaves the table, so the table is not walked while it changes.
  for (auto& conn : live) conn->guarded([&] { conn->Close(); });
  open_.clear();
}

LineConn::LineConn(std::shared_ptr<void> owner, LinePort& port, Socket socket, const tcp::endpoint& peer,
                   std::uint64_t id)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      owner_(std::move(owner)),
      port_(port),
      id_(id),
      source_(peer.address().to_string()),
      remote_(endpointText(peer)),
      held_(port.loop(), HeldBy::kLan, [this] { onBudgetEvicted(); }),
      line_(port.maxLine(), [this](std::size_t bytes) { return held_.Hold(bytes); }) {
  error_code ec;
  socket_.non_blocking(true, ec);
}

LineConn::~LineConn() { leavePort(); }

void LineConn::leavePort() {
  if (!inPort_) return;
  inPort_ = false;
  port_.release(source_, id_);
}

void LineConn::ReadLine(SteadyClock::duration timeout) {
  reading_ = true;
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    // A deadline that fired while its handler was queued behind the line's end is stale.
    if (ec || !self->reading_) return;
    self->guarded([&] {
      self->timedOut_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  });
  waitReadable();
}

void LineConn::waitReadable() {
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    self->guarded([&] { self->onReadable(ec); });
  });
}

void LineConn::onReadable(const error_code& waitError) {
  if (!reading_) return;
  if (timedOut_ || waitError) {
    finish();
    if (timedOut_) port_.noteDropped(remote_);
    OnReadError(opErrorText("read", timedOut_ ? std::string("i/o timeout") : waitError.message()));
    return;
  }
  readMore();
}

// Reads until the socket has nothing more, the line is complete, too long or evicted.
void LineConn::readMore() {
  char* scratch = port_.scratch();
  for (;;) {
    error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(scratch, kReadChunk), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return waitReadable();
    if (ec == net::error::interrupted) continue;
    if (ec) {
      finish();
      OnReadError(ec == net::error::eof ? std::string("EOF") : opErrorText("read", ec.message()));
      return;
    }
    feeding_ = true;
    const LineAssembler::Status status = line_.Feed(std::string_view(scratch, n));
    feeding_ = false;
    switch (status) {
      case LineAssembler::Status::kLine:
        finish();
        OnLine(line_.TakeLine());
        return;
      case LineAssembler::Status::kTooLong:
        finish();
        port_.noteDropped(remote_);
        OnReadError(opErrorText("read", "line longer than " + std::to_string(port_.maxLine()) + " bytes"));
        return;
      case LineAssembler::Status::kEvicted:
        finish();
        port_.noteDropped(remote_);
        OnReadError(opErrorText("read", "unfinished lines over the memory budget"));
        return;
      case LineAssembler::Status::kNeedMore:
        // A short read means the socket is drained for now.
        if (n < kReadChunk) return waitReadable();
        break;
    }
  }
}

void LineConn::onBudgetEvicted() {
  // This connection's own Feed notices it and ends the read itself.
  if (feeding_) return;
  line_.Evict();
  if (!reading_) return;
  // Another connection's read took the budget over: this one ends here, on that handler. Its
  // pending wait keeps it alive meanwhile.
  guarded([&] {
    finish();
    port_.noteDropped(remote_);
    OnReadError(opErrorText("read", "unfinished lines over the memory budget"));
  });
}

void LineConn::finish() {
  reading_ = false;
  timer_.cancel();
}

void LineConn::OnFault(const std::string&) {}

void LineConn::fault(const std::string& what) {
  reading_ = false;
  line_.Evict();
  try {
    OnFault(what);
  } catch (...) {
    // The report itself failed; the connection still closes.
  }
  Close();
}

std::string LineConn::opErrorText(std::string_view op, std::string_view what) {
  error_code ec;
  const auto local = socket_.local_endpoint(ec);
  std::string text(op);
  text += " tcp ";
  text += ec ? std::string("?") : endpointText(local);
  text += "->";
  text += remote_;
  text += ": ";
  // The operation's text reads in lower case throughout; the system's begins with a capital.
  std::string w(what);
  if (!w.empty()) w[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[0])));
  text += w;
  return text;
}

void LineConn::Close() {
  error_code ec;
  reading_ = false;
  timer_.cancel();
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
  leavePort();
}

Socket LineConn::Release() {
  leavePort();
  return std::move(socket_);
}

}  // namespace corvane::lan::detail
