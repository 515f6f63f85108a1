// The registry of support sessions on this computer.
//
// Each join that the portal accepts becomes one `Session` here. The manager gives it a local
// identifier, keeps the sessions in the order they were registered, marks exactly one of them
// active (the others run at a lower frame rate) and brings each one live through two optional
// factories: a `Transport` to the engineer's side and a screen `Capturer`. Without factories,
// as in this agent, going live only marks the session live.
//
// Threads: `Manager`'s public operations may be called from any thread; one lock admits one of
// them at a time and is held for the whole operation, including the calls to the factories and
// to a `Transport` or `Capturer`. Those calls must therefore never call back into the manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace corvane::session {

// What the engineer may do. Every new session starts in view; any other integer may be stored
// by `SetMode` and is kept as it is.
enum class Mode : int {
  kView = 0,
  kControl = 1,
};

// "view", "control", or "mode(N)" for a value outside the two in use.
std::string String(Mode mode);

// A session's connection to the engineer's side. Owned by the manager while the session is
// live; called only with the manager's lock held.
class Transport {
 public:
  virtual ~Transport() = default;
  // Ends the transport. Called once, at teardown or when going live fails after it opened.
  virtual void Close() = 0;
  // Switches a named control on or off; the manager sends "full_control" and "recording".
  virtual void SendControl(std::string_view name, bool on) = 0;
};

// A session's screen capturer. Owned by the manager while the session is live; called only
// with the manager's lock held.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Stops capturing. The manager ignores the error: teardown always completes.
  virtual Result<void> Stop() = 0;
};

// What a caller sees of a session: a copy, never the manager's own record, so later changes in
// the manager do not reach it. The transport and capturer stay with the manager.
struct Session {
  std::string ID;         // local identifier; the session's key in the manager
  std::string Name;       // set to the join code
  std::string Code;       // the join code, given to the transport factory
  session::Mode Mode = session::Mode::kView;  // set by SetMode
  bool Recording = false;  // going live also switches "recording" on; nothing sets it here
  bool Active = false;    // the one active session
  bool Live = false;      // gone live and not torn down
  int FPS = 0;            // the active rate when Active, else the background rate
  bool Paused = false;    // FPS <= 0
  Time CreatedAt;         // when Add created it
};

// The not-found error of `Close` and `SetMode`: "session: not found", compared by identity.
extern const Error ErrNotFound;

// What `Add` returns: the copy of the new session, present even when going live failed, and
// the error of going live, if any.
struct AddResult {
  Session session;
  std::optional<Error> error;
};

class Manager {
 public:
  using TransportFactory = std::function<Result<std::unique_ptr<Transport>>(std::string_view code)>;
  using CapturerFactory = std::function<Result<std::unique_ptr<Capturer>>()>;
  using RandomSource = std::function<Result<Bytes>(std::size_t n)>;

  // Empty, active rate 30, background rate 2, no factories; identifiers from the system's
  // secure random source and times from the system clock.
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens a transport for a session's code. Absent in this agent. Set before the first `Add`
  // and not changed afterwards; a factory that succeeds with a null transport counts as none.
  TransportFactory NewTransport;
  // Starts a screen capturer. Absent in this agent. Same rules as `NewTransport`.
  CapturerFactory NewCapturer;
  // Seams for tests: the random source of identifiers and the clock of `CreatedAt` and of the
  // fall-back identifiers. Set before the first `Add` and not changed afterwards.
  RandomSource Random;
  const corvane::Clock* Clock = &SystemClock();

  // Registers a session for `code` and brings it live. It becomes the active session when
  // there is none. On a factory failure the error is "session <ID>: transport: <cause>" or
  // "session <ID>: capturer: <cause>" (cause reachable through `Error::Is`); the session then
  // stays registered but not live, and the copy is returned all the same.
  AddResult Add(std::string_view code);

  // Tears the session down (capturer stopped before the transport is closed) and forgets it.
  // When it was active, the oldest remaining session becomes active, without going live again.
  // Fails only with `ErrNotFound`.
  Result<void> Close(std::string_view id);

  // Records the mode and, when the session is live with a transport, sends "full_control"
  // (on exactly for `Mode::kControl`). Fails only with `ErrNotFound`.
  Result<void> SetMode(std::string_view id, Mode mode);

  // The identifier of the active session; empty when there is none.
  std::string ActiveID() const;

  // Copies of every registered session, in the order they were added.
  std::vector<Session> List() const;

 private:
  // The manager's own record: the visible fields plus what the session owns while live.
  struct entry {
    Session visible;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Capturer> capturer;
  };

  Result<void> goLiveLocked(entry& s);
  void teardownLocked(entry& s);
  int fpsForLocked(const entry& s) const;
  void applyThrottleLocked(entry& s);
  static Session clone(const entry& s);
  std::string newID();

  mutable std::mutex mu_;
  std::map<std::string, entry, std::less<>> sessions_;  // guarded by mu_
  std::vector<std::string> order_;                      // guarded by mu_; keys of sessions_
  std::string activeID_;                                // guarded by mu_
  int activeFPS_ = 30;                                  // guarded by mu_
  int backgroundFPS_ = 2;                               // guarded by mu_
  std::int64_t lastFallbackNanos_ = 0;                  // guarded by mu_
};

// A manager with no sessions, active rate 30, background rate 2 and no factories. The caller
// owns it; start-up makes one for the whole run.
std::unique_ptr<Manager> NewManager();

}  // namespace corvane::session
