// Which account is on the other end of a loopback TCP connection, and how refusals by account
// are kept out of the log's way.
//
// The window listens on 127.0.0.1, which every account on this computer can reach. The kernel
// knows which account owns each socket; the window asks it at accept, before it reads a byte,
// and keeps only connections whose other end belongs to the agent's own account.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/limits.hpp"

namespace corvane::ui {

// Asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) for the account that owns
// a TCP socket of this network namespace. Owns one netlink socket, opened once: a lookup then
// costs two system calls, and it keeps working after the agent's confinement refuses new
// sockets. Not copyable. One caller at a time: the window makes its lookups on the loop.
class PeerAccounts {
 public:
  // Opens the diagnostics socket. Fails with "ui: account lookup: socket: ..." where the kernel
  // offers no socket diagnostics.
  static Result<PeerAccounts> Open();

  PeerAccounts(PeerAccounts&& other) noexcept;
  PeerAccounts& operator=(PeerAccounts&& other) noexcept;
  PeerAccounts(const PeerAccounts&) = delete;
  PeerAccounts& operator=(const PeerAccounts&) = delete;
  ~PeerAccounts();

  // The uid owning the other end of the IPv4 TCP connection whose own end has the address
  // `local` and whose other end has `remote`: the socket whose source is `remote` and whose
  // destination is `local`. Fails with "ui: account lookup: ..." when the kernel knows no such
  // socket (it has gone already: "No such file or directory") or does not answer.
  Result<uid_t> OwnerOfPeer(const sockaddr_in& local, const sockaddr_in& remote);

  // The same for the connected socket `fd`, whose two addresses are read from it.
  Result<uid_t> OwnerOfPeer(int fd);

 private:
  explicit PeerAccounts(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// Keeps the lines about refused connections to one a minute per account: the first refusal of
// an account is logged, the ones within the next minute are only counted, and the count is
// logged once that minute is over. Plain bookkeeping of time points, so the window's loop
// decides when to ask. Not thread-safe; the window keeps it on the loop.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet = limits::kWindowRefusalLogInterval;

  // Notes a refused connection of `uid` at `now`. Returns the line to log now, or nothing when
  // the refusal is only counted.
  std::optional<std::string> Refused(uid_t uid, Clock::time_point now);

  // The count lines of the accounts whose quiet minute is over at `now`, in order of uid; those
  // accounts start afresh. Forgets accounts with nothing left to say.
  std::vector<std::string> Due(Clock::time_point now);

  // When the next count falls due; nothing when no refusal is waiting to be counted.
  std::optional<Clock::time_point> NextDue() const;

  // The count lines of every account with refusals not yet logged, whatever the time: for the
  // window's shutdown.
  std::vector<std::string> Rest();

 private:
  struct Account {
    Clock::time_point quietUntil;
    std::uint64_t unlogged = 0;
  };
  static std::string countLine(uid_t uid, std::uint64_t n);
  std::map<uid_t, Account> accounts_;
};

}  // namespace corvane::ui
