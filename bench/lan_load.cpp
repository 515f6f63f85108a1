// Loads the LAN node and the host service on 127.0.0.1 (bench/lan_load.sh runs it in a private
// network namespace) and prints what they sustain.
//
//   lan_load beacons SECONDS              beacons ingested per second by one node
//   lan_load refusals SECONDS CLIENTS other-key|prompt
//                                         refused handshakes per second: tokens signed by
//                                         another key (verify_failed), or valid tokens with
//                                         fresh nonces refused at prompt_denied
//   lan_load serve                        a node and a host service until SIGINT/SIGTERM;
//                                         prints "message-port P" and "service-port P"
//   lan_load hold PORT COUNT SECONDS      holds COUNT idle connections to 127.0.0.1:PORT open
//                                         for SECONDS; prints "held N" once they are open
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "devportal/signer.hpp"
#include "lan/node.hpp"
#include "lan/service.hpp"
#include "testing/lan_sockets.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using corvane::lan::testing::FreePort;
using corvane::lan::testing::loopback;

corvane::lan::NodeOptions loopbackNode() {
  corvane::lan::NodeOptions o;
  o.ListenAddress = "127.0.0.1";
  o.BeaconAddress = "127.0.0.1";
  o.UDPPort = FreePort(SOCK_DGRAM);
  o.TCPPort = FreePort(SOCK_STREAM);
  return o;
}

corvane::lan::Peer self() {
  return corvane::lan::Peer{"bench", "bench", "full", "KEST-BENCH-0000-0000", corvane::lan::MessagePort, "", {}};
}

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// A sender keeps at most a window of datagrams ahead of the node, so that none is lost to a
// full socket buffer and the figure is the node's own rate.
int beacons(int seconds) {
  corvane::Runtime rt(1);
  if (!rt.Start()) return 1;
  std::atomic<std::uint64_t> ingested{0};
  corvane::lan::NodeOptions o = loopbackNode();
  o.OnPeer = [&](const std::string&, const corvane::lan::Peer&) { ingested.fetch_add(1, std::memory_order_relaxed); };
  auto node = corvane::lan::NewNode(rt.Loop(), self(), o);
  if (auto r = node->Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::vector<std::string> datagrams;
  for (int i = 0; i < 1000; ++i) {
    corvane::lan::Peer p = self();
    p.Name = "peer-" + std::to_string(i);
    p.DeviceCode = "KEST-PEER-" + std::to_string(10000 + i);
    datagrams.push_back(corvane::lan::EncodeBeacon(p));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = loopback(o.UDPPort);
  constexpr std::uint64_t kWindow = 64;
  std::uint64_t sent = 0;
  const auto start = Steady::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Steady::now() < end) {
    if (sent - ingested.load(std::memory_order_relaxed) >= kWindow) {
      std::this_thread::yield();
      continue;
    }
    const std::string& d = datagrams[sent % datagrams.size()];
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++sent;
  }
  const double took = secondsSince(start);
  const auto got = ingested.load();
  node->Stop();
  rt.Join();
  ::close(fd);
  std::printf("beacons: sent %llu, ingested %llu in %.2f s: %.0f beacons/s, peers %zu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got), took, got / took,
              node->Peers().size());
  return 0;
}

// One handshake: connect, send the line, read until the service closes. True when the reply was
// the refusal line.
bool handshake(std::uint16_t port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  bool denied = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    denied = reply == corvane::lan::DeniedReply();
  }
  ::close(fd);
  return denied;
}

int refusals(int seconds, int clients, const std::string& kind) {
  auto portal = corvane::devportal::SigningKey::Generate();
  auto other = corvane::devportal::SigningKey::Generate();
  if (!portal || !other) return 1;
  const corvane::Time now = corvane::Now();
  auto fields = [&](int i) {
    return corvane::devportal::TokenFields{"tech", "md", corvane::FormatRFC3339(now),
                                           corvane::FormatRFC3339(corvane::AddNanos(now, 3600'000'000'000)), "view",
                                           "bench-" + std::to_string(i)};
  };
  auto line = [](const std::string& token) { return R"({"type":"auth","token":)" + token + "}\n"; };
  // Valid tokens each need a fresh nonce: made before the clock starts.
  std::vector<std::string> lines;
  if (kind == "prompt") {
    for (int i = 0; i < 12000 * seconds; ++i) lines.push_back(line(corvane::devportal::SignToken(fields(i), *portal)));
  } else {
    lines.push_back(line(corvane::devportal::SignToken(fields(0), *other)));
  }

  corvane::Runtime rt(1);
  if (!rt.Start()) return 1;
  corvane::lan::ServiceConfig cfg;
  cfg.PortalPublicKeyB64 = portal->PublicKeyB64();
  std::atomic<std::uint64_t> audited{0};
  cfg.Audit = [&](const std::string&, const corvane::lan::AuditFields&) { audited.fetch_add(1); };
  corvane::lan::ServiceOptions o;
  o.ListenAddress = "127.0.0.1";
  auto svc = corvane::lan::NewService(rt.Loop(), cfg, o);
  if (auto r = svc->Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  const std::uint16_t port = svc->Addr()->port();

  std::atomic<std::uint64_t> next{0}, denied{0}, other_replies{0};
  const auto start = Steady::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      while (Steady::now() < end) {
        const std::uint64_t i = next.fetch_add(1);
        if (kind == "prompt" && i >= lines.size()) break;
        if (handshake(port, lines[kind == "prompt" ? i : 0])) {
          denied.fetch_add(1);
        } else {
          other_replies.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = secondsSince(start);
  svc->Stop();
  rt.Join();
  std::printf("refusals (%s): %llu refused, %llu other, %llu audited in %.2f s with %d clients: %.0f refusals/s\n",
              kind.c_str(), static_cast<unsigned long long>(denied.load()),
              static_cast<unsigned long long>(other_replies.load()), static_cast<unsigned long long>(audited.load()),
              took, clients, denied.load() / took);
  return 0;
}

int serve() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  corvane::Runtime rt;  // the agent's own shape: the loop and a pool of two
  if (!rt.Start()) return 1;
  corvane::lan::NodeOptions o = loopbackNode();
  auto node = corvane::lan::NewNode(rt.Loop(), self(), o);
  corvane::lan::ServiceConfig cfg;
  cfg.PortalPublicKeyB64 = "VNEGUXeY7RlUACdbN8fHJfPVEax/6eOKpJB6d2mgx3s=";
  corvane::lan::ServiceOptions so;
  so.ListenAddress = "127.0.0.1";
  auto svc = corvane::lan::NewService(rt.Loop(), cfg, so);
  if (!node->Start() || !svc->Start()) return 1;
  std::printf("message-port %u\nservice-port %u\n", o.TCPPort, svc->Addr()->port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  svc->Stop();
  node->Stop();
  rt.Join();
  return 0;
}

int hold(std::uint16_t port, int count, int seconds) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::printf("held %zu\n", fds.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (int fd : fds) ::close(fd);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: lan_load beacons S | refusals S CLIENTS other-key|prompt | serve | hold PORT N S\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "beacons" && argc == 3) return beacons(std::stoi(argv[2]));
  if (mode == "refusals" && argc == 5) return refusals(std::stoi(argv[2]), std::stoi(argv[3]), argv[4]);
  if (mode == "serve" && argc == 2) return serve();
  if (mode == "hold" && argc == 5) {
    return hold(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]), std::stoi(argv[4]));
  }
  return usage();
}
