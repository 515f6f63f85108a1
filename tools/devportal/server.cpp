/*
 * Accepts connections on the caller's io_context and serves each in its own coroutine, over plain
 * TCP or TLS. `Open` binds the socket and loads the certificate, `Start` spawns the accept loop,
 * and that loop spawns a connection coroutine which reads a request, hands it to the Portal, waits
 * out the reply's delay, writes the answer and repeats while keep-alive holds. The accept loop
 * shares ownership of `Impl`, while connections carry their own share of the TLS context and the
 * connection count, so both can outlast the Server.
 */
#include "devportal/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <iostream>

namespace corvane::devportal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// An idle keep-alive connection is dropped after this long.
constexpr auto kReadTimeout = std::chrono::seconds(30);
// Enough for a slow reader to take an oversized (2 MiB) answer over loopback.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxHeader = 16 * 1024;
// After refusing a request the rest of it is read and dropped, within these bounds, so that
// closing does not reset the connection before the client has read the refusal.
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;

// Errors come back as the first tuple element instead of being thrown, so timeouts and disconnects
// are handled by ordinary branches.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Holds one of the kMaxConnections places while its connection lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::size_t> open) : open_(std::move(open)) { ++*open_; }
  // Moving leaves `other.open_` null, so the moved-from destructor skips the decrement and each
  // place is given back exactly once.
  ConnectionSlot(ConnectionSlot&& other) noexcept : open_(std::move(other.open_)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (open_) --*open_;
  }

 private:
  std::shared_ptr<std::size_t> open_;
};

bool isHttpError(const beast::error_code& ec) {
  // Beast's HTTP errors share one category; `bad_method` merely serves as a sample of it.
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category();
}

void finish(Response& res, unsigned version, bool keep_alive) {
  // The version goes first because what `keep_alive` writes depends on it: HTTP/1.1 persists by
  // default, HTTP/1.0 must say so.
  res.version(version);
  res.keep_alive(keep_alive);
  const unsigned status = res.result_int();
  // An answer that may carry no body also carries no length, as HTTP requires.
  if (status == 204 || status == 304) {
    res.body().clear();
  } else {
    res.prepare_payload();
  }
}

template <class Stream>
asio::awaitable<void> drainBeforeClose(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::error_code ignored;
  // Only the sending side closes, so the client sees the end of the answer while its remaining
  // bytes are still read. Under TLS these reads take raw ciphertext, which is dropped undecrypted.
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once before the loop, so it bounds the whole drain and a client trickling bytes cannot
  // extend it.
  lowest.expires_after(kDrainTimeout);
  std::array<char, 16 * 1024> discard;
  for (std::size_t total = 0; total < kMaxDrain;) {
    auto [ec, n] = co_await lowest.async_read_some(asio::buffer(discard), useTuple);
    if (ec) break;
    total += n;
  }
}

template <class Stream>
asio::awaitable<void> serveHttp(Stream& stream, Portal& portal) {
  // Lives across requests because one read may also pick up the start of the next pipelined
  // request.
  beast::flat_buffer buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxRequestBody);
    // Covers the idle wait and the complete request together, so an upload still unfinished after
    // 30 seconds ends the connection too.
    beast::get_lowest_layer(stream).expires_after(kReadTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, useTuple);
    if (ec) {
      // A request the server will not read is answered once and the connection closed, since
      // the rest of it is still on the wire.
      unsigned status = 0;
      std::string message;
      // The two limit errors belong to the HTTP category as well, so they are tested before the
      // general 400 case. Disconnects and timeouts leave `status` at 0 and get no answer.
      if (ec == http::error::body_limit) {
        status = 413, message = "request body larger than 1 MiB";
      } else if (ec == http::error::header_limit) {
        status = 431, message = "request header too large";
      } else if (isHttpError(ec) && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        status = 400, message = "malformed HTTP request: " + ec.message();
      }
      if (status != 0) {
        Response res;
        res.result(status);
        res.set(http::field::content_type, "application/json");
        json::Value body = json::Value::Object({{"error", json::Value::String(message)}});
        res.body() = json::Write(body);
        // The request may not have parsed far enough to know its version, so the refusal is sent
        // as HTTP/1.1 with keep-alive off.
        finish(res, 11, false);
        beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
        co_await http::async_write(stream, res, useTuple);
        co_await drainBeforeClose(stream);
      }
      co_return;
    }

    Request req = parser.release();
    Reply reply = portal.Handle(req);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(useTuple);
    }
    finish(reply.response, req.version(), req.keep_alive());
    // Set after the delay, so a long `delay_ms` does not eat into the time allowed for writing.
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, reply.response, useTuple);
    if (wec || !reply.response.keep_alive()) co_return;
  }
}

