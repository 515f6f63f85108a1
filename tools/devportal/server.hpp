// The development portal's HTTP(S) listener.
//
// One io_context thread serves every connection as a coroutine, so a delayed answer waits on a
// timer and never holds up another client. Each connection reads with a deadline, bounds what it
// buffers (1 MiB of body, 16 KiB of header) and ends itself; at most kMaxConnections are open at
// once and further ones are closed on arrival.
//
// A Server belongs to the thread that runs its io_context: create, Start and Stop it there (or
// before that thread runs).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "devportal/portal.hpp"

namespace corvane::devportal {

inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;
inline constexpr std::size_t kMaxConnections = 48;

struct TlsFiles {
  std::string cert_pem;  // certificate chain
  std::string key_pem;   // its private key
};

// Reads "HOST:PORT" ("[::1]:PORT" for IPv6; "localhost" means 127.0.0.1). Fails unless HOST is
// a loopback address and PORT a number from 0 to 65535.
Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);

class Server {
 public:
  // Binds and listens at `endpoint`, and with `tls` loads the certificate and key. Fails with
  // the reason when either cannot be done. `portal` must outlive the io_context's handlers.
  static Result<std::unique_ptr<Server>> Open(boost::asio::io_context& ioc, Portal& portal,
                                              const boost::asio::ip::tcp::endpoint& endpoint,
                                              const std::optional<TlsFiles>& tls);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address actually bound, port included.
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // "http://127.0.0.1:PORT" or "https://...".
  std::string BaseURL() const;

  // Starts accepting; connections are served while the io_context runs.
  void Start();
  // Stops accepting. Open connections end when the io_context stops.
  void Stop();

  struct Impl;
  ~Server();

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::devportal
