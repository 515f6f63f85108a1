#include "portal/resolve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/codec.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"

namespace corvane::portal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::size_t kMaxServers = 3;
// A name server that has not answered by then is asked again, the next one in turn.
constexpr std::chrono::milliseconds kRetryEvery{1000};
// Once one family's addresses are in, the other gets this long: some resolvers drop the
// questions for IPv6 addresses instead of answering them.
constexpr std::chrono::milliseconds kSecondFamilyGrace{500};
// How often a wait looks at the stop.
constexpr std::chrono::milliseconds kStopCheck{100};

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (std::size_t hash = line.find_first_of("#;"); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    fn(splitFields(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::vector<std::string> fromHostsFile(const std::string& path, std::string_view host) {
  std::vector<std::string> found;
  auto text = fs::ReadRegularFile(path, fs::kSmallFileLimit, fs::Links::kFollow);
  if (!text) return found;
  const std::string wanted = ToLowerASCII(host);
  forEachLine(*text, [&](const std::vector<std::string>& fields) {
    if (fields.size() < 2 || !IsNumericHost(fields[0])) return;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (ToLowerASCII(fields[i]) == wanted &&
          std::find(found.begin(), found.end(), fields[0]) == found.end()) {
        found.push_back(fields[0]);
      }
    }
  });
  std::stable_partition(found.begin(), found.end(),
                        [](const std::string& a) { return a.find(':') == std::string::npos; });
  return found;
}

// The question of a query for `host`, in the wire's form, or nothing for a name that cannot be
// one (a label empty or over 63 bytes, the whole over 253, bytes outside printable ASCII).
std::optional<std::string> encodeName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::string out;
  while (true) {
    std::size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    for (char c : label) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        return std::nullopt;
      }
    }
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

std::string query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  std::string q;
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id & 0xff));
  q.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  q.append(name);
  q.push_back('\0');  // the type's high byte
  q.push_back(static_cast<char>(type));
  q.append("\x00\x01", 2);  // class IN
  return q;
}

std::uint16_t u16(const std::string& m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                                    static_cast<unsigned char>(m[at + 1]));
}

// The offset just past the name at `at`, or nothing when it runs off the message.
std::optional<std::size_t> skipName(const std::string& m, std::size_t at) {
  while (at < m.size()) {
    const auto len = static_cast<unsigned char>(m[at]);
    if (len == 0) return at + 1;
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > m.size()) return std::nullopt;
      return at + 2;
    }
    if ((len & 0xc0) != 0) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

// What one answer says.
struct Answer {
  bool noSuchName = false;
  bool serverFailed = false;  // SERVFAIL, REFUSED and the like: another server may know
  std::vector<std::string> addresses;
};

// Reads an answer to `sent`: the same identifier and question, or nothing (somebody else's
// datagram, or one that is not an answer at all).
std::optional<Answer> readAnswer(const std::string& m, const std::string& sent) {
  if (m.size() < 12 || m[0] != sent[0] || m[1] != sent[1]) return std::nullopt;
  const std::uint16_t flags = u16(m, 2);
  if ((flags & 0x8000) == 0 || u16(m, 4) != 1) return std::nullopt;
  const std::size_t questionLen = sent.size() - 12;
  if (m.size() < 12 + questionLen || ToLowerASCII(std::string_view(m).substr(12, questionLen)) !=
                                         ToLowerASCII(std::string_view(sent).substr(12))) {
    return std::nullopt;
  }
  Answer answer;
  const unsigned rcode = flags & 0x000f;
  if (rcode == 3) {
    answer.noSuchName = true;
    return answer;
  }
  if (rcode != 0) {
    answer.serverFailed = true;
    return answer;
  }
  const std::uint16_t type = u16(sent, sent.size() - 4);
  std::size_t at = 12 + questionLen;
  for (std::uint16_t n = u16(m, 6); n > 0; --n) {
    auto after = skipName(m, at);
    if (!after || *after + 10 > m.size()) break;
    at = *after;
    const std::uint16_t rtype = u16(m, at), rclass = u16(m, at + 2), rdlen = u16(m, at + 8);
    at += 10;
    if (at + rdlen > m.size()) break;
    char text[INET6_ADDRSTRLEN] = {};
    if (rtype == type && rclass == 1 && type == kTypeA && rdlen == 4) {
      ::inet_ntop(AF_INET, m.data() + at, text, sizeof text);
      answer.addresses.emplace_back(text);
    } else if (rtype == type && rclass == 1 && type == kTypeAAAA && rdlen == 16) {
      ::inet_ntop(AF_INET6, m.data() + at, text, sizeof text);
      answer.addresses.emplace_back(text);
    }
    at += rdlen;
  }
  return answer;
}

// A UDP socket connected to one name server, closed with it.
struct ServerSocket {
  int fd = -1;
  bool dead = false;  // the system said nothing listens there
  ServerSocket() = default;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;
  ServerSocket(ServerSocket&& o) noexcept : fd(o.fd), dead(o.dead) { o.fd = -1; }
  ~ServerSocket() {
    if (fd >= 0) ::close(fd);
  }
};

ServerSocket connectTo(const NameServer& server) {
  ServerSocket s;
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  const std::string host = unbracketed(server.address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(server.port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(server.port);
    len = sizeof *v6;
  } else {
    s.dead = true;
    return s;
  }
  s.fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) s.dead = true;
  return s;
}

}  // namespace

