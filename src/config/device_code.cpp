/*
 * Hashes a prefixed machine identifier and formats the start of the digest as a code.
 */
#include "config/device_code.hpp"

#include "base/codec.hpp"
#include "base/strings.hpp"

namespace corvane::config {

std::string DeviceCode(std::string_view machine_id) {
  std::string input = "kest-corvane|";
  input += machine_id;
  const Bytes digest = Sha256(input);
  // Six bytes give twelve digits, exactly the three groups of four below.
  std::string hex = HexLower(digest.data(), 6);
  for (char& ch : hex) {
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return "KEST-" + hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

}  // namespace corvane::config
