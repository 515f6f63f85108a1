/*
 * Filters a typed code rune by rune, copying the kept runes' source bytes.
 */
#include "portal/code.hpp"

#include "base/strings.hpp"

namespace corvane::portal {

std::string NormalizeCode(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (std::size_t i = 0; i < code.size();) {
    std::size_t len = 1;
    char32_t c = DecodeRune(code, i, &len);
    if (c != U'-' && !IsUnicodeSpace(c)) out.append(code.substr(i, len));
    // A len of 0 would loop forever.
    i += len;
  }
  return out;
}

}  // namespace corvane::portal
