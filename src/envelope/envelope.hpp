// Signed portal answers: the one place that decides whether the agent trusts what the support
// portal sent.
//
// Every portal answer is an envelope {"data": payload, "signature": Base64 Ed25519 signature}.
// The signature covers the canonical form of the payload (compact JSON, members sorted by their
// UTF-8 bytes, numbers kept as written, no HTML escaping), so the portal may lay out "data" as it
// likes. A join answer must also carry a "server_time" within five minutes of the agent's clock,
// so that an old answer cannot be replayed.
//
// Failures of the signature test all carry the kind `kSignatureError`, so a caller can tell an
// answer with a bad signature from one that is malformed or stale; every other failure is one of
// the fixed errors below (possibly with the reader's text appended).
//
// All functions are pure apart from reading the system clock, and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/json.hpp"

namespace corvane::envelope {

// The kind of every failure of the signature test (no key, bad key, bad encoding, bad signature,
// missing data or signature).
inline constexpr ErrorKind kSignatureError{"SignatureError"};

// The envelope could not be read: not JSON, text after the object, not an object, or a
// "signature" that is not a string. The returned error's text is this one, ": " and the reader's
// error; `Is(ErrBadAnswer)` holds.
extern const Error ErrBadAnswer;
// The verified payload is neither a JSON object nor null. Returned as this text, ": " and the
// reader's error.
extern const Error ErrMalformedData;
// The payload has no "server_time" member, or it is not a string.
extern const Error ErrNoServerTime;
// "server_time" is not an RFC 3339 date-time.
extern const Error ErrServerTimeUnparsable;
// "server_time" lies more than 300 seconds before the current time.
extern const Error ErrStale;
// "server_time" lies more than 300 seconds after the current time.
extern const Error ErrFuture;

// How far a join answer's server time may lie from the agent's clock, either way, inclusive.
inline constexpr std::int64_t kMaxSkewNanos = 300'000'000'000;

// The three texts of the signature test that differ between its users; every other step says
// the same for all of them.
struct SignatureTexts {
  std::string_view noKey;             // the public key text is empty
  std::string_view canonicalizeFail;  // prefix before the canonical form's error
  std::string_view badSignature;      // Ed25519 verification failed
};

// Texts for answers to a join.
inline constexpr SignatureTexts kAnswerTexts{
    "envelope: no portal public key configured; the answer is not trusted",
    "could not canonicalize response: ",
    "envelope: the answer's signature is invalid",
};

// Texts for the update manifest.
inline constexpr SignatureTexts kManifestTexts{
    "no portal public key configured; refusing to trust update manifest",
    "could not canonicalize manifest: ",
    "update manifest signature invalid",
};

// The canonical bytes of a JSON text: compact, object members sorted by their UTF-8 bytes at
// every depth, numbers as their literal text, strings by the codec's fixed escape table, nothing
// after the value. Fails with the reader's error when `raw` is not exactly one JSON value.
Result<std::string> canonicalJSON(std::string_view raw);

// The signature test. `data` is the raw JSON text of the envelope's "data" member (empty when it
// was absent), `signature` the "signature" text, `publicKeyB64` the portal key as standard
// Base64 of its 32 bytes. On success returns the canonical bytes of `data`, which are exactly the
// bytes the signature covers. Every failure has the kind `kSignatureError`; the first failing
// step, in this order, decides: no key (texts.noKey), "malformed signed envelope", "invalid
// portal public key: %v", "portal public key has wrong length %d", "invalid signature encoding:
// %v", texts.canonicalizeFail + the canonical form's error, texts.badSignature (also for a
// signature that is not 64 bytes).
Result<std::string> verifySignedPayload(std::string_view data, std::string_view signature,
                                        std::string_view publicKeyB64,
                                        const SignatureTexts& texts = kAnswerTexts);

// The same test for a payload the caller has already parsed; no `data` means the member was
// absent. Saves reading the payload twice; the result and errors are those of the text form.
Result<std::string> verifySignedPayload(const std::optional<json::Value>& data,
                                        std::string_view signature, std::string_view publicKeyB64,
                                        const SignatureTexts& texts = kAnswerTexts);

// Verifies a join answer body against the portal key and the system clock. On success returns
// the payload, a JSON object, read back from the verified canonical bytes. On failure, in this
// order: ErrBadAnswer (+ reader error), a kSignatureError from verifySignedPayload,
// ErrMalformedData (+ reader error), then enforceFreshness's error. A body that is the bare
// literal null counts as an envelope without data; a "data" that is null is a payload signed as
// "null", read as an empty object (and so without a server time).
Result<json::Value> VerifyResponse(std::string_view body, std::string_view publicKeyB64);

// VerifyResponse with the current time given by the caller.
Result<json::Value> VerifyResponseAt(std::string_view body, std::string_view publicKeyB64,
                                     Time now);

// The freshness test of a join answer. `serverTime` is the payload's "server_time" text, empty
// when it was absent or not a string. Returns ErrNoServerTime, ErrServerTimeUnparsable, ErrStale
// or ErrFuture; a server time at most kMaxSkewNanos either side of `now` passes.
Result<void> enforceFreshness(std::string_view serverTime, Time now);

// Reads an RFC 3339 date-time, with or without a fraction of the second, 'T' between date and
// time, and "Z" or a ±hh:mm offset. The error names the text that failed.
Result<Time> parseTime(std::string_view text);

}  // namespace corvane::envelope
