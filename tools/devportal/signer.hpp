// The development portal's signing key and the two signed forms it produces: the signed envelope
// of portal answers and the signed role token.
//
// All functions are thread-safe; a SigningKey is an immutable value after creation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace corvane::devportal {

// An Ed25519 key pair made from a 32-byte seed. Copies hold their own copy of the secret key.
class SigningKey {
 public:
  static constexpr std::size_t kSeedBytes = 32;

  // The key pair of `seed`; fails unless the seed is exactly 32 bytes.
  static Result<SigningKey> FromSeed(const Bytes& seed);
  // A key pair from a fresh random seed; fails only when the random source does.
  static Result<SigningKey> Generate();

  // Standard Base64 of the 32-byte public key (44 characters).
  std::string PublicKeyB64() const;
  // Standard Base64 of the 64-byte detached signature of `message`.
  std::string SignB64(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// Loads the seed kept in `path` as standard Base64 text (white space around it is ignored).
// When the file does not exist, a fresh seed is written there first, readable by its owner
// only, so that a portal restarted with the same file keeps its public key. Fails when the file
// cannot be read or created, or does not hold exactly 32 bytes.
Result<SigningKey> LoadOrCreateKeyFile(const std::string& path);

// The envelope {"data": ..., "signature": ...} as the portal sends it. "data" is written
// indented, with its members in the order given and HTML characters escaped, so it differs from
// the bytes that are signed: the signature covers json::WriteCanonical of the data as a client
// reads it back. With `padding_bytes` > 0 a member "padding" of that many bytes comes before
// "data", so that a body cut short loses the payload. Fails only when the data cannot be
// written and read back.
Result<std::string> SignEnvelope(const json::Value& data, const SigningKey& key,
                                 std::size_t padding_bytes = 0);

// The six fields of a role token, in the order the token lists them.
struct TokenFields {
  std::string subject;
  std::string role;
  std::string issued_at;
  std::string expires_at;
  std::string scope;
  std::string nonce;
};

// The compact canonical form a role token's signature covers: the six members sorted by name,
// no white space, no HTML escaping.
std::string TokenCanonical(const TokenFields& fields);

// The SignedToken JSON {"data": {the six fields}, "signature": "<b64>"}.
std::string SignToken(const TokenFields& fields, const SigningKey& key);

}  // namespace corvane::devportal