// The unnamed slot lives in the coroutine's frame, so its place is freed however the connection
// ends. Socket and context are taken by value because the accept loop moves on at once; `portal`
// is only referenced.
asio::awaitable<void> serveConnection(tcp::socket socket, Portal& portal,
                                      std::shared_ptr<asio::ssl::context> tls, ConnectionSlot) {
  beast::tcp_stream tcp_stream(std::move(socket));
  if (!tls) {
    co_await serveHttp(tcp_stream, portal);
    beast::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, useTuple);
  if (ec) co_return;
  co_await serveHttp(stream, portal);
  // The TLS shutdown waits for the peer's reply; the deadline keeps a silent client from holding
  // its slot.
  beast::get_lowest_layer(stream).expires_after(kShutdownTimeout);
  co_await stream.async_shutdown(useTuple);
}

// Completion handler of the spawned coroutines; `e` is null after a normal end. Swallowing the
// exception here keeps one failed connection from unwinding out of the io_context's run.
void reportFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << "devportal: connection failed: " << x.what() << std::endl;
  } catch (...) {
    std::cerr << "devportal: connection failed" << std::endl;
  }
}

}  // namespace

struct Server::Impl {
  Impl(asio::io_context& ioc, Portal& p) : acceptor(ioc), portal(p) {}
  tcp::acceptor acceptor;
  Portal& portal;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<std::size_t> open = std::make_shared<std::size_t>(0);
};

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::Impl> impl) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(useTuple);
    // `Stop` closes the acceptor, which completes the pending accept with an error. Testing this
    // before `ec` separates a stop from a passing failure, and also catches a stop made during the
    // backoff.
    if (!impl->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or the like: wait a little instead of spinning on the error.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(useTuple);
      continue;
    }
    // No suspension lies between this test and building the slot below, so the count cannot pass
    // the limit: with 48 open, the next client is closed without an HTTP answer.
    if (*impl->open >= kMaxConnections) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(executor,
                   serveConnection(std::move(socket), impl->portal, impl->tls, ConnectionSlot(impl->open)),
                   reportFailure);
  }
}

}  // namespace

Result<tcp::endpoint> ParseListenAddress(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    // For "[::1]:8443" `close` is 4, giving host "::1" and port "8443".
    auto close = text.find("]:");
    if (close == std::string_view::npos) return Fail("devportal: --listen wants [IPv6]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail("devportal: --listen wants HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "::1:80" splits at its last colon into "::1" and "80"; the colon left in the host reveals
    // the missing brackets.
    if (host.find(':') != std::string_view::npos) {
      return Fail("devportal: --listen wants an IPv6 address in brackets");
    }
  }
  // `make_address` parses literals only and looks up no names, so this one is translated by hand.
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Fail("devportal: --listen: " + std::string(host) + " is not an IP address");
  // The portal answers with test keys and knobs anyone could turn: never off this machine.
  if (!address.is_loopback()) {
    return Fail("devportal: --listen: " + std::string(host) + " is not a loopback address");
  }
  unsigned number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  // `from_chars` stops at the first non-digit, so "80x" is caught by the `end` test, while "70000"
  // parses and fails the range test. Port 0 passes and lets the system choose.
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Fail("devportal: --listen: bad port " + std::string(port));
  }
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

Result<std::unique_ptr<Server>> Server::Open(asio::io_context& ioc, Portal& portal,
                                             const tcp::endpoint& endpoint,
                                             const std::optional<TlsFiles>& tls) {
  auto impl = std::make_shared<Impl>(ioc, portal);
  beast::error_code ec;
  // Loaded before the socket is opened, so a bad certificate fails without taking the port. A
  // non-null `impl->tls` is what later makes connections use TLS.
  if (tls) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain_file(tls->cert_pem, ec);
    if (ec) return Fail("devportal: tls certificate " + tls->cert_pem + ": " + ec.message());
    ctx->use_private_key_file(tls->key_pem, asio::ssl::context::pem, ec);
    if (ec) return Fail("devportal: tls key " + tls->key_pem + ": " + ec.message());
    impl->tls = std::move(ctx);
  }
  auto& acc = impl->acceptor;
  if (acc.open(endpoint.protocol(), ec); ec) return Fail("devportal: listen: " + ec.message());
  // Has to precede `bind` to have any effect on it.
  if (acc.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return Fail("devportal: listen: " + ec.message());
  }
  if (acc.bind(endpoint, ec); ec) {
    return Fail("devportal: listen on " + endpoint.address().to_string() + ":" +
                std::to_string(endpoint.port()) + ": " + ec.message());
  }
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail("devportal: listen: " + ec.message());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

tcp::endpoint Server::local_endpoint() const {
  // With the error-code overload a closed acceptor yields a default endpoint instead of an
  // exception.
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

std::string Server::BaseURL() const {
  auto ep = local_endpoint();
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(ep.port());
}

void Server::Start() {
  // Clients that connect between `Open` and this call wait in the listen backlog.
  asio::co_spawn(impl_->acceptor.get_executor(), acceptLoop(impl_), reportFailure);
}

void Server::Stop() {
  beast::error_code ignored;
  // Closing an already closed acceptor does nothing, so an explicit `Stop` followed by the
  // destructor is fine.
  impl_->acceptor.close(ignored);
}

}  // namespace corvane::devportal
