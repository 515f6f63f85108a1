// Test support: a portal's Ed25519 signing key made from a seed the test chooses, so that a test
// can sign whatever bytes it likes (answers, manifests, role tokens) and hand the public half to
// the code under test, or the seed to the development portal ("--key-file").
//
// Not part of the agent; only test executables use it.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/codec.hpp"

namespace corvane::testing {

class SigningKey {
 public:
  // The key whose 32-byte seed is `seed`.
  explicit SigningKey(const std::array<std::uint8_t, crypto_sign_SEEDBYTES>& seed) : seed_(seed) {
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed_.data());
  }
  // The key whose seed is 32 times `fill`.
  static SigningKey Filled(std::uint8_t fill) {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
    seed.fill(fill);
    return SigningKey(seed);
  }

  // The public key and the seed, in standard Base64.
  std::string PublicKey() const { return encode(pk_.data(), pk_.size()); }
  std::string Seed() const { return encode(seed_.data(), seed_.size()); }

  // The detached signature of `bytes`, in standard Base64.
  std::string Sign(std::string_view bytes) const {
    std::array<unsigned char, crypto_sign_BYTES> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         sk_.data());
    return encode(sig.data(), sig.size());
  }

 private:
  static std::string encode(const unsigned char* p, std::size_t n) {
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(p), n));
  }

  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_;
};

}  // namespace corvane::testing
