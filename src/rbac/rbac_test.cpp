#include "rbac/rbac.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/codec.hpp"

#include "testing/signing_key.hpp"
#include "testing/support.hpp"

namespace corvane::rbac {
namespace {

// The portal's side: a fixed key pair that signs tokens the way the portal does, over bytes
// written out by the test itself.
class Portal {
 public:
  std::string publicKey() const { return key_.PublicKey(); }
  std::string signBytes(std::string_view bytes) const { return key_.Sign(bytes); }

  // Signs the fields whatever they say, even an expired time or an unknown role. That is how the
  // tests get past the signature step and reach the checks behind it.
  SignedToken issue(const RoleToken& t) const {
    return SignedToken{t, signBytes(handCanonical(t))};
  }

  // The canonical form for tokens whose fields need no escaping, built without the code under
  // test.
  static std::string handCanonical(const RoleToken& t) {
    // Fields go in unescaped, so a quote, backslash or control character here would give bytes
    // that differ from canonical() and the signature would not verify.
    return "{\"expires_at\":\"" + t.ExpiresAt + "\",\"issued_at\":\"" + t.IssuedAt +
           "\",\"nonce\":\"" + t.Nonce + "\",\"role\":\"" + t.Role + "\",\"scope\":\"" + t.Scope +
           "\",\"subject\":\"" + t.Subject + "\"}";
  }

