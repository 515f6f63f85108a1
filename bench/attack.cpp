// A hostile neighbour of a running agent: malformed and flooding input against the window, the
// LAN message port and the host service, each bounded in count and time, with a customer's poll
// of the window running beside every attack. bench/attack.sh starts a fresh agent for each mode
// in a private network namespace and reads the agent's memory, threads and log around it.
//
// It speaks to the agent over loopback sockets only and links nothing of the agent, so the same
// program measures any build of it.
//
//   attack MODE [NAME=VALUE ...]
//
//   window=PORT token=TOKEN  the window; the customer's polls (GET /api/state with the token
//                            every 100 ms, on a fresh connection and on a kept-alive one) run
//                            whenever both are given
//   poll_cookie=B            the poll carries a cookie of B bytes, as a browser with many
//                            cookies of 127.0.0.1 does
//   agent=PID                the agent, whose resident memory the modes that report it read
//   port=PORT                the LAN port a LAN mode aims at (default 45889, the message port)
//   count=N seconds=S sources=K bytes=B threads=T, as each mode reads them
//
// Modes, one line of figures each, then the polls' lines ("poll:", "poll_kept:"):
//   big-field      one request with a header value of 70 KiB, one with a header name of 70 KiB
//   cookies        the page, with the token and the right Host, under 17 cookies of 4,000 bytes
//   endless-head   `count` connections, each sending a head of short fields (up to `bytes` each)
//   wrong-host     `count` connections, each sending one request with a wrong Host and then kept
//   lan-hold       `count` connections to `port` from 127.0.0.2 onwards (`sources` addresses),
//                  each sending `bytes` with no line feed, then kept
//   message-flood  message lines of `bytes` from 127.0.0.2, `threads` connections at a time
//   refusals       refused handshakes to `port` (a line that is no request), `threads` at a time
//   reset          one message line to `port` from 127.0.0.2, then a reset (SO_LINGER 0)
//   window-hold    `count` window connections, each one request for /favicon.ico with a query
//                  of `bytes` (the right Host, no token) and `pipelined` bytes of a next request
//                  after it, kept idle for `seconds`; at the same time `lan` connections to
//                  `port` from `sources` addresses, each `lan_bytes` without a line feed. Then
//                  all close; `rounds` times. Reports the agent's resident memory while held and
//                  `after` seconds after each round
//   churn          connects to the window and closes at once, `threads` at a time, `seconds`
//   flood-text     message lines whose text is `bytes` DEL characters (four bytes each once escaped), from `sources` addresses,
//                  a burst of 20 from each and then one a second from each, `seconds`
// Every multi-connection mode stops after `seconds`, closing what is still open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Args {
  std::map<std::string, std::string> kv;
  long Num(const std::string& name, long fallback) const {
    auto it = kv.find(name);
    return it == kv.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
  std::string Text(const std::string& name, const std::string& fallback = "") const {
    auto it = kv.find(name);
    return it == kv.end() ? fallback : it->second;
  }
};

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The n-th source address: 127.0.0.2, 127.0.0.3, ... (n from 0, fewer than 254).
std::string source(long n) { return "127.0.0." + std::to_string(2 + n % 253); }

