#include "lan/conn.hpp"

#include <boost/asio/socket_base.hpp>
#include <cctype>

namespace corvane::lan::detail {

std::string endpointText(const tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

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
  ln.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    ln.close(ignored);
    return Fail(netError("listen", "tcp", where, "listen", ec));
  }
  return {};
}

LineConn::LineConn(Socket socket, char* scratch, std::size_t maxLine)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), scratch_(scratch), maxLine_(maxLine), line_(maxLine) {
  error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string() : endpointText(remote);
  socket_.non_blocking(true, ec);
}

void LineConn::ReadLine(SteadyClock::duration timeout) {
  reading_ = true;
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    // A deadline that fired while its handler was queued behind the line's end is stale.
    if (ec || !self->reading_) return;
    self->timedOut_ = true;
    error_code ignored;
    self->socket_.cancel(ignored);
  });
  waitReadable();
}

void LineConn::waitReadable() {
  socket_.async_wait(Socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
}

void LineConn::onReadable(const error_code& waitError) {
  if (!reading_) return;
  if (timedOut_ || waitError) {
    finish();
    OnReadError(opErrorText("read", timedOut_ ? std::string("i/o timeout") : waitError.message()));
    return;
  }
  // Reads until the socket has nothing more, the line is complete, or it is too long.
  for (;;) {
    error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(scratch_, kReadChunk), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return waitReadable();
    if (ec == net::error::interrupted) continue;
    if (ec) {
      finish();
      OnReadError(ec == net::error::eof ? std::string("EOF") : opErrorText("read", ec.message()));
      return;
    }
    switch (line_.Feed(std::string_view(scratch_, n))) {
      case LineAssembler::Status::kLine:
        finish();
        OnLine(line_.TakeLine());
        return;
      case LineAssembler::Status::kTooLong:
        finish();
        OnReadError(opErrorText("read", "line longer than " + std::to_string(maxLine_) + " bytes"));
        return;
      case LineAssembler::Status::kNeedMore:
        // A short read means the socket is drained for now.
        if (n < kReadChunk) return waitReadable();
        break;
    }
  }
}

void LineConn::finish() {
  reading_ = false;
  timer_.cancel();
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
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace corvane::lan::detail
