#include "ui/state.hpp"

#include <utility>

namespace corvane::ui {

json::Value ToJSON(const Snapshot& s) {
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
      {"checking", json::Value::Bool(s.Checking)},
      {"company", json::Value::String(s.Company)},
      {"case", json::Value::String(s.Case)},
      {"support", json::Value::String(s.Support)},
  });
}

State::State(std::string version, std::string device, std::string portal, std::string termsURL,
             std::string support)
    : version_(std::move(version)),
      device_(std::move(device)),
      portal_(std::move(portal)),
      termsURL_(std::move(termsURL)),
      support_(std::move(support)),
      session_("idle"),
      capability_("view"),
      lang_("en") {}

void State::SetSession(std::string session, std::string message, std::string reason) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
  sessionMessage_ = std::move(message);
  reason_ = std::move(reason);
  checking_ = false;
}

void State::BeginCheck(std::string message) {
  std::lock_guard lock(mu_);
  session_ = "joining";
  sessionMessage_ = std::move(message);
  reason_.clear();
  checking_ = true;
  company_.clear();
  case_.clear();
}

void State::SetCase(std::string company, std::string caseNumber) {
  std::lock_guard lock(mu_);
  company_ = std::move(company);
  case_ = std::move(caseNumber);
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
      .Checking = checking_,
      .Company = company_,
      .Case = case_,
      .Support = support_,
  };
}

std::shared_ptr<State> NewState(std::string version, std::string device, std::string portal,
                                std::string termsURL, std::string support) {
  return std::make_shared<State>(std::move(version), std::move(device), std::move(portal),
                                 std::move(termsURL), std::move(support));
}

}  // namespace corvane::ui
