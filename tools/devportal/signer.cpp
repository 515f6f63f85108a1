/*
 * Turns a 32-byte seed into an Ed25519 key pair and signs JSON with it through libsodium. The seed
 * is either drawn at random or kept as Base64 text in a key file, and both routes end in FromSeed,
 * which checks the length and initialises the library before a key exists. Signatures are made
 * over canonical JSON, while the text sent out is written separately, so a verifier has to rebuild
 * the canonical form from "data". Failures to read, create or parse travel back as Result values.
 */
#include "devportal/signer.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace corvane::devportal {
namespace {

// Leaves `fd` open on every path; the caller closes it. The size check runs after each append, so
// 4096 bytes pass and 4097 fail.
Result<std::string> readWholeFile(int fd, const std::string& path) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("devportal: read " + path + ": ", errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // A seed file is a line of Base64; anything this large is not one.
    if (out.size() > 4096) return Fail("devportal: key file " + path + " is too large");
  }
}

// A write may take only part of the data: if 20 of 45 bytes go out, the view shrinks to the
// remaining 25 and the loop goes on.
Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("devportal: write " + path + ": ", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The result points into the caller's text, which must outlive it. White space inside the text is
// kept and reaches the decoder.
std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

Result<SigningKey> createKeyFile(const std::string& path) {
  auto seed = RandomBytes(SigningKey::kSeedBytes);
  if (!seed) return Fail(Error::Wrap("devportal: ", seed.error()));
  // O_EXCL: never overwrite a key that appeared meanwhile; O_NOFOLLOW: never write through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A file that appears after the caller's failed open gives EEXIST here, so the call fails
  // instead of loading that file's key.
  if (fd < 0) return Fail(Error::FromErrno("devportal: create " + path + ": ", errno));
  auto written = writeAll(fd, Base64Encode(*seed) + "\n", path);
  // Closing can report a delayed write error, so it counts as a failure too, but an earlier write
  // error is kept. The file is then removed, since a partial seed would make the next start fail.
  if (::close(fd) != 0 && written) {
    written = Fail(Error::FromErrno("devportal: close " + path + ": ", errno));
  }
  if (!written) {
    ::unlink(path.c_str());
    return Fail(written.error());
  }
  return SigningKey::FromSeed(*seed);
}

}  // namespace

Result<SigningKey> SigningKey::FromSeed(const Bytes& seed) {
  if (seed.size() != kSeedBytes) {
    return Fail("devportal: a key seed must be 32 bytes, not " + std::to_string(seed.size()));
  }
  // sodium_init returns 1 when already initialised, so repeated calls pass and only a negative
  // result is an error.
  if (sodium_init() < 0) return Fail("devportal: libsodium could not be initialised");
  SigningKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), seed.data());
  return key;
}

Result<SigningKey> SigningKey::Generate() {
  auto seed = RandomBytes(kSeedBytes);
  if (!seed) return Fail(Error::Wrap("devportal: ", seed.error()));
  return FromSeed(*seed);
}

std::string SigningKey::PublicKeyB64() const {
  return Base64Encode(Bytes(public_key_.begin(), public_key_.end()));
}

std::string SigningKey::SignB64(std::string_view message) const {
  Bytes sig(crypto_sign_BYTES);
  // The length output may be null because an Ed25519 signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key_.data());
  return Base64Encode(sig);
}

Result<SigningKey> LoadOrCreateKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file leads to a new key; other errors, such as denied permission, are
    // reported.
    if (errno == ENOENT) return createKeyFile(path);
    return Fail(Error::FromErrno("devportal: open " + path + ": ", errno));
  }
  auto text = readWholeFile(fd, path);
  ::close(fd);
  if (!text) return Fail(text.error());
  auto seed = Base64Decode(trimASCII(*text));
  if (!seed) return Fail(Error::Wrap("devportal: key file " + path + ": ", seed.error()));
  // Valid Base64 of the wrong length is caught here: 16 decoded bytes fail, and the path is added
  // to the error.
  auto key = SigningKey::FromSeed(*seed);
  if (!key) return Fail(Error::Wrap("devportal: key file " + path + ": ", key.error()));
  return key;
}

Result<std::string> SignEnvelope(const json::Value& data, const SigningKey& key,
                                 std::size_t padding_bytes) {
  // Sign what a client will rebuild: the canonical form of the data as read back from the
  // wire, so that text the reader repairs (invalid UTF-8 in a knob) still verifies.
  auto reread = json::Parse(json::Write(data, json::WriteOptions{.indent = 2}));
  if (!reread) return Fail(Error::Wrap("devportal: envelope data: ", reread.error()));
  std::string signature = key.SignB64(json::WriteCanonical(*reread));

  std::vector<json::Member> members;
  if (padding_bytes > 0) {
    members.emplace_back("padding", json::Value::String(std::string(padding_bytes, 'x')));
  }
  // The value moved here is the one just signed, so the move must follow the signing. Padding
  // stays outside "data" and does not affect the signature.
  members.emplace_back("data", std::move(*reread));
  members.emplace_back("signature", json::Value::String(std::move(signature)));
  return json::Write(json::Value::Object(std::move(members)), json::WriteOptions{.indent = 2});
}

namespace {

json::Value tokenObject(const TokenFields& f) {
  return json::Value::Object({
      {"subject", json::Value::String(f.subject)},
      {"role", json::Value::String(f.role)},
      {"issued_at", json::Value::String(f.issued_at)},
      {"expires_at", json::Value::String(f.expires_at)},
      {"scope", json::Value::String(f.scope)},
      {"nonce", json::Value::String(f.nonce)},
  });
}

}  // namespace

// Sorting gives expires_at, issued_at, nonce, role, scope, subject, whatever order tokenObject
// lists them in.
std::string TokenCanonical(const TokenFields& fields) {
  return json::WriteCanonical(tokenObject(fields));
}

std::string SignToken(const TokenFields& fields, const SigningKey& key) {
  return json::Write(json::Value::Object({
      {"data", tokenObject(fields)},
      {"signature", json::Value::String(key.SignB64(TokenCanonical(fields)))},
  }));
}

}  // namespace corvane::devportal
