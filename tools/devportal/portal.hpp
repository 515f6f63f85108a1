// The development portal's state and its answers to HTTP requests.
//
// The portal speaks the support portal's side of the agent's contract (join, update check,
// public key, role tokens) and adds an admin API under /_dev/ whose test knobs make it
// misbehave in every way the agent must survive: stale or future server times, foreign
// signatures, odd states and capabilities, other HTTP statuses, delays, oversized or arbitrary
// bodies, and redirects.
//
// A Portal is thread-safe: `Handle` and `AddCode` may be called from any thread.
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "devportal/signer.hpp"
#include "json/json.hpp"

namespace corvane::devportal {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The refusal sentence of an unknown code, unless the "refuse_message" knob replaces it.
inline constexpr std::string_view kRefuseMessage =
    "That code is not valid. Ask your engineer for a fresh one.";

// How many API requests /_dev/requests remembers.
inline constexpr std::size_t kRecordedRequests = 50;

// A code the portal accepts, and what a join with it answers.
struct CodeEntry {
  std::string code;
  std::string case_id = "C-1001";
  std::string company = "KEST Demo Support";
  std::string capability = "view";
};

// Reads the command-line form CODE[,CASE[,COMPANY[,CAPABILITY]]]; omitted parts keep their
// defaults. Fails on an empty code or more than four parts.
Result<CodeEntry> ParseCodeFlag(std::string_view text);

// Nine random decimal digits, leading zeros kept. Fails only when the random source does.
Result<std::string> RandomCode();

// The test knobs. Defaults make an honest portal.
struct Knobs {
  std::int64_t server_time_offset_s = 0;
  bool omit_server_time = false;
  bool sign_with_other_key = false;
  std::optional<std::string> state;
  std::optional<std::string> capability;
  std::optional<std::string> refuse_message;
  int status = 200;
  std::int64_t delay_ms = 0;
  bool oversize = false;
  std::optional<std::string> raw_body;
  int redirect_status = 0;  // 0: no redirect
  std::string redirect_to;
  std::string update_version;
  json::Value update_mandatory = json::Value::Bool(false);
};

// Applies the knobs that the object `patch` names; a member holding null restores that knob's
// default (`defaults`). Fails, changing nothing, when `patch` is not an object, names an
// unknown knob, or holds a value of the wrong type or out of range.
Result<void> ApplyKnobs(Knobs& knobs, const Knobs& defaults, const json::Value& patch);

// The knobs as the JSON object that /_dev/knobs answers with.
json::Value KnobsToJson(const Knobs& knobs);

// What to send for one request, and how long to wait before sending it.
struct Reply {
  Response response;
  std::chrono::milliseconds delay{0};
};

class Portal {
 public:
  // `key` signs every answer; `other_key` only when "sign_with_other_key" is on. The update
  // version is the default of the "update_version" knob.
  Portal(SigningKey key, SigningKey other_key, std::string update_version);
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Registers (or replaces) an accepted code.
  void AddCode(CodeEntry entry);

  // Answers one complete request. Never fails: bad input gets a 4xx JSON answer
  // {"error": ...}. The response carries status, headers and body but no framing; the
  // caller sets keep-alive and prepares the payload.
  Reply Handle(const Request& request);

  const SigningKey& key() const { return key_; }

 private:
  enum class Endpoint { kNone, kPubkey, kSession, kUpdate };

  Reply handleDev(const Request& request, std::string_view path);
  Reply handleSigned(const Request& request, Endpoint endpoint, const Knobs& knobs);
  void recordLocked(const Request& request);
  Endpoint routeLocked(std::string_view path) const;

  const SigningKey key_;
  const SigningKey other_key_;
  const Knobs defaults_;

  mutable std::mutex mu_;
  Knobs knobs_;                            // guarded by mu_
  std::map<std::string, CodeEntry> codes_;  // guarded by mu_
  std::deque<json::Value> requests_;       // guarded by mu_; oldest first
  Endpoint last_redirected_ = Endpoint::kSession;  // guarded by mu_
};

}  // namespace corvane::devportal
