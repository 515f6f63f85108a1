// Errors as values for the whole agent.
//
// An Error carries its text and, optionally, the error it wraps. Wrapping keeps the cause
// reachable: `Is` walks the chain and compares identities, so a caller can still recognise
// "rbac: malformed token" inside "rbac: malformed token: bad public key", or a system error
// inside "lan: udp listen: ...". Fixed errors are made once with `Error::Fixed` and compare by
// identity, never by text. A kind (`ErrorKind`) marks a family of errors, such as every failure
// of a signature test, that a caller can tell apart without knowing each text.
//
// Errors are immutable values; copies share their state and may be used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

// A tag naming a family of errors. Define one as a constant with static storage duration;
// its address is its identity.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  // A plain error with its own text, identical only to its copies.
  explicit Error(std::string text);

  // A fixed error: a single value, defined once and compared by identity.
  static Error Fixed(std::string text) { return Error(std::move(text)); }

  // An error of the given kind with its own text.
  static Error OfKind(const ErrorKind& kind, std::string text);

  // "prefix" + the cause's text; the cause stays reachable through `Is` and `HasKind`.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // Any text of the caller's making around a cause, such as cause + ": bad expiry".
  static Error WithCause(std::string text, const Error& cause);

  // A system error from an errno value: "prefix" + the system's message. `Errno` returns it.
  static Error FromErrno(std::string_view prefix, int errnum);

  const std::string& message() const { return node_->text; }

  // True when this error or any error it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;

  // True when this error or any error it wraps was made with `OfKind(kind, ...)`.
  bool HasKind(const ErrorKind& kind) const;

  // The errno of the first system error in the chain, or 0 when there is none.
  int Errno() const;

  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    const ErrorKind* kind = nullptr;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The error side of a Result, for `return Fail(...)`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace corvane
