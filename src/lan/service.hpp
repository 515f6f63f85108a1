// The host service: a TCP server at which a technician's client presents a role token signed
// by the portal. One request line in, one reply line out. The token is verified with the role
// test, its nonce is spent once, and admission needs the operator's consent or unattended mode;
// every refusal and admission is an audit event. Runs as handlers on the agent's one loop: an
// accept handler and one connection object per handshake, no thread.
//
// The port is a budget, as the node's message port is (the numbers are in base/limits.hpp): a
// few open connections per source address (the next one is closed at once, unread, and audits
// nothing) and LanPortConnectionCap() in all; at that bound a newcomer from a source holding
// fewer than the busiest source takes the place of that source's oldest connection. The
// request line grows with what arrives, up to kMaxLine, and counts in the LAN's share of the
// loop's byte budget; a connection the budget evicts is refused at "read_error".
// A handler that throws is audited as "handler_error" with the remote address and the
// exception's text, and its connection is closed.
//
// `OnConnect` answers through the completion callback it is given, not by returning: on the one
// loop, a prompt that blocked would stall the whole agent. Unset, every token that passes
// verification and the replay test is refused at "prompt_denied"; a completion callback dropped
// without being called refuses too, so a handshake never waits on a prompt that is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "lan/conn.hpp"
#include "lan/audit.hpp"
#include "lan/ledger.hpp"
#include "lan/line.hpp"
#include "lan/wire.hpp"
#include "rbac/rbac.hpp"

namespace corvane::lan {

// The service's settings, fixed at creation.
struct ServiceConfig {
  // TCP port on all IPv4 addresses; 0 lets the system choose.
  int Port = 0;
  // The portal public key, standard Base64, handed to rbac::VerifyAt.
  std::string PortalPublicKeyB64;
  // Sent to an admitted technician.
  std::string DeviceName;
  // Admit without asking OnConnect.
  bool Unattended = false;
  // Asked before each admission when not unattended, with the token's role and the remote
  // address; it answers by calling `answer` once, now or later, from any thread (later calls
  // are ignored). Unset: every admission is refused.
  std::function<void(const rbac::Role& role, const std::string& remote, std::function<void(bool)> answer)>
      OnConnect;
  // Receives the audit events; may be unset. Called on the loop.
  std::function<void(const std::string& event, const AuditFields& fields)> Audit;
  // Told true when a session is admitted; may be unset. Called on the loop.
  std::function<void(bool on)> Indicator;
};

// Seams for tests and benchmarks; the defaults are the agent's.
struct ServiceOptions {
  // The listener's address: all IPv4 addresses by default.
  std::string ListenAddress = "0.0.0.0";
  std::chrono::milliseconds ReadTimeout{10000};
  std::chrono::milliseconds WriteTimeout{10000};  // for the refusal line
  std::size_t MaxLine = kMaxLine;
  // Open connections per source address, and in all (0: LanPortConnectionCap()).
  std::size_t MaxPerSource = kMaxConnectionsPerSource;
  std::size_t MaxConnections = 0;
  // The wall time for token expiry and the ledger.
  const corvane::Clock* Clock = &SystemClock();
  // While accepting keeps failing for lack of descriptors or memory, "accept_error" is audited
  // at the first failure and then at most once per this period (a connection whose client gave
  // up before the accept is not a failure of the listener and is not audited).
  std::chrono::milliseconds AcceptErrorRepeat{60000};
};

// One admitted technician connection.
struct Session {
  Socket Conn;            // the open connection, after the "ok" line
  rbac::Role Role;        // the token's role
  rbac::RoleToken Token;  // the verified token
  std::string Remote;     // "1.2.3.4:5678"
};

class Service : public std::enable_shared_from_this<Service> {
  struct Private {};

 public:
  Service(Private, LoopExecutor loop, ServiceConfig cfg, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Called on the loop with each admitted session; may be unset. Set before Start. Unset,
  // an admitted session waits in the hand-over queue for a taker until Stop closes it.
  std::function<void(Session)> OnSession;

  // Listens on IPv4 at ":%d" of Port and starts accepting. Error: "lan: service listen: %w"
  // around the system's error (errno kept). Call once, before any Stop.
  Result<void> Start();

  // The listener's address (0.0.0.0 and the port), or nothing before Start. Any thread.
  std::optional<boost::asio::ip::tcp::endpoint> Addr() const;

  // The first call gives the stop signal, forgets the sessions waiting for a taker and the
  // takers waiting for a session, and closes the listener and every connection, whatever its
  // handshake is doing (reading, asking, replying, admitted); those end without another audit
  // event. Later calls do nothing. Returns at once; any thread. Nothing the service holds
  // refers back to it once this has returned, even if the loop never runs again.
  void Stop();

  // Takes the next session from the hand-over queue: `taker` is called on the loop with the
  // first session that waits or, if none does, with the next one admitted. Dropped uncalled
  // if the service stops first.
  void TakeSession(std::function<void(Session)> taker);

 private:
  friend std::shared_ptr<Service> NewService(LoopExecutor loop, ServiceConfig cfg, ServiceOptions options);
  class Handshake;

  void audit(const std::string& event, AuditFields fields) const;
  void indicator(bool on) const;
  void acceptLoop();
  void onAcceptError(const detail::error_code& ec);
  void offer(std::shared_ptr<Handshake> h);
  void closeAll(std::deque<std::shared_ptr<Handshake>> waiting);

  LoopExecutor loop_;
  const ServiceConfig cfg_;
  const ServiceOptions opts_;
  nonceLedger ledger_;

  mutable std::mutex mu_;
  bool started_ = false;                                // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_; set by the first Stop
  std::optional<boost::asio::ip::tcp::endpoint> addr_;  // guarded by mu_
  std::atomic<bool> stop_{false};                       // the stop signal, read on the loop
  // The hand-over queues. An admitted handshake holds the service, so Stop empties them under
  // the lock itself rather than on a loop that may never run again. Guarded by mu_; the
  // handshakes in them are touched on the loop only.
  std::deque<std::shared_ptr<Handshake>> waiting_;  // admitted, waiting for a taker
  std::deque<std::function<void(Session)>> takers_;

  // Loop thread only.
  detail::Acceptor ln_;
  detail::Timer acceptRetry_;
  AcceptBackoff backoff_;
  bool failing_ = false;                         // inside a streak of failed accepts
  detail::SteadyClock::time_point lastAcceptAudit_{};
  detail::tcp::endpoint peer_;            // filled by the pending accept
  std::optional<detail::LinePort> port_;  // set by Start
};

// A service with `cfg`, a fresh stop signal, an empty hand-over queue and a new ledger.
std::shared_ptr<Service> NewService(LoopExecutor loop, ServiceConfig cfg, ServiceOptions options = {});

}  // namespace corvane::lan
