/*
 * Builds errors as links of immutable shared nodes and answers questions by walking from the
 * outermost error to its innermost cause. `Wrap` goes through `WithCause`, so both keep the cause
 * in the same way. `Is`, `HasKind` and `Errno` stop at the first match.
 */
#include "base/error.hpp"

#include <cstring>

namespace corvane {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error Error::OfKind(const ErrorKind& kind, std::string text) {
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, &kind}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  // Copying `cause` shares its node, which is what lets `Is` still match the original after
  // wrapping; a new error with the same text would not match.
  return Error(std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(cause)}));
}

Error Error::FromErrno(std::string_view prefix, int errnum) {
  std::string text(prefix);
  text += std::strerror(errnum);
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr, errnum}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool Error::HasKind(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->kind == &kind) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->errnum != 0) return e->node_->errnum;
  }
  return 0;
}

}  // namespace corvane
