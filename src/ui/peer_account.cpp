/*
 * Finds out which account owns the other end of a TCP connection within this computer, and limits
 * how often refusals are logged. PeerAccounts keeps one netlink socket open and asks the kernel
 * for the far end's socket by swapping the connection's two addresses. Its look-ups must not
 * overlap on one object, since one call would read and discard another's answer. RefusalLog stands
 * apart: Refused gives a line for an account's first refusal and counts those that follow closely,
 * while Due and Rest bring the counts out and NextDue tells when Due has something to say.
 */
#include "ui/peer_account.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::ui {

constexpr std::string_view kLookup = "ui: account lookup: ";

Result<PeerAccounts> PeerAccounts::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail(Error::FromErrno(std::string(kLookup) + "socket: ", errno));
  return PeerAccounts(fd);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once. seq_
// comes along because the numbers must go on from those already used on this socket.
PeerAccounts::PeerAccounts(PeerAccounts&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_) {}

PeerAccounts& PeerAccounts::operator=(PeerAccounts&& other) noexcept {
  // Without this check a move onto itself would close the socket still in use.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    seq_ = other.seq_;
  }
  return *this;
}

PeerAccounts::~PeerAccounts() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uid_t> PeerAccounts::OwnerOfPeer(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return Fail(Error::FromErrno(std::string(kLookup) + "getsockname: ", errno));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) {
    return Fail(Error::FromErrno(std::string(kLookup) + "getpeername: ", errno));
  }
  // A longer IPv6 address is cut to the size given above, but its family is still stored, so this
  // test sees it.
  if (local.sin_family != AF_INET || remote.sin_family != AF_INET) {
    return Fail(std::string(kLookup) + "not an IPv4 connection");
  }
  return OwnerOfPeer(local, remote);
}

Result<uid_t> PeerAccounts::OwnerOfPeer(const sockaddr_in& local, const sockaddr_in& remote) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, not a dump of all
  ask.head.nlmsg_seq = ++seq_;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // The other end's socket sends from our remote address to our local one.
  ask.req.id.idiag_sport = remote.sin_port;
  ask.req.id.idiag_dport = local.sin_port;
  ask.req.id.idiag_src[0] = remote.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known, so the kernel has to match by addresses and ports alone.
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(Error::FromErrno(std::string(kLookup) + "send: ", errno));

  // The kernel answers a request for one socket while it is sent, so the answer is already
  // queued: reading never waits. An answer to an earlier request that was left unread (it
  // cannot be, but a stale one must never be taken for this one) is skipped by its number.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    // With MSG_DONTWAIT an empty queue comes back as an error and does not block the caller.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(std::string(kLookup) + "receive: ", errno));
    const auto* head = reinterpret_cast<const nlmsghdr*>(buf);
    // Must pass before a header field is read: it checks that n covers a whole header and the
    // length stated in it.
    if (!NLMSG_OK(head, static_cast<std::size_t>(n))) {
      return Fail(std::string(kLookup) + "malformed answer");
    }
    if (head->nlmsg_seq != ask.head.nlmsg_seq) continue;
    if (head->nlmsg_type == NLMSG_ERROR) {
      if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        return Fail(std::string(kLookup) + "malformed answer");
      }
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
      // The kernel gives a negated errno, so -ENOENT becomes ENOENT. A value that is not negative
      // carries no errno and is reported as EPROTO.
      return Fail(Error::FromErrno(kLookup, err->error < 0 ? -err->error : EPROTO));
    }
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return Fail(std::string(kLookup) + "unexpected answer");
    }
    return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(head))->idiag_uid);
  }
}

std::string RefusalLog::countLine(uid_t uid, std::uint64_t n) {
  return "ui: refused " + std::to_string(n) + (n == 1 ? " more connection" : " more connections") +
         " from uid " + std::to_string(uid) +
         " in the minute after the last line about it";
}

std::optional<std::string> RefusalLog::Refused(uid_t uid, Clock::time_point now) {
  auto [it, fresh] = accounts_.try_emplace(uid);
  Account& a = it->second;
  // A new account is logged at once. For a known one, a refusal before quietUntil is only counted;
  // at that very moment it is logged again.
  if (!fresh && now < a.quietUntil) {
    ++a.unlogged;
    return std::nullopt;
  }
  a.quietUntil = now + kQuiet;
  return "ui: refused a connection from another account on this computer (uid " +
         std::to_string(uid) + ")";
}

// Accounts whose quiet time is over are erased even with nothing counted, so old ones do not pile
// up. The next refusal from an erased account is treated as its first.
std::vector<std::string> RefusalLog::Due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    Account& a = it->second;
    if (now < a.quietUntil) {
      ++it;
      continue;
    }
    if (a.unlogged > 0) lines.push_back(countLine(it->first, a.unlogged));
    it = accounts_.erase(it);
  }
  return lines;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [uid, a] : accounts_) {
    // Accounts with nothing counted need no wake-up; they stay in the map until a later Due or
    // Rest removes them.
    if (a.unlogged > 0 && (!next || a.quietUntil < *next)) next = a.quietUntil;
  }
  return next;
}

// Takes the counts whether or not their quiet time is over, then empties the map, so a second call
// in a row returns nothing.
std::vector<std::string> RefusalLog::Rest() {
  std::vector<std::string> lines;
  for (const auto& [uid, a] : accounts_) {
    if (a.unlogged > 0) lines.push_back(countLine(uid, a.unlogged));
  }
  accounts_.clear();
  return lines;
}

}  // namespace corvane::ui
