/*
 * Holds the values the page shows behind one mutex and turns a copy of them into JSON. The setters
 * replace values under the lock, Snapshot() copies all ten out in one hold, and ToJSON works on
 * that copy, so building the JSON never keeps a writer waiting.
 */
#include "ui/state.hpp"

#include <utility>

namespace corvane::ui {

json::Value ToJSON(const Snapshot& s) {
  // The keys come out in the order of this list, and the test compares the written text exactly,
  // so moving a line changes the answer.
  return json::Value::Object({
      {"version", json::Value::String(s.Version)},
      {"device", json::Value::String(s.Device)},
      {"session", json::Value::String(s.Session)},
      {"message", json::Value::String(s.Message)},
      {"reason", json::Value::String(s.Reason)},
      {"portal", json::Value::String(s.Portal)},
      {"lang", json::Value::String(s.Lang)},
      {"acceptedTerms", json::Value::Bool(s.AcceptedTerms)},
      {"termsUrl", json::Value::String(s.TermsURL)},
      {"capability", json::Value::String(s.Capability)},
  });
}

// The message and the reason are not listed and so start empty; acceptedTerms_ takes false from
// its declaration.
State::State(std::string version, std::string device, std::string portal, std::string termsURL)
    : version_(std::move(version)),
      device_(std::move(device)),
      portal_(std::move(portal)),
      termsURL_(std::move(termsURL)),
      session_("idle"),
      capability_("view"),
      lang_("en") {}

// The texts arrive by value, so copying is done before the lock is taken and only moves happen
// under it.
void State::SetSession(std::string session, std::string message, std::string reason) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
  sessionMessage_ = std::move(message);
  reason_ = std::move(reason);
}

std::string State::Session() const {
  std::lock_guard lock(mu_);
  // The returned copy is made before the guard releases the lock, so a concurrent SetSession
  // cannot change it halfway.
  return session_;
}

void State::SetCapability(std::string_view capability) {
  std::lock_guard lock(mu_);
  capability_ = capability == "control" ? "control" : "view";
}

void State::SetLang(std::string code) {
  // Looks only at the call's own parameter, so it needs no lock.
  if (code.empty()) return;
  std::lock_guard lock(mu_);
  lang_ = std::move(code);
}

void State::SetAcceptedTerms(bool accepted) {
  std::lock_guard lock(mu_);
  acceptedTerms_ = accepted;
}

ui::Snapshot State::Snapshot() const {
  std::lock_guard lock(mu_);
  // Inside the class, plain Snapshot names this method, hence the ui:: prefix. The initializers
  // must keep the struct's declaration order.
  return ui::Snapshot{
      .Version = version_,
      .Device = device_,
      .Session = session_,
      .Message = sessionMessage_,
      .Reason = reason_,
      .Portal = portal_,
      .Lang = lang_,
      .AcceptedTerms = acceptedTerms_,
      .TermsURL = termsURL_,
      .Capability = capability_,
  };
}

std::shared_ptr<State> NewState(std::string version, std::string device, std::string portal,
                                std::string termsURL) {
  return std::make_shared<State>(std::move(version), std::move(device), std::move(portal),
                                 std::move(termsURL));
}

}  // namespace corvane::ui
