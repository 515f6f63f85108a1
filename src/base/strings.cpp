/*
 * Decodes and encodes UTF-8 and builds trimming, log escaping and a few plain text helpers around
 * that. DecodeRune is the base: it reports a malformed byte as U+FFFD with length 1, so the loops
 * in TrimSpace, Quote and LogSafe always move forward, whatever the bytes are. LogSafe passes
 * single characters through Quote, which relies on the table of printable ranges. The functions
 * share no mutable state.
 */
#include "base/strings.hpp"

#include <algorithm>
#include <iterator>

namespace corvane {

// The zero-width space U+200B lies just past the range in the default branch and does not count as
// a space.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `i` must be below `s.size()`, since the first byte is read unchecked. A U+FFFD really present in
// the text comes back with length 3, which tells it from a malformed byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  *len = 1;
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the valid range of the second byte
  // 0xC0 and 0xC1 could only encode values below 0x80, an overlong form, so they fall through to
  // the malformed case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    // A second byte below 0xA0 would give a value under 0x800, which belongs in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates are not valid UTF-8
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    // Below 0x90 the value would fit in three bytes; after 0xF4, anything above 0x8F would exceed
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text costs one byte; the bytes after it are then decoded
  // on their own.
  if (i + need >= s.size()) return 0xFFFD;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0xFFFD;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  *len = need + 1;
  return cp;
}

void AppendRune(std::string& out, char32_t c) {
  // Surrogates and values past the Unicode range have no valid encoding; replacing them keeps the
  // output valid UTF-8.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The result is a view into the caller's bytes, valid only as long as they are; text of spaces
// alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!IsUnicodeSpace(DecodeRune(s, begin, &len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last UTF-8 sequence.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    const char32_t c = DecodeRune(s, start, &len);
    // The length check keeps malformed tails: in "a", space, 0x80, the step back lands on the
    // space, whose length of 1 does not reach `end`, so nothing is cut.
    if (start + len != end || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// `width` counts digits without the sign: -5 at width 2 gives "-05", and 123 at width 2 stays
// "123".
void AppendPadded(std::string& out, std::int64_t v, int width) {
  const std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Bytes from 0x80 up are left alone, so multi-byte characters survive.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// The ranges include both ends and must be sorted and disjoint, because IsPrintable searches them
// by halving.
constexpr RuneRange kPrintable[] = {
#include "base/printable_ranges.inc"
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space; everything else (controls,
// format characters, other spaces and separators, private use, unassigned) is escaped, so that
// a log reader sees what was there and nothing can forge or hide part of a line.
bool IsPrintable(char32_t c) {
  // Finds the first range that starts after `c`; only the one before it can contain `c`, and there
  // is none if `c` precedes the whole table.
  const RuneRange* r = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                                        [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return r != std::begin(kPrintable) && c <= (r - 1)->hi;
}

void AppendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = DecodeRune(s, i, &len);
    // A malformed byte is shown by its raw value, 0xFF as \xff, so it stays distinct from a real
    // U+FFFD.
    if (c == 0xFFFD && len == 1 && !s.substr(i).starts_with("\xEF\xBF\xBD")) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    // Advanced before the switch, because its `continue` statements go straight to the next
    // character.
    i += len;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintable(c)) {
      AppendRune(out, c);
    } else if (c < 0x80) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      AppendHex(out, c, 4);
    } else {
      out += "\\U";
      AppendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

// `limit` counts escaped bytes, and the closing note comes on top of it. With limit 3, "a",
// newline, "b" keeps "a\n" (three bytes once escaped), then the note says 3 bytes, the unescaped
// size.
std::string LogSafe(std::string_view text, std::size_t limit) {
  // Escaped one character at a time, so that the cut never splits an escape or a character and
  // a long text is not escaped whole only to be thrown away.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    (void)DecodeRune(text, i, &len);
    const std::string quoted = Quote(text.substr(i, len));
    // The 2 stands for the surrounding quotes, which Quote always adds and the append below skips.
    if (out.size() + quoted.size() - 2 > limit) {
      return out + "\u2026 (" + std::to_string(text.size()) + " bytes)";
    }
    out.append(quoted, 1, quoted.size() - 2);
    i += len;
  }
  return out;
}

std::string MaskPassword(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The search for "@" must stay within the authority, or one in the path or query would be taken
  // for the end of the user part.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last "@" ends the user part: a password may hold one of its own.
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) return std::string(url);
  // The first colon ends the user name; one after the "@" belongs to the port, and there is no
  // password to mask.
  const std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  // "u:p@q@h/x" becomes "u:***@h/x"; the fixed three stars do not reveal the password's length.
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

}  // namespace corvane
