// The client side of a test that drives a server over one socket: everything sent, the rest read
// until the server closes, and a server that falls silent told apart from a slow one. Header
// only, so that the fuzz targets, which build none of the test libraries, use it too. For tests
// only; not part of the agent.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::testing {

// Sends `input` on the connected stream socket `fd` and shuts it for writing once all of it is
// sent, while reading and dropping whatever comes back, so that a server answering early never
// blocks on a full socket. Returns the number of bytes read once the other end has closed (or
// reset) the connection; what the server never read is not sent. Fails when nothing at all
// happens on the socket for `silence`: a server that hangs. A signal that interrupts the wait
// (a fuzzer's own timer, say) is no silence: the wait goes on for what is left of it. `fd` stays
// open; the caller's thread blocks throughout.
inline Result<std::size_t> SendAndReadToClose(int fd, std::string_view input, std::chrono::milliseconds silence) {
  using Clock = std::chrono::steady_clock;
  std::size_t sent = 0;
  std::size_t received = 0;
  bool shut = false;
  char sink[65536];
  auto quietUntil = Clock::now() + silence;
  for (;;) {
    if (sent == input.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{.fd = fd, .events = static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), .revents = 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(quietUntil - Clock::now());
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(Error::FromErrno("poll: ", errno));
    if (p.revents & POLLNVAL) return Fail("poll: the socket is not open");
    if (ready == 0) {
      return Fail("the server was silent for " + std::to_string(silence.count()) + " ms, " +
                  std::to_string(sent) + " of " + std::to_string(input.size()) + " bytes sent and " +
                  std::to_string(received) + " read");
    }
    quietUntil = Clock::now() + silence;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sent = input.size();  // the server closed early; what is left is never read
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return received;
      if (n > 0) received += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace corvane::testing