// A TCP socket to 127.0.0.1:port from `from` (any port of it; empty: the system's choice).
// Non-blocking sockets come back with the connection in progress. -1 on failure.
int dial(const std::string& from, std::uint16_t port, bool nonBlocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in a = ipv4(from, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to = ipv4("127.0.0.1", port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void setTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes, the time-out passes or `limit` bytes have come.
std::string readToEnd(int fd, std::size_t limit = 4 << 20) {
  std::string got;
  char buf[16384];
  while (got.size() < limit) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The status code of an HTTP answer, 0 when there is none.
int statusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// One request on a connection of its own, asking the server to close after it; the answer
// within five seconds.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = dial("", port, false);
  if (fd < 0) return "";
  setTimeouts(fd, 5s);
  std::string answer;
  if (sendAll(fd, request)) answer = readToEnd(fd);
  ::close(fd);
  return answer;
}

std::string hostField(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Reads one HTTP answer from a kept-alive connection: the head, then a body of its
// Content-Length. The whole answer, or "" when the connection ended or timed out first.
std::string readOneAnswer(int fd) {
  std::string got;
  char buf[16384];
  std::size_t want = std::string::npos;
  while (got.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
    const std::size_t headEnd = got.find("\r\n\r\n");
    if (want == std::string::npos && headEnd != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      const std::size_t length = at < headEnd ? std::strtoul(got.c_str() + at + 16, nullptr, 10) : 0;
      want = headEnd + 4 + length;
    }
  }
  return got;
}

// The customer's browser: GET /api/state with the token every 100 ms, until told to stop. A poll
// fails when it gets no 200 (each try waits five seconds at most). Two kinds run side by side:
// - on a fresh connection each time, which then waits in the window's listen queue behind
//   whatever else connects;
// - on one kept-alive connection, as the window's page polls (a browser keeps the connection
//   between polls, and the agent keeps an idle one for two minutes); dialled again, within the
//   poll's time, only when the agent closed it.
class Poller {
 public:
  Poller(std::uint16_t port, std::string token, std::size_t cookieBytes, bool keptAlive)
      : port_(port), keptAlive_(keptAlive) {
    const std::string cookie = cookieBytes > 0 ? "Cookie: c=" + std::string(cookieBytes, 'c') + "\r\n" : "";
    request_ = "GET /api/state HTTP/1.1\r\n" + hostField(port) + "X-Corvane-Token: " + token + "\r\n" + cookie +
               (keptAlive ? "" : "Connection: close\r\n") + "\r\n";
    thread_ = std::thread([this] { run(); });
  }
  ~Poller() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Print() {
    std::sort(times_.begin(), times_.end());
    const double p99 = times_.empty() ? 0 : times_[std::min(times_.size() - 1, times_.size() * 99 / 100)];
    std::printf("%s: polls=%d slowest_ms=%.1f p99_ms=%.1f failures=%d\n", keptAlive_ ? "poll_kept" : "poll", polls_,
                slowest_, p99, failures_);
  }

 private:
  bool pollOnce() {
    if (!keptAlive_) return statusOf(exchange(port_, request_)) == 200;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) {
        fd_ = dial("", port_, false);
        if (fd_ < 0) return false;
        setTimeouts(fd_, 5s);
      }
      const std::string answer = sendAll(fd_, request_) ? readOneAnswer(fd_) : "";
      if (!answer.empty()) return statusOf(answer) == 200;
      ::close(fd_);  // the agent closed it meanwhile, or it timed out: once more on a new one
      fd_ = -1;
    }
    return false;
  }

  void run() {
    auto next = Clock::now();
    while (!stop_) {
      const auto start = Clock::now();
      const bool ok = pollOnce();
      times_.push_back(msSince(start));
      slowest_ = std::max(slowest_, times_.back());
      ++polls_;
      if (!ok) ++failures_;
      next += 100ms;
      if (next < Clock::now()) next = Clock::now();
      while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(5ms);
    }
  }

  const std::uint16_t port_;
  const bool keptAlive_;
  int fd_ = -1;
  std::string request_;
  std::atomic<bool> stop_{false};
  int polls_ = 0;
  int failures_ = 0;
  double slowest_ = 0;
  std::vector<double> times_;
  std::thread thread_;
};

// Many connections at once on one epoll: each sends its prefix and then `unit` over and over
// until `limit` bytes are out, and reads what comes back, until the time is up. It counts what
// the agent did with them.
class Crowd {
 public:
  struct Result {
    long opened = 0, failed = 0, closedByAgent = 0, kept = 0, fullySent = 0;
    unsigned long long bytes = 0;
    std::map<int, long> statuses;  // the first answer's status code, per connection
  };

  Crowd(std::string prefix, std::string unit, std::size_t limit)
      : prefix_(std::move(prefix)), unit_(std::move(unit)), limit_(std::max(limit, prefix_.size())) {}

  Result Run(std::uint16_t port, long count, long sources, std::chrono::milliseconds duration) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const auto end = Clock::now() + duration;
    conns_.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count && Clock::now() < end; ++i) {
      const int fd = dial(sources > 0 ? source(i % sources) : "", port, true);
      if (fd < 0) {
        ++result_.failed;
        continue;
      }
      conns_.push_back(Conn{fd, 0, 0, {}});
      epoll_event e{};
      e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      e.data.u64 = conns_.size() - 1;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
      ++result_.opened;
    }
    std::vector<epoll_event> events(1024);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), static_cast<int>(left));
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u64];
        if (c.fd < 0) continue;
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) onReadable(ep, c);
        if (c.fd >= 0 && (events[i].events & EPOLLOUT)) onWritable(ep, c);
      }
    }
    for (Conn& c : conns_) {
      if (c.fd < 0) continue;
      ++result_.kept;
      ::close(c.fd);
    }
    ::close(ep);
    for (const Conn& c : conns_) {
      if (c.status) ++result_.statuses[c.status];
      if (c.sent >= limit_) ++result_.fullySent;
    }
    return result_;
  }

 private:
  struct Conn {
    int fd;
    std::size_t sent = 0;
    int status = 0;
    std::string head;  // the first bytes of the answer, for its status
  };

  void onReadable(int ep, Conn& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.head.size() < 16) c.head.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 16)));
        if (!c.status) c.status = statusOf(c.head);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // The agent closed or reset the connection.
      ++result_.closedByAgent;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
      return;
    }
  }

  void onWritable(int ep, Conn& c) {
    while (c.sent < limit_) {
      const char* data;
      std::size_t size;
      if (c.sent < prefix_.size()) {
        data = prefix_.data() + c.sent;
        size = prefix_.size() - c.sent;
      } else {
        const std::size_t at = (c.sent - prefix_.size()) % unit_.size();
        data = unit_.data() + at;
        size = unit_.size() - at;
      }
      size = std::min(size, limit_ - c.sent);
      const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
      // Nothing more fits for now, or a reset, which the read side reports.
      if (n <= 0) return;
      c.sent += static_cast<std::size_t>(n);
      result_.bytes += static_cast<unsigned long long>(n);
    }
    // Everything is out: from now on only the answer and the close are of interest.
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = static_cast<std::uint64_t>(&c - conns_.data());
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
  }

  const std::string prefix_, unit_;
  const std::size_t limit_;
  std::vector<Conn> conns_;
  Result result_;
};

