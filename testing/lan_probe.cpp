// A small driver of the LAN node for the two-host test (tests/lan_two_hosts.sh) and for trying
// the node by hand. Every line it prints starts with the wall time in milliseconds.
//
//   lan_probe node --name NAME --device CODE [--udp-port P] [--tcp-port P] [--beacon-to ADDR]
//                  [--beacon-ms MS] [--reap-ms MS] [--seconds S]
//       runs a node on the default ports (or those given) until SIGINT/SIGTERM or S seconds;
//       prints "started" or "start failed: ERROR (errno N)", "beacon KEY IP NAME" for every
//       beacon stored, "gone KEY" when a peer leaves the table, "message from REMOTE: TEXT",
//       "status LINE" for each line the node has for the log about itself.
//   lan_probe send HOST PORT TEXT     sends one message line to HOST:PORT.
//   lan_probe hold-tcp PORT           listens on 0.0.0.0:PORT until killed; prints "holding".
//   lan_probe bind-udp PORT           binds 0.0.0.0:PORT once; prints "bound" or the error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "json/json.hpp"
#include "lan/node.hpp"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::lock_guard lock(outMu);
  std::printf("%lld %s\n", static_cast<long long>(ms), line.c_str());
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: lan_probe node|send|hold-tcp|bind-udp ...\n");
  return 2;
}

int runNode(int argc, char** argv) {
  corvane::lan::Peer self{"probe", "tester", "full", "", corvane::lan::MessagePort, "", {}};
  corvane::lan::NodeOptions opts;
  int seconds = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--name") self.Name = value;
    else if (flag == "--device") self.DeviceCode = value;
    else if (flag == "--udp-port") opts.UDPPort = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--tcp-port") opts.TCPPort = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--beacon-to") opts.BeaconAddress = value;
    else if (flag == "--beacon-ms") opts.BeaconInterval = std::chrono::milliseconds(std::stoi(value));
    else if (flag == "--reap-ms") opts.ReapInterval = std::chrono::milliseconds(std::stoi(value));
    else if (flag == "--seconds") seconds = std::stoi(value);
    else return usage();
  }
  opts.OnPeer = [](const std::string& key, const corvane::lan::Peer& p) {
    say("beacon " + key + " " + p.IP + " " + p.Name);
  };

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the loop's thread inherits the mask

  corvane::Runtime rt(1);
  if (auto r = rt.Start(); !r) {
    say("start failed: " + r.error().message());
    return 1;
  }
  auto node = corvane::lan::NewNode(rt.Loop(), self, opts);
  node->OnMessage = [](const std::string& remote, const corvane::lan::Message& m) {
    say("message from " + remote + ": " + m.Text);
  };
  node->OnStatus = [](const std::string& line) { say("status " + line); };
  if (auto r = node->Start(); !r) {
    say("start failed: " + r.error().message() + " (errno " + std::to_string(r.error().Errno()) + ")");
    return 1;
  }
  say("started " + self.Name + " " + self.DeviceCode);

  // Watches the table for peers that leave it.
  std::set<std::string> known;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    timespec wait{0, 50'000'000};
    if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
    if (seconds > 0 && std::chrono::steady_clock::now() > end) break;
    std::set<std::string> now;
    for (const auto& p : node->Peers()) now.insert(p.DeviceCode.empty() ? p.IP : p.DeviceCode);
    for (const auto& k : known) {
      if (!now.contains(k)) say("gone " + k);
    }
    known = std::move(now);
  }
  node->Stop();
  rt.Join();
  say("stopped");
  return 0;
}

int sendMessage(int argc, char** argv) {
  if (argc != 5) return usage();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[3])));
  if (::inet_pton(AF_INET, argv[2], &a.sin_addr) != 1) return usage();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    say(std::string("connect failed: ") + std::strerror(errno));
    return 1;
  }
  namespace json = corvane::json;
  const std::string line =
      json::Write(json::Value::Object({{"from", json::Value::String("lan_probe")},
                                       {"text", json::Value::String(argv[4])},
                                       {"at", json::Value::String(corvane::FormatRFC3339(corvane::Now()))}})) +
      "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    say(std::string("send failed: ") + std::strerror(errno));
    return 1;
  }
  char c;
  (void)::recv(fd, &c, 1, 0);  // until the node closes
  ::close(fd);
  say("sent");
  return 0;
}

int bindPort(int argc, char** argv, int type) {
  if (argc != 3) return usage();
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    say(std::string("bind failed: ") + std::strerror(errno));
    return 1;
  }
  if (type == SOCK_DGRAM) {
    say("bound");
    return 0;
  }
  say("holding");
  pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "node") return runNode(argc, argv);
  if (mode == "send") return sendMessage(argc, argv);
  if (mode == "hold-tcp") return bindPort(argc, argv, SOCK_STREAM);
  if (mode == "bind-udp") return bindPort(argc, argv, SOCK_DGRAM);
  return usage();
}
