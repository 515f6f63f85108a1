#include "rbac/rbac.hpp"

#include <algorithm>
#include <expected>

#include "base/ed25519.hpp"

namespace corvane::rbac {

const Error ErrNoPortalKey = Error::Fixed("rbac: no portal public key configured");
const Error ErrMalformedToken = Error::Fixed("rbac: malformed token");
const Error ErrSignatureInvalid = Error::Fixed("rbac: token signature invalid");
const Error ErrTokenExpired = Error::Fixed("rbac: token expired");
const Error ErrRoleNotPermitted = Error::Fixed("rbac: role not permitted to view");
// Defined after ErrMalformedToken in this file, so it is built before them.
const Error ErrBadPublicKey =
    Error::WithCause(ErrMalformedToken.message() + ": bad public key", ErrMalformedToken);
const Error ErrBadExpiry =
    Error::WithCause(ErrMalformedToken.message() + ": bad expiry", ErrMalformedToken);

namespace {

void appendMember(std::string& out, std::string_view key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":";
  json::AppendQuoted(out, value, /*escapeHtml=*/false);
}

// `now` null means the system clock, read only when the expiry is tested.
Result<RoleToken> verify(std::string_view publicKeyB64, bool checkRole, const SignedToken& token,
                         const Time* now) {
  if (publicKeyB64.empty()) return Fail(ErrNoPortalKey);

  // The signed bytes are made before the Ed25519 check, but a failure to make them is reported
  // only after the faults of the key and the signature's encoding, which come first.
  Result<std::string> signedBytes = canonical(token.Data);
  std::expected<void, Ed25519Error> check =
      VerifyEd25519(publicKeyB64, token.Signature,
                    signedBytes ? std::string_view(*signedBytes) : std::string_view());
  if (!check) {
    switch (check.error().fault) {
      case Ed25519Fault::kKeyEncoding:
      case Ed25519Fault::kKeyLength:
        return Fail(ErrBadPublicKey);
      case Ed25519Fault::kSignatureEncoding:
        return Fail(ErrSignatureInvalid);
      case Ed25519Fault::kSignatureLength:
        // An empty signature is no signature at all, which counts before the token's own form.
        if (check.error().length == 0) return Fail(ErrSignatureInvalid);
        break;
      case Ed25519Fault::kMismatch:
        break;
    }
  }
  if (!signedBytes) return Fail(ErrMalformedToken);
  if (!check) return Fail(ErrSignatureInvalid);

  Result<Time> expiry = ParseRFC3339(token.Data.ExpiresAt);
  if (!expiry) return Fail(ErrBadExpiry);
  // Still valid at the very instant of expiry.
  if ((now ? *now : Now()) > *expiry) return Fail(ErrTokenExpired);

  if (checkRole && !CanView(token.Data.Role)) return Fail(ErrRoleNotPermitted);
  return token.Data;
}

}  // namespace

bool CanView(std::string_view role) {
  return std::find(viewRoles.begin(), viewRoles.end(), role) != viewRoles.end();
}

Result<SignedToken> DecodeSignedToken(const json::Value& v) {
  SignedToken out;
  json::Value data;
  Result<void> read = json::DecodeRecord(v, {{"data", &data}, {"signature", &out.Signature}});
  if (!read) return Fail(read.error());
  RoleToken& t = out.Data;
  read = json::DecodeRecord(data, {{"subject", &t.Subject},
                                   {"role", &t.Role},
                                   {"issued_at", &t.IssuedAt},
                                   {"expires_at", &t.ExpiresAt},
                                   {"scope", &t.Scope},
                                   {"nonce", &t.Nonce}});
  if (!read) return Fail(read.error());
  return out;
}

Result<SignedToken> DecodeSignedToken(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  return DecodeSignedToken(*v);
}

Result<std::string> canonical(const RoleToken& token) {
  std::string out;
  out.reserve(96 + token.Subject.size() + token.Role.size() + token.IssuedAt.size() +
              token.ExpiresAt.size() + token.Scope.size() + token.Nonce.size());
  // Keys in ascending byte order, as the portal writes them.
  out += '{';
  appendMember(out, "expires_at", token.ExpiresAt);
  out += ',';
  appendMember(out, "issued_at", token.IssuedAt);
  out += ',';
  appendMember(out, "nonce", token.Nonce);
  out += ',';
  appendMember(out, "role", token.Role);
  out += ',';
  appendMember(out, "scope", token.Scope);
  out += ',';
  appendMember(out, "subject", token.Subject);
  out += '}';
  return out;
}

Result<RoleToken> Verify(std::string_view publicKeyB64, bool checkRole, const SignedToken& token) {
  return verify(publicKeyB64, checkRole, token, nullptr);
}

Result<RoleToken> VerifyAt(std::string_view publicKeyB64, bool checkRole,
                           const SignedToken& token, Time now) {
  return verify(publicKeyB64, checkRole, token, &now);
}

}  // namespace corvane::rbac
