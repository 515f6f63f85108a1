// The customer window's shared state: what the page shows, and its JSON view.
//
// One State exists per run. The API handlers, the session link and start-up write it; every
// poll of the page reads it as a Snapshot. Every operation takes the state's one lock for its
// whole body and never calls out while holding it, so any thread may call any operation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::ui {

// A copy of the state as the page receives it. Fields in the order of the JSON answer.
struct Snapshot {
  std::string Version;
  std::string Device;
  std::string Session;
  std::string Message;
  std::string Reason;
  std::string Portal;
  std::string Lang;
  bool AcceptedTerms = false;
  std::string TermsURL;
  std::string Capability;
  // What the page also shows, after the keys above: whether the portal is being asked about a
  // code (the session word is then "joining" but nobody has been told yet), the company and the
  // case of the last accepted code as the portal's signed answer names them, and whom the
  // customer can call (the configuration's support contact).
  bool Checking = false;
  std::string Company;
  std::string Case;
  std::string Support;
};

// The snapshot as a JSON object with the keys "version", "device", "session", "message",
// "reason", "portal", "lang", "acceptedTerms", "termsUrl", "capability", "checking", "company",
// "case", "support", in that order, every key always present and every value copied unchanged.
json::Value ToJSON(const Snapshot& s);

class State {
 public:
  // Holds the fixed texts; session "idle", empty message and reason, capability "view",
  // language "en", terms not accepted, no check running, no company or case.
  State(std::string version, std::string device, std::string portal, std::string termsURL,
        std::string support = {});
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Stores the session word, its sentence and its reason together, so that a snapshot never
  // shows one word with another word's sentence or reason. Any word is accepted. Ends a check
  // that BeginCheck began.
  void SetSession(std::string session, std::string message, std::string reason);

  // The portal is being asked about a code: the session word "joining" with `message`, no
  // reason, and the company and case of an earlier code forgotten, all in one hold, until the
  // next SetSession.
  void BeginCheck(std::string message);

  // The company and the case number of the accepted code, as the portal named them.
  void SetCase(std::string company, std::string caseNumber);

  // The current session word.
  std::string Session() const;

  // Stores "control" when `capability` is exactly "control"; anything else stores "view".
  void SetCapability(std::string_view capability);

  // Stores the language code unchecked (callers check its form); an empty code changes nothing.
  void SetLang(std::string code);

  void SetAcceptedTerms(bool accepted);

  // All fields, copied in one hold of the lock.
  ui::Snapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  const std::string version_;
  const std::string device_;
  const std::string portal_;
  const std::string termsURL_;
  const std::string support_;
  std::string session_;         // guarded by mu_
  std::string sessionMessage_;  // guarded by mu_
  std::string reason_;          // guarded by mu_
  std::string capability_;      // guarded by mu_
  std::string lang_;            // guarded by mu_
  bool acceptedTerms_ = false;  // guarded by mu_
  bool checking_ = false;       // guarded by mu_
  std::string company_;         // guarded by mu_
  std::string case_;            // guarded by mu_
};

// A new shared State, as start-up makes it once per run.
std::shared_ptr<State> NewState(std::string version, std::string device, std::string portal,
                                std::string termsURL, std::string support = {});

}  // namespace corvane::ui
