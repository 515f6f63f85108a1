// Ed25519 verification (RFC 8032) for keys and signatures that travel as standard Base64, the
// form in which the portal's public key is configured and its signatures are sent.
//
// The callers word their own errors (each module has fixed texts its callers test for), so a
// failure names the rule that broke rather than carrying a sentence.
//
// Pure apart from libsodium's one-time start-up; may be called from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

enum class Ed25519Fault {
  kKeyEncoding,        // the public key is not standard Base64
  kKeyLength,          // the public key does not decode to 32 bytes
  kSignatureEncoding,  // the signature is not standard Base64
  kSignatureLength,    // the signature does not decode to 64 bytes (an empty one included)
  kMismatch,           // a well-formed signature that does not verify the message under the key
};

struct Ed25519Error {
  Ed25519Fault fault;
  // For the two encoding faults, the Base64 reader's text ("illegal base64 data at input byte
  // N"); empty otherwise.
  std::string base64Error;
  // For the two length faults, the number of bytes the text decoded to; 0 otherwise.
  std::size_t length = 0;
};

// Verifies that `signatureB64` is a signature of `message` by the key `publicKeyB64`, both
// standard padded Base64 as `Base64Decode` reads it. The rules run in the order of the faults
// above and the first that breaks decides, so the encoding faults always come before the length
// of the signature and the verification itself.
std::expected<void, Ed25519Error> VerifyEd25519(std::string_view publicKeyB64,
                                                std::string_view signatureB64,
                                                std::string_view message);

}  // namespace corvane
