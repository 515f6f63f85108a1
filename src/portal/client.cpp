/*
 * Joins a support case with one POST to the portal and folds whatever happens into an `Outcome`.
 * `Join` is a catch-all shell around `join`, which normalizes the input, sends the JSON request,
 * then checks transport, HTTP status, envelope and state in that order and returns at the first
 * check that fails. No payload member is read before `envelope::VerifyResponse` has accepted the
 * body. The methods are const and keep nothing between calls.
 */
#include "portal/client.hpp"

#include <string>

#include "base/strings.hpp"
#include "envelope/envelope.hpp"
#include "json/json.hpp"
#include "portal/http.hpp"

#ifndef CORVANE_AGENT_VERSION
#error "CORVANE_AGENT_VERSION must be defined by the build"
#endif

namespace corvane::portal {
namespace {

constexpr std::string_view kSessionPath = "/api/v1/session";

// Fills only the three texts; `OK` and the case fields keep their defaults, so a failed outcome
// carries no case data.
Outcome failure(std::string_view reason, std::string_view message, std::string code) {
  Outcome out;
  out.Reason = std::string(reason);
  out.Message = std::string(message);
  out.Code = std::move(code);
  return out;
}

// A payload member as text when it is a JSON string; any other type counts as empty.
std::string str(const json::Value& payload, std::string_view name) {
  return payload.getString(name);
}

}  // namespace

std::string normalizeCapability(std::string_view capability) {
  // No character outside ASCII folds to a letter of "control", so ASCII folding is the whole of
  // Unicode simple case folding for this one word.
  return ToLowerASCII(TrimSpace(capability)) == "control" ? "control" : "view";
}

void Client::logf(const std::string& message) const {
  if (Logger) Logger->Printf(message);
}

Outcome Client::Join(std::string_view case_number, std::string_view code) const {
  // The window shows whatever comes back, so not even running out of memory or a throwing log
  // sink may escape as an exception.
  try {
    return join(case_number, code);
  } catch (...) {
    // The code stays empty here: `normalized` is local to `join` and is gone once an exception
    // leaves it.
    return failure(kReasonUnreachable, kMessageUnreachable, "");
  }
}

Outcome Client::join(std::string_view case_number, std::string_view code) const {
  std::string normalized = NormalizeCode(code);
  std::string_view case_trimmed = TrimSpace(case_number);
  if (normalized.empty()) return failure(kReasonRefused, kMessageEmptyCode, "");

  json::Value request = json::Value::Object();
  request.set("action", json::Value::String("join"));
  // A blank case number leaves the member out; it is not sent as an empty string.
  if (!case_trimmed.empty()) request.set("case", json::Value::String(std::string(case_trimmed)));
  request.set("code", json::Value::String(normalized));
  request.set("machine_id", json::Value::String(MachineID));
  std::string body = json::Write(request);

  Result<HttpAnswer> answer = PostJSON(PortalAddress(PortalURL, kSessionPath), body,
                                       UserAgent(CORVANE_AGENT_VERSION), HTTPTimeout,
                                       kMaxAnswerBytes, Stop);
  // The error kind only picks the log line, and an unusable address gets none; the customer sees
  // the same outcome each time.
  if (!answer) {
    const Error& err = answer.error();
    if (err.HasKind(kReadFailed)) {
      logf("portal: join answer could not be read: " + err.message());
    } else if (!err.HasKind(kRequestUnusable)) {
      logf("portal: join request failed: " + err.message());
    }
    return failure(kReasonUnreachable, kMessageUnreachable, normalized);
  }
  if (answer->status != 200) {
    logf("portal: join answered HTTP " + std::to_string(answer->status) +
         ", not an answer from the portal itself");
    return failure(kReasonUnreachable, kMessageUnreachable, normalized);
  }

  Result<json::Value> payload = envelope::VerifyResponse(answer->body, PublicKeyB64);
  if (!payload) {
    logf("portal: join answer not trusted: " + payload.error().message());
    return failure(kReasonUntrusted, kMessageUntrusted, normalized);
  }

  std::string state = str(*payload, "state");
  // The match is exact: "JOINED", or a state that is not a string, falls through to the last
  // return.
  if (state == "joined") {
    Outcome out;
    out.OK = true;
    out.Code = normalized;
    out.Case = str(*payload, "case");
    out.SessionID = str(*payload, "session_id");
    out.Company = str(*payload, "company");
    out.Capability = normalizeCapability(str(*payload, "capability"));
    return out;
  }
  if (state == "refused") {
    // `TrimSpace` gives a view into the temporary from `str`, so the text is copied before the
    // statement ends.
    std::string message(TrimSpace(str(*payload, "message")));
    if (message.empty()) message = kMessageRefusedDefault;
    return failure(kReasonRefused, message, normalized);
  }
  // `Quote` escapes a newline in the state, which keeps the entry on one line.
  logf("portal: join answer had state " + Quote(state) + ", which this version does not know");
  return failure(kReasonUntrusted, kMessageUnknownState, normalized);
}

}  // namespace corvane::portal
