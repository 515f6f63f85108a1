/*
 * Checks `VerifyEd25519` against a published vector and against signatures made during the run.
 * `Signer` derives its key pair from one seed byte and signs through libsodium, so the expected
 * signatures do not come from the function under test. The table test then alters the key, the
 * signature or the message and compares the fault, the Base64 text and the length reported.
 */
#include "base/ed25519.hpp"

#include <sodium.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/codec.hpp"

namespace corvane {
namespace {

// Two digits make one byte: "d7" becomes 215, stored as the char with that bit pattern. An odd
// last digit is dropped, and `std::stoi` throws when it can convert nothing.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A key pair from a fixed seed; signs with libsodium directly, beside the code under test.
class Signer {
 public:
  explicit Signer(unsigned char seedByte) {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    // Every seed byte takes the same value, so a given `seedByte` yields the same keys and
    // signatures in every run.
    seed.fill(seedByte);
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
  }
  std::string publicKey() const { return b64(pk_.data(), pk_.size()); }
  std::string signRaw(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk_.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
  std::string sign(std::string_view message) const { return Base64Encode(signRaw(message)); }

 private:
  static std::string b64(const unsigned char* p, std::size_t n) {
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(p), n));
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_;
};

// The first test vector of RFC 8032 (section 7.1): an empty message.
TEST(Ed25519Test, VerifiesTheFirstRfc8032Vector) {
  const std::string key = Base64Encode(
      fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const std::string sig = Base64Encode(fromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(VerifyEd25519(key, sig, "").has_value());
  auto other = VerifyEd25519(key, sig, "x");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().fault, Ed25519Fault::kMismatch);
}

// Each row breaks one rule; rows that break two show which comes first.
TEST(Ed25519Test, FaultsInTheirOrder) {
  const Signer signer(0x17);
  const std::string key = signer.publicKey();
  const std::string message = R"({"a":1})";
  const std::string sig = signer.sign(message);
  std::string flipped = signer.signRaw(message);
  // Changing one bit keeps the length at 64 bytes, so the fault must come from the verification
  // and not from the length rule.
  flipped[10] ^= 0x01;
  // Keys of 31, 32 and 33 bytes all encode to 44 Base64 characters, so only the decoded size tells
  // them apart.
  const std::string key31 = Base64Encode(std::string(31, '\x01'));
  const std::string key33 = Base64Encode(std::string(33, '\x01'));
  const std::string sig63 = Base64Encode(std::string(63, '\x01'));
  // The first 64 bytes are a valid signature, so this row would fail if a longer input were cut to
  // size instead of refused.
  const std::string sig65 = Base64Encode(signer.signRaw(message) + "x");

  struct Case {
    const char* what;
    std::string key, signature, message;
    bool ok;
    Ed25519Fault fault;
    std::string base64Error;
    std::size_t length;
  };
  // A 32-byte key encodes to 44 characters ending in one "=", so its first 43 hold ten whole
  // groups of four and a broken one starting at byte 40. In "ab-_" the first character outside the
  // standard alphabet is at 2. Valid rows leave `fault` at its zero value, which is not compared.
  const Case cases[] = {
      {"valid", key, sig, message, true, {}, "", 0},
      {"line breaks inside the Base64 are skipped", key.substr(0, 20) + "\r\n" + key.substr(20),
       sig.substr(0, 40) + "\n" + sig.substr(40), message, true, {}, "", 0},
      {"key not Base64", "!" + key.substr(1), sig, message, false, Ed25519Fault::kKeyEncoding,
       "illegal base64 data at input byte 0", 0},
      {"key without its padding", key.substr(0, 43), sig, message, false,
       Ed25519Fault::kKeyEncoding, "illegal base64 data at input byte 40", 0},
      {"empty key", "", sig, message, false, Ed25519Fault::kKeyLength, "", 0},
      {"key of 31 bytes", key31, sig, message, false, Ed25519Fault::kKeyLength, "", 31},
      {"key of 33 bytes", key33, sig, message, false, Ed25519Fault::kKeyLength, "", 33},
      {"bad key before bad signature", key31, "!!!!", message, false, Ed25519Fault::kKeyLength,
       "", 31},
      {"signature not Base64", key, "!!!not base64!!!", message, false,
       Ed25519Fault::kSignatureEncoding, "illegal base64 data at input byte 0", 0},
      {"signature in the URL alphabet", key, "ab-_", message, false,
       Ed25519Fault::kSignatureEncoding, "illegal base64 data at input byte 2", 0},
      {"empty signature", key, "", message, false, Ed25519Fault::kSignatureLength, "", 0},
      {"signature of 63 bytes", key, sig63, message, false, Ed25519Fault::kSignatureLength, "", 63},
      {"signature of 65 bytes", key, sig65, message, false, Ed25519Fault::kSignatureLength, "", 65},
      {"one bit of the signature flipped", key, Base64Encode(flipped), message, false,
       Ed25519Fault::kMismatch, "", 0},
      {"another message", key, sig, R"({"a":2})", false, Ed25519Fault::kMismatch, "", 0},
      {"another key", Signer(0x18).publicKey(), sig, message, false, Ed25519Fault::kMismatch, "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = VerifyEd25519(c.key, c.signature, c.message);
    // This check is fatal because `error()` may only be called when there is no value; the
    // `continue` below keeps valid rows away from it for the same reason.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(got.error().fault, c.fault);
    EXPECT_EQ(got.error().base64Error, c.base64Error);
    EXPECT_EQ(got.error().length, c.length);
  }
}

}  // namespace
}  // namespace corvane
