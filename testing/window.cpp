#include "testing/window.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::ui::testing {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can be; hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return h.second;
  }
  return "";
}

std::size_t HttpResponse::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += equalFold(h.first, name) ? 1 : 0;
  return n;
}

Client::Client(int port, std::chrono::milliseconds timeout, const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. One send may take only part of the bytes, so the loop goes on with the
    // rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what one successful recv delivers. False covers end of stream, an error and a timeout
// alike.
bool Client::fill() {
  char tmp[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpResponse> Client::Read(bool head) {
  if (fd_ < 0) return std::nullopt;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string headText = buf_.substr(0, end);
  // Only the head and its blank line go; what came after them stays in `buf_` as the body or the
  // start of the next answer.
  buf_.erase(0, end + 4);
  HttpResponse r;
  std::istringstream lines(headText);
  std::string line;
  std::getline(lines, line);
  // "HTTP/1.1 200" is 12 characters long, and its status starts at offset 9.
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) return std::nullopt;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    // getline cuts at the line feed and leaves the carriage return. The last header has none,
    // because `headText` ends before it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // The interim head is already out of `buf_`, so the same call again reads the answer that
  // follows it.
  if (r.status / 100 == 1) return Read(head);  // an interim answer
  if (head || r.status == 204 || r.status == 304) return r;
  if (r.count("Content-Length") > 0) {
    std::size_t want = std::stoul(r.header("Content-Length"));
    while (buf_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    // Takes exactly the declared bytes, so that another answer on the same connection can be read
    // next.
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return r;
  }
  // Without a declared length the body runs on until `fill` has nothing more to give.
  while (fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

bool Client::WaitClosed(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    // Bytes that arrive while waiting are read and dropped; otherwise the socket would stay
    // readable and hide the end of the stream.
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char tmp[4096];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (got == 0) return true;
    // An error other than "nothing there yet" or an interruption, such as a reset, counts as
    // closed.
    if (got < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

int RunAs(uid_t uid, const std::function<int()>& body, std::chrono::milliseconds within) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child leaves through _exit, so it runs none of the exit handlers it inherited from the
  // test process.
  if (pid == 0) {
    // The raw call changes this one thread's ids, which is all the child has.
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(127);
    ::_exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  for (;;) {
    // Asks without blocking, every 5 ms, so that the deadline can be enforced. A child past it is
    // killed and then reaped, leaving no zombie.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // 127 marks a failed uid change, so `body` must not use it as a result. Exit codes keep only 8
  // bits: a result of 256 would arrive as 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return WEXITSTATUS(status);
}

ConnectionFate SendAndWatch(int port, std::string_view bytes, std::chrono::milliseconds within) {
  Client c(port, within);
  if (!c.connected()) return kNoConnection;
  // A server that closes at once may reset the connection before all is sent; that is its
  // answer, and reading tells it.
  (void)c.Send(bytes);
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kStillOpen;
    pollfd p{c.fd(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kStillOpen;
    char byte;
    const ssize_t got = ::recv(c.fd(), &byte, 1, MSG_DONTWAIT);
    // One byte is enough to call it answered; the content is not looked at.
    if (got > 0) return kAnswered;
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return kClosedUnanswered;
  }
}

std::string Format(int port, const Call& call) {
  std::string out = call.method + " " + call.target + " HTTP/1.1\r\n";
  // An unset `host` gives the server's own address, while one set to "" leaves the Host line out
  // altogether.
  std::string host = call.host ? *call.host : "127.0.0.1:" + std::to_string(port);
  if (!host.empty()) out += "Host: " + host + "\r\n";
  for (const auto& [k, v] : call.headers) out += k + ": " + v + "\r\n";
  // A POST without a body still declares a length of 0; a GET without one declares nothing.
  if (!call.body.empty() || call.method == "POST") {
    out += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += call.body;
  return out;
}

std::optional<HttpResponse> Do(int port, const Call& call) {
  Client c(port);
  if (!c.connected() || !c.Send(Format(port, call))) return std::nullopt;
  // An answer to HEAD may declare a length but carries no body, so `Read` must be told not to wait
  // for one.
  return c.Read(call.method == "HEAD");
}

void WriteWhole(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::optional<std::string_view> TestFiles(std::string_view name) {
  // Static, because the views handed out point into these strings. `std::less<>` lets `find` take
  // a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> kFiles = {
      {"web/index.html", std::string(kTestPage)},
      {"web/app.css", "body { margin: 0 }\n"},
      {"web/app.js", "'use strict';\n"},
      {"web/i18n.json", std::string(kTestCatalogue)},
      {"web/img/logo.svg", "<svg/>"},
      {"web/notes", "plain"},
      {"web/font.WOFF2", "wOF2"},
  };
  auto it = kFiles.find(name);
  if (it == kFiles.end()) return std::nullopt;
  return std::string_view(it->second);
}

Harness::Harness()
    : runtime(std::make_unique<Runtime>()),
      state(NewState("1.1.0", "KEST-0A1B-2C3D-4E5F", "https://portal.example", "https://portal.example/terms")),
      logger(std::make_shared<RecordingLogger>()) {
  EXPECT_TRUE(runtime->Start().has_value());
  opts.Runtime = runtime.get();
  opts.State = state;
  opts.Logger = logger;
  opts.AgentVersion = "1.1.0";
  opts.TermsVersion = "2026-09-27";
  // The raw client connects to 127.0.0.1; the server's own choice of address has a test of its own.
  opts.Address = "127.0.0.1";
}

// Changes to `opts` belong before this call. A failed ASSERT leaves only this method; the calling
// test runs on.
void Harness::Start(std::string_view page) {
  auto s = Server::newWithIndex(page, opts, TestFiles);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  server = *s;
  auto started = server->Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
}

std::optional<HttpResponse> Harness::Get(const std::string& target) {
  // Sends no token, unlike `Api`.
  return Do(port(), Call{.target = target});
}

std::optional<HttpResponse> Harness::Api(const std::string& method, const std::string& route,
                                         const std::string& body) {
  return Do(port(), Call{.method = method, .target = "/api/" + route, .body = body,
                         .headers = {{"X-Corvane-Token", token()}}});
}

}  // namespace corvane::ui::testing