void printCrowd(const char* mode, const Crowd::Result& r) {
  std::printf("%s: opened=%ld failed=%ld closed_by_agent=%ld kept=%ld fully_sent=%ld sent_mib=%.1f", mode, r.opened,
              r.failed, r.closedByAgent, r.kept, r.fullySent, static_cast<double>(r.bytes) / (1 << 20));
  for (const auto& [status, n] : r.statuses) std::printf(" status_%d=%ld", status, n);
  std::printf("\n");
}

// The agent's resident memory in KiB, 0 when it is gone.
long residentKiB(long pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string messageLine(const std::string& text) {
  return R"({"from":"neighbour","text":")" + text + R"(","at":"now"})" + "\n";
}

// Runs `body` on `threads` threads until `seconds` have passed; each call is one attempt and
// says whether it counted. Returns the number counted.
template <typename Body>
long onThreads(long threads, long seconds, Body body) {
  std::atomic<long> counted{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (Clock::now() < end)
        if (body()) counted.fetch_add(1, std::memory_order_relaxed);
    });
  }
  for (auto& t : pool) t.join();
  return counted.load();
}

int attack(const std::string& mode, const Args& a) {
  const auto window = static_cast<std::uint16_t>(a.Num("window", 0));
  const auto port = static_cast<std::uint16_t>(a.Num("port", 45889));
  const long count = a.Num("count", 100);
  const long seconds = a.Num("seconds", 5);
  const std::chrono::milliseconds duration{seconds * 1000};

  if (mode == "big-field") {
    const std::string big(70 * 1024, 'a');
    const std::string start = "GET /app.css HTTP/1.1\r\n" + hostField(window) + "Connection: close\r\n";
    const int value = statusOf(exchange(window, start + "X-Long: " + big + "\r\n\r\n"));
    const int name = statusOf(exchange(window, start + "X" + big + ": 1\r\n\r\n"));
    std::printf("big-field: value_status=%d name_status=%d\n", value, name);
  } else if (mode == "cookies") {
    std::string cookies;
    for (int i = 0; i < 17; ++i) {
      if (i) cookies += "; ";
      cookies += "c" + std::to_string(i) + "=" + std::string(4000, static_cast<char>('a' + i));
    }
    const std::string token = a.Text("token");
    const std::string answer = exchange(window, "GET /?t=" + token + " HTTP/1.1\r\n" + hostField(window) +
                                                    "Cookie: " + cookies + "\r\nConnection: close\r\n\r\n");
    std::printf("cookies: cookie_bytes=%zu status=%d page=%s\n", cookies.size(), statusOf(answer),
                answer.find(token) != std::string::npos ? "yes" : "no");
  } else if (mode == "endless-head") {
    Crowd crowd("GET /app.css HTTP/1.1\r\n" + hostField(window), repeated("X-a: b\r\n", 1024),
                static_cast<std::size_t>(a.Num("bytes", 8 << 20)));
    printCrowd("endless-head", crowd.Run(window, count, 0, duration));
  } else if (mode == "wrong-host") {
    Crowd crowd("GET /app.css HTTP/1.1\r\nHost: neighbour.example\r\n\r\n", "", 0);
    printCrowd("wrong-host", crowd.Run(window, count, 0, duration));
  } else if (mode == "lan-hold") {
    Crowd crowd("", std::string(4096, 'A'), static_cast<std::size_t>(a.Num("bytes", 65000)));
    printCrowd("lan-hold", crowd.Run(port, count, a.Num("sources", 200), duration));
  } else if (mode == "message-flood") {
    const std::string line = messageLine(std::string(static_cast<std::size_t>(a.Num("bytes", 60000)), 'x'));
    const long sent = onThreads(a.Num("threads", 4), seconds, [&] {
      const int fd = dial(source(0), port, false);
      if (fd < 0) return false;
      setTimeouts(fd, 2s);
      bool ok = sendAll(fd, line);
      // The agent closes first, so the address's ports do not pile up in TIME_WAIT here.
      ::shutdown(fd, SHUT_WR);
      readToEnd(fd);
      ::close(fd);
      return ok;
    });
    std::printf("message-flood: lines=%ld line_bytes=%zu seconds=%ld mb_per_s=%.1f\n", sent, line.size(), seconds,
                static_cast<double>(sent) * static_cast<double>(line.size()) / 1e6 / static_cast<double>(seconds));
  } else if (mode == "refusals") {
    const long refused = onThreads(a.Num("threads", 2), seconds, [&] {
      const int fd = dial("", port, false);
      if (fd < 0) return false;
      setTimeouts(fd, 2s);
      bool denied = sendAll(fd, "x\n") && readToEnd(fd).find("denied") != std::string::npos;
      ::close(fd);
      return denied;
    });
    std::printf("refusals: refused=%ld seconds=%ld per_s=%.0f\n", refused, seconds,
                static_cast<double>(refused) / static_cast<double>(seconds));
  } else if (mode == "window-hold") {
    const long agent = a.Num("agent", 0);
    const std::string request = "GET /favicon.ico?q=" + std::string(static_cast<std::size_t>(a.Num("bytes", 1040000)), 'q') +
                                " HTTP/1.1\r\n" + hostField(window) + "\r\n" +
                                std::string(static_cast<std::size_t>(a.Num("pipelined", 0)), 'G');
    const long lan = a.Num("lan", 0);
    long heldKiB = 0, afterKiB = 0;
    Crowd::Result windowResult, lanResult;
    for (long round = 0; round < a.Num("rounds", 1); ++round) {
      Crowd lanCrowd("", std::string(4096, 'A'), static_cast<std::size_t>(a.Num("lan_bytes", 65000)));
      std::thread lanThread;
      if (lan > 0) {
        lanThread = std::thread([&] { lanResult = lanCrowd.Run(port, lan, a.Num("sources", 64), duration); });
      }
      std::thread sampler([&] {
        // The memory while everything is held: in the last second of the hold.
        std::this_thread::sleep_for(duration - std::min(duration, std::chrono::milliseconds(1000)));
        heldKiB = std::max(heldKiB, residentKiB(agent));
      });
      Crowd windowCrowd(request, "", 0);
      windowResult = windowCrowd.Run(window, count, 0, duration);
      sampler.join();
      if (lanThread.joinable()) lanThread.join();
      std::this_thread::sleep_for(std::chrono::seconds(a.Num("after", 6)));
      afterKiB = std::max(afterKiB, residentKiB(agent));
    }
    printCrowd("window-hold-window", windowResult);
    if (lan > 0) printCrowd("window-hold-lan", lanResult);
    std::printf("window-hold: rss_held_kib=%ld rss_after_kib=%ld\n", heldKiB, afterKiB);
  } else if (mode == "churn") {
    const long connects = onThreads(a.Num("threads", 2), seconds, [&] {
      const int fd = dial("", window, false);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
    std::printf("churn: connects=%ld per_s=%.0f\n", connects, static_cast<double>(connects) / static_cast<double>(seconds));
  } else if (mode == "flood-text") {
    const std::string line = messageLine(std::string(static_cast<std::size_t>(a.Num("bytes", 65400)), '\x7f'));
    const long sources = a.Num("sources", 4);
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    const auto end = Clock::now() + duration;
    for (long k = 0; k < sources; ++k) {
      senders.emplace_back([&, k] {
        for (long i = 0; Clock::now() < end; ++i) {
          if (i >= 20) std::this_thread::sleep_for(1s);
          const int fd = dial(source(k), port, false);
          if (fd < 0) continue;
          setTimeouts(fd, 2s);
          if (sendAll(fd, line)) sent.fetch_add(1);
          ::shutdown(fd, SHUT_WR);
          readToEnd(fd);
          ::close(fd);
        }
      });
    }
    for (auto& t : senders) t.join();
    std::printf("flood-text: lines=%ld sources=%ld\n", sent.load(), sources);
  } else if (mode == "reset") {
    const int fd = dial(source(0), port, false);
    if (fd < 0) {
      std::printf("reset: sent=no\n");
      return 1;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const bool sent = sendAll(fd, messageLine(a.Text("text", "reset-probe")));
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    std::printf("reset: sent=%s from=%s:%u\n", sent ? "yes" : "no", source(0).c_str(), ntohs(local.sin_port));
  } else {
    std::fprintf(stderr, "attack: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: attack MODE [NAME=VALUE ...] (see bench/attack.cpp)\n");
    return 2;
  }
  Args args;
  for (int i = 2; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) {
      std::fprintf(stderr, "attack: expected NAME=VALUE, got %s\n", argv[i]);
      return 2;
    }
    args.kv[std::string(argv[i], static_cast<std::size_t>(eq - argv[i]))] = eq + 1;
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Poller>> pollers;
  if (args.Num("window", 0) > 0 && !args.Text("token").empty()) {
    for (const bool keptAlive : {false, true}) {
      pollers.push_back(std::make_unique<Poller>(static_cast<std::uint16_t>(args.Num("window", 0)),
                                                 args.Text("token"),
                                                 static_cast<std::size_t>(args.Num("poll_cookie", 0)), keptAlive));
    }
    std::this_thread::sleep_for(300ms);  // a few polls at rest first
  }
  const auto start = Clock::now();
  const int status = attack(argv[1], args);
  std::fflush(stdout);
  if (!pollers.empty()) {
    // The polls run on for a second after the attack, and for two at least, so that the short
    // attacks are polled too, and an agent that fell over afterwards is seen.
    std::this_thread::sleep_for(std::max<Clock::duration>(1s, 2s - (Clock::now() - start)));
    for (auto& p : pollers) p->Stop();
    for (auto& p : pollers) p->Print();
  }
  return status;
}
