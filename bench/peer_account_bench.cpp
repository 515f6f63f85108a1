// What the window's account check costs an accepted connection: the lookup of the other end's
// account alone, and a loopback connect and accept without and with it (bench/README.md).
// Run it in a private network namespace, as the README says.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "ui/peer_account.hpp"

namespace {

using corvane::ui::PeerAccounts;

struct Loopback {
  int listener = -1;
  sockaddr_in at{};

  Loopback() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      std::abort();
    }
  }
  ~Loopback() { ::close(listener); }

  // A connection's two ends: {client, served}.
  std::pair<int, int> Connect() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) std::abort();
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (served < 0) std::abort();
    return {client, served};
  }
};

PeerAccounts openAccounts() {
  auto accounts = PeerAccounts::Open();
  if (!accounts) std::abort();
  return std::move(*accounts);
}

// The lookup the window makes for each accepted connection, on one connection over and over.
void BM_OwnerOfPeer(benchmark::State& state) {
  PeerAccounts accounts = openAccounts();
  Loopback l;
  auto [client, served] = l.Connect();
  for (auto _ : state) {
    auto owner = accounts.OwnerOfPeer(served);
    if (!owner || *owner != ::geteuid()) std::abort();
    benchmark::DoNotOptimize(owner);
  }
  ::close(client);
  ::close(served);
}
BENCHMARK(BM_OwnerOfPeer);

// A whole loopback connection as the window sees one: connect, accept, close; without and with
// the lookup between the accept and the first read.
void BM_ConnectAccept(benchmark::State& state) {
  const bool lookup = state.range(0) != 0;
  PeerAccounts accounts = openAccounts();
  Loopback l;
  for (auto _ : state) {
    auto [client, served] = l.Connect();
    if (lookup) {
      auto owner = accounts.OwnerOfPeer(served);
      if (!owner) std::abort();
    }
    ::close(served);
    ::close(client);
  }
}
BENCHMARK(BM_ConnectAccept)->ArgName("lookup")->Arg(0)->Arg(1);

}  // namespace