bool IsNumericHost(std::string_view host) {
  const std::string h = unbracketed(host);
  in6_addr buf{};
  return ::inet_pton(AF_INET, h.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

ResolverSetup SystemResolver(const std::string& resolvConf) {
  ResolverSetup setup;
  if (auto text = fs::ReadRegularFile(resolvConf, fs::kSmallFileLimit, fs::Links::kFollow)) {
    forEachLine(*text, [&](const std::vector<std::string>& fields) {
      if (fields.size() >= 2 && fields[0] == "nameserver" && setup.servers.size() < kMaxServers) {
        // An IPv6 server may carry a zone ("fe80::1%eth0"), which a numeric address cannot.
        if (IsNumericHost(fields[1])) setup.servers.push_back({fields[1], 53});
      }
    });
  }
  if (setup.servers.empty()) setup.servers.push_back({"127.0.0.1", 53});
  return setup;
}

Result<std::vector<std::string>> Resolve(std::string_view host, const ResolverSetup& setup,
                                         Clock::time_point deadline, std::stop_token stop) {
  const std::string context = "lookup of " + Quote(host) + ": ";
  if (IsNumericHost(host)) return std::vector<std::string>{unbracketed(host)};
  if (auto listed = fromHostsFile(setup.hostsFile, host); !listed.empty()) return listed;
  // As libcurl has it: these names are this computer, whatever a name server would say.
  if (const std::string h = ToLowerASCII(host); h == "localhost" || h.ends_with(".localhost")) {
    return std::vector<std::string>{"127.0.0.1", "::1"};
  }
  const std::optional<std::string> name = encodeName(host);
  if (!name) return Fail(context + "not a name that can be looked up");

  auto random = RandomBytes(4);
  if (!random) return Fail(Error::Wrap(context, random.error()));
  const std::uint16_t idA = static_cast<std::uint16_t>(((*random)[0] << 8) | (*random)[1]);
  const std::uint16_t idAAAA = static_cast<std::uint16_t>(((*random)[2] << 8) | (*random)[3]);
  struct Question {
    std::string sent;
    std::optional<Answer> answer;
    std::vector<bool> failedAt;  // per server: it answered this question with a failure
  } questions[2] = {{query(idA, *name, kTypeA), {}}, {query(idAAAA, *name, kTypeAAAA), {}}};

  std::vector<ServerSocket> sockets;
  for (const NameServer& server : setup.servers) sockets.push_back(connectTo(server));
  for (Question& q : questions) q.failedAt.assign(sockets.size(), false);
  std::size_t next = 0;
  Clock::time_point retryAt = Clock::now();
  std::optional<Clock::time_point> graceEnds;

  auto allDead = [&] {
    return std::all_of(sockets.begin(), sockets.end(),
                       [](const ServerSocket& s) { return s.dead; });
  };
  auto collected = [&] {
    std::vector<std::string> all;
    for (const Question& q : questions) {
      if (q.answer) all.insert(all.end(), q.answer->addresses.begin(), q.answer->addresses.end());
    }
    return all;
  };

  while (true) {
    if (questions[0].answer && questions[1].answer) break;
    if (graceEnds && Clock::now() >= *graceEnds) break;
    if (stop.stop_requested()) return Fail(context + "abandoned, the agent is stopping");
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      if (!collected().empty()) break;
      return Fail(context + "no name server answered in time");
    }
    if (allDead()) return Fail(context + "no name server can be reached");
    if (now >= retryAt) {
      // The questions not yet answered go to the next server that may be listening.
      bool sent = false;
      for (std::size_t tried = 0; tried < sockets.size() && !sent; ++tried) {
        ServerSocket& s = sockets[next];
        next = (next + 1) % sockets.size();
        if (s.dead) continue;
        for (const Question& q : questions) {
          // The system may report an earlier question's refusal here instead of at the read.
          if (!q.answer && ::send(s.fd, q.sent.data(), q.sent.size(), MSG_NOSIGNAL) < 0 &&
              errno == ECONNREFUSED) {
            s.dead = true;
          }
        }
        sent = !s.dead;
      }
      retryAt = now + kRetryEvery;
      if (!sent) continue;
    }

    std::vector<pollfd> fds;
    for (const ServerSocket& s : sockets) fds.push_back({s.dead ? -1 : s.fd, POLLIN, 0});
    Clock::time_point wakeAt = std::min({deadline, retryAt, now + kStopCheck});
    if (graceEnds) wakeAt = std::min(wakeAt, *graceEnds);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    const int timeout = static_cast<int>(std::max<long long>(wait, 0));
    if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;

    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (int reads = 0; reads < 16; ++reads) {
        char buf[4096];
        const ssize_t n = ::recv(sockets[i].fd, buf, sizeof buf, 0);
        if (n < 0) {
          if (errno == ECONNREFUSED) {
            sockets[i].dead = true;
            // Not a reason to wait for this server's turn to come round again.
            retryAt = Clock::now();
          }
          break;
        }
        const std::string message(buf, static_cast<std::size_t>(n));
        for (Question& q : questions) {
          if (q.answer) continue;
          if (auto a = readAnswer(message, q.sent)) {
            // A name that one family's answer has addresses for exists, whatever a resolver
            // that knows only the other family says.
            if (a->noSuchName && collected().empty()) return Fail(context + "no such host");
            if (a->serverFailed) {
              // The next server is asked at once; the question has no answer only once every
              // server that listens has failed it.
              q.failedAt[i] = true;
              retryAt = Clock::now();
              bool allFailed = true;
              for (std::size_t j = 0; j < sockets.size(); ++j) allFailed = allFailed && (sockets[j].dead || q.failedAt[j]);
              if (allFailed) q.answer = Answer{};
              continue;
            }
            q.answer = std::move(*a);
            if (!q.answer->addresses.empty() && !graceEnds) {
              graceEnds = Clock::now() + kSecondFamilyGrace;
            }
          }
        }
      }
    }
  }
  std::vector<std::string> all = collected();
  if (all.empty()) return Fail(context + "the name has no address");
  return all;
}

}  // namespace corvane::portal
