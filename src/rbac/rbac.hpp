// Role tokens: the portal's signed statement that a technician holds a role, until an expiry.
//
// A token travels as {"data": {six text fields}, "signature": Base64 Ed25519 signature}. The
// signed bytes are rebuilt from the six decoded fields on every verification (compact JSON,
// keys in ascending order, no HTML escaping), so the way a client spaced or ordered its JSON
// does not matter. Only the roles in `viewRoles` may view this computer.
//
// Everything here is pure apart from reading the system clock, shares only constant data, and
// may be called from any number of threads at once.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/json.hpp"

namespace corvane::rbac {

// A role name. Compared exactly, case included.
using Role = std::string;

// The roles that may view this computer.
inline constexpr std::array<std::string_view, 3> viewRoles{"md", "admin", "hr"};

// True exactly for the roles in viewRoles.
bool CanView(std::string_view role);

// The signed payload of a token. Only Role and ExpiresAt are interpreted here; Nonce is for the
// host service's replay ledger; the others are covered by the signature and nothing more.
struct RoleToken {
  std::string Subject;    // "subject"
  std::string Role;       // "role"
  std::string IssuedAt;   // "issued_at"
  std::string ExpiresAt;  // "expires_at", RFC 3339
  std::string Scope;      // "scope"
  std::string Nonce;      // "nonce"
  friend bool operator==(const RoleToken&, const RoleToken&) = default;
};

// A token as it travels.
struct SignedToken {
  RoleToken Data;         // "data"
  std::string Signature;  // "signature": standard Base64 of the 64-byte Ed25519 signature
};

extern const Error ErrNoPortalKey;       // "rbac: no portal public key configured"
extern const Error ErrMalformedToken;    // "rbac: malformed token"
extern const Error ErrSignatureInvalid;  // "rbac: token signature invalid"
extern const Error ErrTokenExpired;      // "rbac: token expired"
extern const Error ErrRoleNotPermitted;  // "rbac: role not permitted to view"
// Both wrap ErrMalformedToken, so `Is(ErrMalformedToken)` holds for them too.
extern const Error ErrBadPublicKey;  // "rbac: malformed token: bad public key"
extern const Error ErrBadExpiry;     // "rbac: malformed token: bad expiry"

// Reads a SignedToken from a JSON value as a client sends it. Member names match without regard
// to letter case, as json::DecodeRecord does; unknown members are ignored; a null member, or a
// null value as a whole, leaves the fields empty. Fails with the record reader's error when a value
// is not an object or a known member has the wrong JSON type.
Result<SignedToken> DecodeSignedToken(const json::Value& v);

// The same from JSON text, which must hold exactly one value.
Result<SignedToken> DecodeSignedToken(std::string_view text);

// The bytes the portal signs for `token`: {"expires_at":..,"issued_at":..,"nonce":..,"role":..,
// "scope":..,"subject":..}, every field a JSON string (empty ones too), no white space, '<' '>'
// '&' and non-ASCII as themselves, U+2028/U+2029 escaped. Invalid UTF-8 becomes U+FFFD.
Result<std::string> canonical(const RoleToken& token);

// Verifies `token` against the portal key (standard Base64 of 32 bytes) and the system clock.
// Returns token.Data when every test passes; otherwise the first failure in this order:
// ErrNoPortalKey, ErrBadPublicKey, ErrSignatureInvalid (signature not Base64 or empty),
// ErrMalformedToken, ErrSignatureInvalid (verification failed, or not 64 bytes), ErrBadExpiry,
// ErrTokenExpired (now strictly after the expiry), and, when `checkRole` is set,
// ErrRoleNotPermitted.
Result<RoleToken> Verify(std::string_view publicKeyB64, bool checkRole, const SignedToken& token);

// Verify with the current time given by the caller.
Result<RoleToken> VerifyAt(std::string_view publicKeyB64, bool checkRole,
                           const SignedToken& token, Time now);

}  // namespace corvane::rbac
