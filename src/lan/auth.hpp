// The host service's judgement of one request line, up to the operator's prompt: the stages
// bad_request, verify_failed and replay, in that order. Pure apart from the ledger it spends a
// nonce in; free of Asio, so that the handshake path can be fuzzed as a whole.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/time.hpp"
#include "lan/ledger.hpp"
#include "rbac/rbac.hpp"

namespace corvane::lan {

// A refused handshake: the stage and the error text, as the audit event "auth_denied" carries
// them. The client learns neither.
struct Refusal {
  std::string stage;
  std::string error;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Judges `line` (a request line, its line feed included or not) at wall time `now`: the
// verified token, whose nonce `ledger` has now spent, or the refusal of the first stage that
// fails. Never throws on any bytes.
std::variant<rbac::RoleToken, Refusal> JudgeAuthLine(std::string_view line, std::string_view portalKeyB64,
                                                     Time now, nonceLedger& ledger);

// The error texts of the later stages.
inline constexpr std::string_view kReplayError = "token nonce already used or missing";
inline constexpr std::string_view kOperatorDenied = "operator denied";

}  // namespace corvane::lan
