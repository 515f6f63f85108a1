// The result of one join attempt, as the join client reports it to the window and the
// session link.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::portal {

// Why a join did not succeed: empty on success, otherwise "refused", "unreachable" or
// "untrusted" (the window adds "empty" and "busy" of its own).
using Reason = std::string;
inline constexpr std::string_view kReasonRefused = "refused";
inline constexpr std::string_view kReasonUnreachable = "unreachable";
inline constexpr std::string_view kReasonUntrusted = "untrusted";

struct Outcome {
  bool OK = false;
  std::string Reason;      // a `Reason` value
  std::string Message;     // a sentence for the customer; empty on success
  std::string Code;        // the normalised code that was sent
  std::string Case;        // success only, as the portal gave it
  std::string SessionID;   // success only
  std::string Company;     // success only
  std::string Capability;  // success only: "control" or "view"
};

// Asks the portal to join a case: (case number, code) -> Outcome. Blocks for at most the join
// client's own time-out and never fails in any other way.
using JoinFunc = std::function<Outcome(std::string_view case_number, std::string_view code)>;

}  // namespace corvane::portal
