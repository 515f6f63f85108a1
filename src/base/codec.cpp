/*
 * Turns bytes into text and back, and takes hashes and random bytes from libsodium. Both Base64
 * forms share one encoder and differ only in alphabet and padding. The decoder looks characters up
 * in a table built at compile time from the standard alphabet, so it rejects the URL form's '-'
 * and '_'. Failures come back as a `Result`, without partial output.
 */
#include "base/codec.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace corvane {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(const std::uint8_t* p, std::size_t n, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, exact with padding and slightly
  // generous without.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    // The second byte is read only if it exists. For "f" (0x66) the 24 bits are 0x660000, giving
    // indexes 25 and 32: "Zg", then "==" when padded.
    const std::uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  // Zero cannot mark an illegal character, because it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error IllegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), kStd, true);
}

std::string Base64Encode(const Bytes& data) { return Encode(data.data(), data.size(), kStd, true); }

std::string Base64URLEncode(const Bytes& data) { return Encode(data.data(), data.size(), kURL, false); }

// Decodes quantum by quantum; offsets in errors count the input's bytes, line breaks included,
// so a caller can point at the bad character. Line breaks are skipped wherever they stand.
Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  const auto skip_breaks = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  while (true) {
    std::uint32_t quantum = 0;
    int got = 0;
    while (got < 4) {
      skip_breaks();
      if (i == text.size()) {
        // Input may end only between groups, so empty text, or line breaks alone, decodes to no
        // bytes.
        if (got == 0) return out;
        // For "Zm9vYg", `i` is 6 and `got` is 2, so the error names byte 4, where the unfinished
        // group starts.
        return Fail(IllegalAt(i - got));  // a short final quantum without its padding
      }
      // Unsigned, so that bytes from 0x80 up index the table's upper half instead of going
      // negative.
      const unsigned char c = static_cast<unsigned char>(text[i++]);
      if (c == '=') {
        // One character carries 6 bits, too few for a byte, so padding needs at least two before
        // it.
        if (got < 2) return Fail(IllegalAt(i - 1));
        if (got == 2) {  // "xx==": the second '=' must follow
          skip_breaks();
          if (i == text.size()) return Fail(IllegalAt(text.size()));
          if (text[i] != '=') return Fail(IllegalAt(i - 1));
          ++i;
        }
        skip_breaks();
        if (i < text.size()) return Fail(IllegalAt(i));  // nothing may follow the padding
        // Aligns the bits as in a full group: "Yg" gives 1568, shifted left by 12, and its top
        // byte is 98, 'b'.
        quantum <<= 6 * (4 - got);
        out.push_back(static_cast<std::uint8_t>(quantum >> 16));
        if (got == 3) out.push_back(static_cast<std::uint8_t>(quantum >> 8));
        return out;
      }
      const std::int8_t v = kDecode[c];
      if (v < 0) return Fail(IllegalAt(i - 1));
      quantum = (quantum << 6) | static_cast<std::uint32_t>(v);
      ++got;
    }
    out.push_back(static_cast<std::uint8_t>(quantum >> 16));
    out.push_back(static_cast<std::uint8_t>(quantum >> 8));
    out.push_back(static_cast<std::uint8_t>(quantum));
  }
}

std::string HexLower(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

Result<Bytes> RandomBytes(std::size_t n) {
  // Repeated calls are harmless: `sodium_init` returns 1 when already initialised, and only a
  // negative result is failure.
  if (sodium_init() < 0) return Fail("random: the system's random source is unavailable");
  Bytes out(n);
  randombytes_buf(out.data(), n);
  return out;
}

Bytes Sha256(std::string_view data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

// Empty text passes too, so a caller that needs a certain length must check it separately.
bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace corvane
