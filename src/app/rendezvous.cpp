#include "app/rendezvous.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "json/json.hpp"
#include "ui/peer_account.hpp"

namespace corvane::app {
namespace {

using Clock = std::chrono::steady_clock;

bool isBase64URL(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// "127.x.y.z:PORT" as a socket address; nothing for anything else. Only loopback: a file that
// names another host must not send the secret there, nor hand the browser its pages.
std::optional<sockaddr_in> loopbackAddress(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string ip(host.substr(0, colon));
  const std::string_view digits = host.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
  return addr;
}

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  const int fd_;
};

// Waits until `fd` is ready for `events` or `deadline` has passed.
Result<void> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail("no answer in time");
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("poll: ", errno));
  }
}

// Whether `answer` holds a whole head and as much body as its Content-Length says.
bool complete(std::string_view answer) {
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  const std::string head = ToLowerASCII(answer.substr(0, headEnd));
  const std::size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  std::size_t at = field + 17;
  while (at < head.size() && head[at] == ' ') ++at;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(head.data() + at, head.data() + head.size(), length);
  if (ec != std::errc()) return false;
  return answer.size() - (headEnd + 4) >= length;
}

// One HTTP exchange with the window at `addr`: the answer as far as it came, head and body.
Result<std::string> exchange(const sockaddr_in& addr, const std::string& request,
                             Clock::time_point deadline) {
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return Fail(Error::FromErrno("socket: ", errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fail(Error::FromErrno("connect: ", errno));
    if (auto ready = waitFor(sock.get(), POLLOUT, deadline); !ready) return Fail(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(Error::FromErrno("connect: ", err));
  }
  // The secret goes only to a window of this account, and only its answer is trusted. Where the
  // kernel cannot tell who owns a socket, a program of another account could have taken the
  // address of a copy that was killed and answer in its place, sending the browser to a window
  // of its own; so there no copy is asked, and this start runs as one of its own.
  auto accounts = ui::PeerAccounts::Open();
  if (!accounts) {
    return Fail(Error::Wrap("this computer cannot tell which account listens there: ", accounts.error()));
  }
  auto owner = accounts->OwnerOfPeer(sock.get());
  // Our end may be connected a moment before the kernel has made the window's end of it, on
  // a busy machine, so a socket it does not know yet is asked for again until the deadline.
  while (!owner && owner.error().Errno() == ENOENT && Clock::now() < deadline) {
    (void)::poll(nullptr, 0, 5);
    owner = accounts->OwnerOfPeer(sock.get());
  }
  if (!owner) return Fail(owner.error());
  if (*owner != ::geteuid()) {
    return Fail("the window there belongs to another account (uid " + std::to_string(*owner) + ")");
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto ready = waitFor(sock.get(), POLLOUT, deadline); !ready) return Fail(ready.error());
    } else {
      return Fail(Error::FromErrno("send: ", errno));
    }
  }
  // The answer ends where its length says, or where the window closes the connection, as the
  // request asks it to.
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n == 0) return answer;
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.size() > limits::kRendezvousAnswerBytes) return Fail("the answer is too long");
      if (complete(answer)) return answer;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto ready = waitFor(sock.get(), POLLIN, deadline); !ready) return Fail(ready.error());
    } else {
      return Fail(Error::FromErrno("recv: ", errno));
    }
  }
}

// Whether the answer is a 200 whose body is {"ok": true}: the window has minted a fresh launch
// address and written its forwarding file.
Result<void> broughtBack(std::string_view answer) {
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return Fail("the answer is not HTTP");
  const std::string_view status = answer.substr(0, answer.find("\r\n"));
  if (!status.starts_with("HTTP/1.1 ")) return Fail("the answer is not HTTP");
  if (!status.substr(9).starts_with("200 ")) {
    return Fail("the window answered " + std::string(status.substr(9, 3)));
  }
  bool ok = false;
  if (!json::DecodeRecord(answer.substr(headEnd + 4), true, {{"ok", &ok}}) || !ok) {
    return Fail("the window did not say it opened");
  }
  return {};
}

}  // namespace

Result<void> WriteRendezvous(const std::string& path, const Rendezvous& r) {
  const json::Value v = json::Value::Object(
      {{"host", json::Value::String(r.host)}, {"secret", json::Value::String(r.secret)}});
  return fs::WriteWhole(path, json::Write(v) + "\n", fs::WriteMode{.mode = 0600});
}

Result<Rendezvous> ReadRendezvous(const std::string& path) {
  auto text = fs::ReadRegularFile(path, limits::kRendezvousFileBytes, fs::Links::kRefuse);
  if (!text) return Fail(text.error());
  Rendezvous r;
  if (!json::DecodeRecord(*text, false, {{"host", &r.host}, {"secret", &r.secret}}) ||
      !loopbackAddress(r.host) || r.secret.empty() || r.secret.size() > 128 || !isBase64URL(r.secret)) {
    return Fail("reopen: " + path + " does not name a window");
  }
  return r;
}

void RemoveRendezvous(const std::string& path, const Rendezvous& r) {
  auto found = ReadRendezvous(path);
  if (found && *found == r) (void)::unlink(path.c_str());
}

Result<void> AskForWindow(const std::string& path, std::chrono::milliseconds timeout) {
  auto r = ReadRendezvous(path);
  if (!r) return Fail(r.error());
  const sockaddr_in addr = *loopbackAddress(r->host);
  const std::string body = json::Write(json::Value::Object({{"secret", json::Value::String(r->secret)}}));
  const std::string request = "POST /reopen HTTP/1.1\r\nHost: " + r->host +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const std::string prefix = "reopen: the window at " + r->host + ": ";
  auto answer = exchange(addr, request, Clock::now() + timeout);
  if (!answer) return Fail(Error::Wrap(prefix, answer.error()));
  if (auto back = broughtBack(*answer); !back) return Fail(Error::Wrap(prefix, back.error()));
  return {};
}

}  // namespace corvane::app
