/*
 * Takes a request line through decoding, verification and the nonce ledger, returning at the first
 * stage that fails.
 */
#include "lan/auth.hpp"

#include "lan/wire.hpp"

namespace corvane::lan {

std::variant<rbac::RoleToken, Refusal> JudgeAuthLine(std::string_view line, std::string_view portalKeyB64,
                                                     Time now, nonceLedger& ledger) {
  Result<rbac::SignedToken> request = DecodeAuthRequest(line);
  if (!request) return Refusal{"bad_request", ErrNoAuthToken.message()};
  Result<rbac::RoleToken> token = rbac::VerifyAt(portalKeyB64, true, *request, now);
  if (!token) return Refusal{"verify_failed", token.error().message()};
  // VerifyAt has parsed the expiry already; it parses again here.
  Result<Time> expiry = ParseRFC3339(token->ExpiresAt);
  // The nonce is spent last, so a line refused earlier uses none up; an unreadable expiry also
  // returns before admit is called.
  if (!expiry || !ledger.admit(token->Nonce, *expiry)) return Refusal{"replay", std::string(kReplayError)};
  return std::move(*token);
}

}  // namespace corvane::lan