 private:
  const testing::SigningKey key_ = testing::SigningKey::Filled(0x17);
};

// A token that passes every check until 01:00 on its day. Tests that change a field must issue it
// again unless they want the signature to fail.
RoleToken sampleToken() {
  return RoleToken{
      .Subject = "tech-42",
      .Role = "admin",
      .IssuedAt = "2030-01-01T00:00:00Z",
      .ExpiresAt = "2030-01-01T01:00:00Z",
      .Scope = "view",
      .Nonce = "n-77",
  };
}

// A text that does not parse is reported without stopping the test, and the default time is
// returned.
Time at(const char* text) {
  Result<Time> t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// Half an hour before sampleToken expires. It is computed during static initialisation, before any
// test runs.
const Time kBeforeExpiry = at("2030-01-01T00:30:00Z");

// Every error Verify can return, so that an expected text maps back to its identity.
const Error* errorWithText(const std::string& text) {
  // Finds the error by its full text, which works because the seven messages differ. Null means
  // that the expected text names none of them.
  for (const Error* e : {&ErrNoPortalKey, &ErrMalformedToken, &ErrSignatureInvalid,
                         &ErrTokenExpired, &ErrRoleNotPermitted, &ErrBadPublicKey, &ErrBadExpiry}) {
    if (e->message() == text) return e;
  }
  return nullptr;
}

// Uses a non-fatal check because googletest's ASSERT macros need a function returning void. After
// a parse failure the caller gets a default value and has to test what it finds in it.
json::Value loadVectors() {
  Result<json::Value> v = json::Parse(testing::Vectors());
  EXPECT_TRUE(v.has_value()) << "cannot read the shared vectors";
  return v.value_or(json::Value());
}

TEST(RbacVectorsTest, Tokens) {
  const json::Value vectors = loadVectors();
  const json::Value* tokens = vectors.find("tokens");
  ASSERT_NE(tokens, nullptr);
  // Without this, an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(tokens->items().empty());
  for (const json::Value& v : tokens->items()) {
    SCOPED_TRACE(v.getString("name"));
    // The vector keeps the token as JSON text inside a string, so this goes through the text
    // overload and its parser.
    Result<SignedToken> token = DecodeSignedToken(v.getString("token"));
    ASSERT_TRUE(token.has_value()) << token.error().message();
    // The flag must be present, so that a vector lacking it fails here and does not run with a
    // guessed setting.
    const json::Value* checkRole = v.find("check_role");
    ASSERT_NE(checkRole, nullptr);
    Result<RoleToken> got = VerifyAt(v.getString("public_key"), checkRole->asBool(), *token,
                                     at(v.getString("now").c_str()));
    const std::string expect = v.getString("expect");
    if (expect == "ok") {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, token->Data);
      // The equality above compares two values from the same decoding, so it alone would not show
      // that the nonce was read.
      EXPECT_FALSE(got->Nonce.empty());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << "accepted, expected " << expect;
    // The text tells a wrapped error from its parent: a bad expiry also answers to
    // ErrMalformedToken, but its message is longer. The identity check below then proves that the
    // error is the declared one and not merely one with equal text.
    EXPECT_EQ(got.error().message(), expect);
    const Error* want = errorWithText(expect);
    ASSERT_NE(want, nullptr) << "no such error: " << expect;
    EXPECT_TRUE(got.error().Is(*want));
  }
}

TEST(CanonicalTest, Forms) {
  struct Case {
    const char* what;
    RoleToken token;
    const char* want;
  };
  const Case cases[] = {
      {"all empty", RoleToken{},
       R"({"expires_at":"","issued_at":"","nonce":"","role":"","scope":"","subject":""})"},
      {"keys sorted whatever the field order", sampleToken(),
       R"({"expires_at":"2030-01-01T01:00:00Z","issued_at":"2030-01-01T00:00:00Z",)"
       R"("nonce":"n-77","role":"admin","scope":"view","subject":"tech-42"})"},
      {"html characters and non-ASCII as themselves",
       RoleToken{.Subject = "tech <7> & co/\xc3\xa9\xe2\x9c\x93"},
       "{\"expires_at\":\"\",\"issued_at\":\"\",\"nonce\":\"\",\"role\":\"\",\"scope\":\"\","
       "\"subject\":\"tech <7> & co/\xc3\xa9\xe2\x9c\x93\"}"},
      {"escapes", RoleToken{.Scope = "a\nb\tc\"d\\e\x01\x1f\x7f", .Nonce = "\xe2\x80\xa8\xe2\x80\xa9"},
       "{\"expires_at\":\"\",\"issued_at\":\"\",\"nonce\":\"\\u2028\\u2029\",\"role\":\"\","
       "\"scope\":\"a\\nb\\tc\\\"d\\\\e\\u0001\\u001f\x7f\",\"subject\":\"\"}"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = canonical(c.token);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(CanViewTest, OnlyTheThreeViewingRolesExactly) {
  struct Case {
    const char* role;
    bool can;
  };
  // The refused names are near misses: other letter case, a trailing space, a bare prefix and the
  // empty string. They would catch a comparison that folds case, trims or matches prefixes.
  const Case cases[] = {{"md", true},       {"admin", true},     {"hr", true},
                        {"MD", false},      {"Admin", false},    {"service", false},
                        {"", false},        {"admin ", false},   {"h", false}};
  for (const Case& c : cases) EXPECT_EQ(CanView(c.role), c.can) << '"' << c.role << '"';
}

class VerifyTest : public ::testing::Test {
 protected:
  // The defaults describe a current token with the role check on, so a test names only what it
  // varies.
  Result<RoleToken> verify(const SignedToken& t, Time now = kBeforeExpiry, bool checkRole = true) {
    return VerifyAt(portal_.publicKey(), checkRole, t, now);
  }
  // Is() alone would also accept an error that wraps the wanted one; comparing the message rules
  // that out. The fatal assertion leaves only this helper, so the caller's remaining cases still
  // run.
  static void expectError(const Result<RoleToken>& got, const Error& want, const char* what) {
    ASSERT_FALSE(got.has_value()) << what;
    EXPECT_TRUE(got.error().Is(want)) << what << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), want.message()) << what;
  }
  Portal portal_;
};

TEST_F(VerifyTest, AcceptsAGenuineTokenAndReturnsItsFields) {
  const RoleToken t = sampleToken();
  Result<RoleToken> got = verify(portal_.issue(t));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, t);
}

TEST_F(VerifyTest, ChangingAnyOneFieldBreaksTheSignature) {
  const SignedToken genuine = portal_.issue(sampleToken());
  // Walks the six fields through member pointers. Starting from a fresh copy each round keeps
  // exactly one field different from what was signed, for example Subject "tech-42x" with the
  // signature made for "tech-42".
  for (std::string RoleToken::*field : {&RoleToken::Subject, &RoleToken::Role,
                                        &RoleToken::IssuedAt, &RoleToken::ExpiresAt,
                                        &RoleToken::Scope, &RoleToken::Nonce}) {
    SignedToken forged = genuine;
    // Still a viewing role and a later expiry, so only the signature can refuse it.
    forged.Data.*field = field == &RoleToken::Role        ? "md"
                         : field == &RoleToken::ExpiresAt ? "2030-01-01T02:00:00Z"
                                                          : forged.Data.*field + "x";
    expectError(verify(forged), ErrSignatureInvalid, (forged.Data.*field).c_str());
  }
}

TEST_F(VerifyTest, StepsRunInOrder) {
  RoleToken badExpiry = sampleToken();
  // A space replaces the "T", which the expiry parser must refuse. Signing this very text lets the
  // signature step pass, so the expiry step is reached.
  badExpiry.ExpiresAt = "2030-01-01 01:00:00Z";
  const SignedToken badExpirySigned = portal_.issue(badExpiry);
  const SignedToken genuine = portal_.issue(sampleToken());
  const std::string key = portal_.publicKey();
  struct Case {
    const char* what;
    std::string key;
    SignedToken token;
    const Error* want;
  };
  // Several cases are wrong in more than one way, and the expected error shows which step comes
  // first: an empty key beats an empty token, and a wrong signature beats a bad expiry. The
  // lengths follow from four characters per three bytes: 40 characters plus "AA==" give 30 + 1 =
  // 31 bytes, 44 give 33 and 84 give 63. A proper 32-byte key takes 44 characters ending in one
  // "=", which the 43-character prefix cuts off.
  const Case cases[] = {
      {"no key, empty token", "", SignedToken{}, &ErrNoPortalKey},
      {"key of 31 bytes", std::string(40, 'A') + "AA==", SignedToken{}, &ErrBadPublicKey},
      {"key of 33 bytes", std::string(44, 'A'), SignedToken{}, &ErrBadPublicKey},
      {"key without padding", key.substr(0, 43), genuine, &ErrBadPublicKey},
      {"empty signature", key, SignedToken{genuine.Data, ""}, &ErrSignatureInvalid},
      {"signature not Base64", key, SignedToken{genuine.Data, "!!"}, &ErrSignatureInvalid},
      {"signature of 63 bytes", key, SignedToken{genuine.Data, std::string(84, 'A')},
       &ErrSignatureInvalid},
      {"signature of 65 bytes", key, SignedToken{genuine.Data, genuine.Signature + "AAAA"},
       &ErrSignatureInvalid},
      {"bad expiry, signed", key, badExpirySigned, &ErrBadExpiry},
      {"bad expiry, wrong signature", key, SignedToken{badExpiry, genuine.Signature},
       &ErrSignatureInvalid},
  };
  for (const Case& c : cases) {
    Result<RoleToken> got = VerifyAt(c.key, true, c.token, kBeforeExpiry);
    expectError(got, *c.want, c.what);
  }
  // The malformed-token family is one: a caller testing for it sees both wrapped forms.
  EXPECT_TRUE(ErrBadPublicKey.Is(ErrMalformedToken));
  EXPECT_TRUE(ErrBadExpiry.Is(ErrMalformedToken));
  EXPECT_EQ(ErrBadPublicKey.message(), "rbac: malformed token: bad public key");
  EXPECT_EQ(ErrBadExpiry.message(), "rbac: malformed token: bad expiry");
}

TEST_F(VerifyTest, ExpiryIsInclusiveAndComesBeforeTheRole) {
  RoleToken t = sampleToken();
  // The half second makes the boundary fall between whole seconds, so a comparison that ignored
  // the fraction would be noticed.
  t.ExpiresAt = "2030-01-01T01:00:00.5Z";
  const SignedToken token = portal_.issue(t);
  const Time expiry = at("2030-01-01T01:00:00.5Z");

  // At the exact expiry the token still holds; one nanosecond later it does not.
  EXPECT_TRUE(verify(token, expiry).has_value());
  expectError(verify(token, AddNanos(expiry, 1)), ErrTokenExpired, "1 ns late");
  expectError(verify(token, AddNanos(expiry, 1'000'000'000)), ErrTokenExpired, "1 s late");

  // The role is covered by the signature, so the changed token is issued anew.
  t.Role = "service";
  const SignedToken outsider = portal_.issue(t);
  expectError(verify(outsider, AddNanos(expiry, 1'000'000'000)), ErrTokenExpired,
              "expired with a role outside the set");
  // At the expiry instant the time test passes, which leaves the role as the only ground for
  // refusal.
  expectError(verify(outsider, expiry), ErrRoleNotPermitted, "current, role outside the set");
}

TEST_F(VerifyTest, WithoutTheRoleTestAnyRolePasses) {
  for (const char* role : {"service", "", "MD", "md"}) {
    RoleToken t = sampleToken();
    // "md" is the control that would pass either way; the other three would be refused with the
    // role check on.
    t.Role = role;
    Result<RoleToken> got = verify(portal_.issue(t), kBeforeExpiry, /*checkRole=*/false);
    EXPECT_TRUE(got.has_value()) << '"' << role << '"';
  }
}

TEST_F(VerifyTest, UsesTheSystemClock) {
  RoleToken t = sampleToken();
  // 3'600'000'000'000 ns is one hour, far more than the test needs to run.
  t.ExpiresAt = FormatRFC3339(AddNanos(Now(), 3'600'000'000'000));
  EXPECT_TRUE(Verify(portal_.publicKey(), true, portal_.issue(t)).has_value());

  // Two seconds in the past, so the token has expired by the time Verify reads the clock.
  t.ExpiresAt = FormatRFC3339(AddNanos(Now(), -2'000'000'000));
  Result<RoleToken> got = Verify(portal_.publicKey(), true, portal_.issue(t));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrTokenExpired));
}

TEST(DecodeSignedTokenTest, ReadsTheWireForm) {
  const std::string text =
      R"({"Signature":"c2ln","extra":[1,{}],"DATA":{"role":"md","Role":"hr","nonce":null,)"
      R"("Expires_At":"x","unknown":5,"subject":"a\u00e9"}})";
  Result<SignedToken> got = DecodeSignedToken(text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Signature, "c2ln");
  // Names that differ only in case reach the same field; the later member wins.
  EXPECT_EQ(got->Data.Role, "hr");
  EXPECT_EQ(got->Data.ExpiresAt, "x");
  EXPECT_EQ(got->Data.Subject, "a\xc3\xa9");
  // The null member counts as absent and leaves the field empty.
  EXPECT_EQ(got->Data.Nonce, "");

  Result<SignedToken> nulls = DecodeSignedToken(R"({"data":null,"signature":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->Data, RoleToken{});
}

TEST(DecodeSignedTokenTest, RefusesWrongTypes) {
  // The first four are well-formed JSON of the wrong shape. The last two fail as text: one lacks
  // its closing brace, the other holds two values.
  for (const char* text : {R"({"data":{"role":1}})", R"({"data":"md"})", R"({"signature":5})",
                           R"([])", R"({"data":{"role":"md"})", R"({} {})"}) {
    EXPECT_FALSE(DecodeSignedToken(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace corvane::rbac
