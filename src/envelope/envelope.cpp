#include "envelope/envelope.hpp"

#include <expected>
#include <utility>

#include "base/ed25519.hpp"

namespace corvane::envelope {

const Error ErrBadAnswer = Error::Fixed("envelope: bad portal answer");
const Error ErrMalformedData = Error::Fixed("envelope: malformed answer data");
const Error ErrNoServerTime =
    Error::Fixed("envelope: the answer carries no server_time and may be stale or forged");
const Error ErrServerTimeUnparsable =
    Error::Fixed("envelope: the answer's server_time cannot be parsed");
const Error ErrStale = Error::Fixed("envelope: the answer is stale and may be a replay");
const Error ErrFuture = Error::Fixed("envelope: the answer's server_time lies in the future");

namespace {

Error sigError(std::string text) { return Error::OfKind(kSignatureError, std::move(text)); }

// The fixed error first, then the reader's words: callers test for the former, people read the
// latter.
Error withReaderError(const Error& fixed, const Error& reader) {
  return Error::WithCause(fixed.message() + ": " + reader.message(), fixed);
}

// The seven steps of the signature test, shared by every caller so that the order of the checks
// cannot drift apart between join answers and update manifests. `canonical` produces the signed
// bytes.
template <typename Canonical>
Result<std::string> verifySteps(bool haveData, std::string_view signature,
                                std::string_view publicKeyB64, const SignatureTexts& texts,
                                Canonical&& canonical) {
  if (publicKeyB64.empty()) return Fail(sigError(std::string(texts.noKey)));
  if (!haveData || signature.empty()) return Fail(sigError("malformed signed envelope"));

  // The signed bytes are made before the Ed25519 check, but a failure to make them is reported
  // only after the faults of the key and of the signature's encoding, which this test names
  // first.
  Result<std::string> bytes = canonical();
  std::expected<void, Ed25519Error> check =
      VerifyEd25519(publicKeyB64, signature, bytes ? std::string_view(*bytes) : std::string_view());
  if (!check) {
    const Ed25519Error& e = check.error();
    switch (e.fault) {
      case Ed25519Fault::kKeyEncoding:
        return Fail(sigError("invalid portal public key: " + e.base64Error));
      case Ed25519Fault::kKeyLength:
        return Fail(sigError("portal public key has wrong length " + std::to_string(e.length)));
      case Ed25519Fault::kSignatureEncoding:
        return Fail(sigError("invalid signature encoding: " + e.base64Error));
      case Ed25519Fault::kSignatureLength:
      case Ed25519Fault::kMismatch:
        break;
    }
  }
  if (!bytes) return Fail(sigError(std::string(texts.canonicalizeFail) + bytes.error().message()));
  // A signature of the wrong length is just an invalid signature, not an encoding problem.
  if (!check) return Fail(sigError(std::string(texts.badSignature)));
  return bytes;
}

// `now` null means the system clock, read only once the signature has been verified.
Result<json::Value> verifyResponse(std::string_view body, std::string_view publicKeyB64,
                                   const Time* now) {
  Result<json::Value> envelope = json::Parse(body);
  if (!envelope) return Fail(withReaderError(ErrBadAnswer, envelope.error()));

  // A "data" member holding null is a payload like any other and is signed as "null"; only a
  // missing member is no payload. The bare literal null reads as an envelope with neither.
  std::optional<json::Value> data;
  std::string signature;
  Result<void> read = json::DecodeRecord(*envelope, {{"data", &data}, {"signature", &signature}});
  if (!read) return Fail(withReaderError(ErrBadAnswer, read.error()));

  Result<std::string> canonical =
      verifySignedPayload(data, signature, publicKeyB64, kAnswerTexts);
  if (!canonical) return Fail(canonical.error());

  // Only the verified bytes are believed, so the payload is read back from them rather than
  // taken from the envelope as it arrived.
  Result<json::Value> payload = json::Parse(*canonical);
  if (!payload) return Fail(withReaderError(ErrMalformedData, payload.error()));
  // The payload is read as the record reader reads an object: a signed null is an empty
  // payload (which then lacks a server time); any other non-object is malformed.
  Result<void> shape = json::DecodeRecord(*payload, {});
  if (!shape) return Fail(withReaderError(ErrMalformedData, shape.error()));
  if (payload->isNull()) *payload = json::Value::Object();

  Result<void> fresh = enforceFreshness(payload->getString("server_time"), now ? *now : Now());
  if (!fresh) return Fail(fresh.error());
  return payload;
}

}  // namespace

Result<std::string> canonicalJSON(std::string_view raw) {
  Result<json::Value> v = json::Parse(raw);
  if (!v) return Fail(v.error());
  return json::WriteCanonical(*v);
}

Result<std::string> verifySignedPayload(std::string_view data, std::string_view signature,
                                        std::string_view publicKeyB64,
                                        const SignatureTexts& texts) {
  return verifySteps(!data.empty(), signature, publicKeyB64, texts,
                     [data] { return canonicalJSON(data); });
}

Result<std::string> verifySignedPayload(const std::optional<json::Value>& data,
                                        std::string_view signature, std::string_view publicKeyB64,
                                        const SignatureTexts& texts) {
  return verifySteps(data.has_value(), signature, publicKeyB64, texts,
                     [&data]() -> Result<std::string> { return json::WriteCanonical(*data); });
}

Result<json::Value> VerifyResponse(std::string_view body, std::string_view publicKeyB64) {
  return verifyResponse(body, publicKeyB64, nullptr);
}

Result<json::Value> VerifyResponseAt(std::string_view body, std::string_view publicKeyB64,
                                     Time now) {
  return verifyResponse(body, publicKeyB64, &now);
}

Result<void> enforceFreshness(std::string_view serverTime, Time now) {
  if (serverTime.empty()) return Fail(ErrNoServerTime);
  Result<Time> server = parseTime(serverTime);
  // The parse error stays out of the result: the text came from the portal and says nothing
  // the caller can act on.
  if (!server) return Fail(ErrServerTimeUnparsable);
  const std::int64_t age = DiffNanos(now, *server);
  if (age > kMaxSkewNanos) return Fail(ErrStale);
  if (age < -kMaxSkewNanos) return Fail(ErrFuture);
  return {};
}

Result<Time> parseTime(std::string_view text) { return ParseRFC3339(text); }

}  // namespace corvane::envelope
