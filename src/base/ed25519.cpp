/*
 * Verifies a detached Ed25519 signature over the raw message, with key and signature given in
 * Base64. The key is decoded and measured first, then the signature, and the first fault found is
 * returned. A mismatch is therefore reported only once both inputs are well formed.
 */
#include "base/ed25519.hpp"

#include <sodium.h>

#include <utility>

#include "base/codec.hpp"

namespace corvane {

// libsodium takes the key and signature as bare pointers and reads these fixed sizes, so the
// length checks below must agree with it.
static_assert(kEd25519PublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);

namespace {

bool sodiumReady() {
  // Initialisation is tried once per process, and a failure is remembered for all later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// `base64Error` is filled only for encoding faults and `length` only for length faults.
std::unexpected<Ed25519Error> fault(Ed25519Fault f, std::string base64Error = {},
                                    std::size_t length = 0) {
  return std::unexpected(Ed25519Error{f, std::move(base64Error), length});
}

}  // namespace

std::expected<void, Ed25519Error> VerifyEd25519(std::string_view publicKeyB64,
                                                std::string_view signatureB64,
                                                std::string_view message) {
  Result<Bytes> key = Base64Decode(publicKeyB64);
  if (!key) return fault(Ed25519Fault::kKeyEncoding, key.error().message());
  if (key->size() != kEd25519PublicKeyBytes) {
    return fault(Ed25519Fault::kKeyLength, {}, key->size());
  }

  Result<Bytes> sig = Base64Decode(signatureB64);
  if (!sig) return fault(Ed25519Fault::kSignatureEncoding, sig.error().message());
  if (sig->size() != kEd25519SignatureBytes) {
    return fault(Ed25519Fault::kSignatureLength, {}, sig->size());
  }

  // A library that cannot start cannot vouch for anything: the signature counts as not matching.
  if (!sodiumReady() ||
      crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0) {
    return fault(Ed25519Fault::kMismatch);
  }
  return {};
}

}  // namespace corvane
