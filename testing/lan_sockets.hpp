// Plain blocking sockets on 127.0.0.1 for the LAN tests: free ports, a datagram sender, a TCP
// client with time-outs, waiting for a condition, and running out of file descriptors on
// purpose. For tests only; not part of the agent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace corvane::lan::testing {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port of 127.0.0.1 that was free a moment ago, for a socket of `type`.
inline std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A socket bound to 127.0.0.1:port (no address-sharing option), listening when TCP. -1 when
// the port is taken.
inline int Hold(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool PortFree(int type, std::uint16_t port) {
  const int fd = Hold(type, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sends datagrams to 127.0.0.1:port from one socket, so that they arrive in order.
class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { ::close(fd_); }
  void Send(std::uint16_t port, std::string_view data) {
    sockaddr_in a = loopback(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_;
};

// A blocking TCP client.
class Client {
 public:
  Client() = default;
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(std::uint16_t port) { return ConnectFrom("", port); }
  // Connects from `source`, another loopback address such as "127.0.0.2" (empty: the system's
  // choice), so that a test can play several neighbours.
  bool ConnectFrom(const std::string& source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        return false;
      }
    }
    sockaddr_in a = loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes or `limit` passes; `closed` tells which.
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Up to and including the first line feed, or what came before `limit` or the close.
  std::string ReadLine(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.empty() || out.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (::recv(fd_, &c, 1, 0) <= 0) return out;
      out.push_back(c);
    }
    return out;
  }
  // "127.0.0.1:port" of this end.
  std::string LocalAddr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of the orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Returns once the loop has run everything queued before this call.
inline void Drain(Runtime& rt) {
  std::promise<void> done;
  boost::asio::post(rt.Loop(), [&done] { done.set_value(); });
  done.get_future().wait();
}

// Runs `stop` while the loop is held and ends the loop before anything `stop` queued there can
// run, then joins `rt`: what happens when the agent stops its parts and joins its runtime at
// once. Whatever a part still holds after that, it holds for good.
inline void StopAndEndTheLoop(Runtime& rt, const std::function<void()>& stop) {
  std::promise<void> holding;
  std::promise<void> go;
  boost::asio::post(rt.Loop(), [&holding, released = go.get_future(), loop = rt.Loop()]() mutable {
    holding.set_value();
    released.wait();
    loop.context().stop();
  });
  holding.get_future().wait();
  stop();
  go.set_value();
  rt.Join();
}

// CPU time of the whole process so far.
inline std::chrono::microseconds CpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Uses up the process's file descriptors, all but `spare`, by lowering the soft limit; undone
// when the object goes.
class FdExhaustion {
 public:
  explicit FdExhaustion(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The lowest free descriptor number tells roughly how many are open.
    const int probe = ::dup(0);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe + 64);
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  // Gives back one descriptor.
  void Release(int n = 1) {
    for (int i = 0; i < n && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~FdExhaustion() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

}  // namespace corvane::lan::testing
