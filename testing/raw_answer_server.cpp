#include "testing/raw_answer_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace corvane::portal {
namespace {

// Reads the request head and as much body as it declares, so that closing the connection
// afterwards cannot reset it before the client has read the answer.
void readRequest(int fd) {
  std::string in;
  char buf[4096];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    if (want != std::string::npos) continue;
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    const std::string head = ToLowerASCII(in.substr(0, end));
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    // Head, blank line and body together: a 60-byte head with a length of 5 gives 60 + 4 + 5 = 69.
    // Body bytes that came along with the head already count, as `in` holds both.
    want = end + 4 + length;
  }
}

// Writes `text` whole, waiting while the client does not read; false once the client has gone or
// the server stops.
bool sendAll(int fd, std::string_view text, const std::atomic<bool>& stop) {
  while (!text.empty()) {
    if (stop) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

RawAnswerServer::RawAnswerServer(std::string answer, std::string endless)
    : answer_(std::move(answer)), endless_(std::move(endless)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  thread_ = std::thread([this] { serve(); });
}

RawAnswerServer::~RawAnswerServer() {
  // An idle thread sees this within 50 ms. Joining before the close keeps it from polling a closed
  // descriptor.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void RawAnswerServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    readRequest(fd);
    if (sendAll(fd, answer_, stop_) && !endless_.empty()) {
      // A few KiB a write, so that the client's reads see it arrive as a stream.
      std::string block;
      while (block.size() < 16384) block += endless_;
      while (sendAll(fd, block, stop_)) {
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace corvane::portal
