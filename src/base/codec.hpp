// Encodings and randomness: standard Base64 (RFC 4648 section 4, padded), unpadded base64url
// (section 5), lower-case hex, and the system's cryptographic random source (libsodium).
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane {

using Bytes = std::vector<std::uint8_t>;

std::string Base64Encode(std::string_view data);
std::string Base64Encode(const Bytes& data);

// Decodes standard, padded Base64. Carriage returns and line feeds anywhere are skipped; any
// other character outside the alphabet, or missing padding, fails with
// "illegal base64 data at input byte N". Unused low bits of the last character are ignored.
Result<Bytes> Base64Decode(std::string_view text);

// Unpadded base64url ("-" and "_"), as used for tokens and nonces.
std::string Base64URLEncode(const Bytes& data);

std::string HexLower(const std::uint8_t* data, std::size_t n);
// True when every character of `text` is one HexLower writes (0-9, a-f).
bool IsLowerHex(std::string_view text);
inline std::string HexLower(const Bytes& b) { return HexLower(b.data(), b.size()); }

// `n` bytes from the system's cryptographic random source.
Result<Bytes> RandomBytes(std::size_t n);

// SHA-256 of `data`.
Bytes Sha256(std::string_view data);

}  // namespace corvane
