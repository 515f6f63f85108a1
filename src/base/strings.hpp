// Small text helpers shared by the modules. All are pure and thread-safe.
#pragma once

#include "base/limits.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// True for the Unicode White_Space characters: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// Decodes the UTF-8 sequence at s[i]. Returns the code point and sets *len to the bytes taken;
// an invalid or truncated sequence yields U+FFFD with *len = 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* len);

// Appends the UTF-8 encoding of `c` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t c);

// `s` without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

// `s` with A-Z lower-cased; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// Appends `v` in decimal, padded with zeros to at least `width` digits (a minus sign first).
void AppendPadded(std::string& out, std::int64_t v, int width);

// `s` in double quotes with escapes, the way a log line shows an untrusted text (%q):
// \a \b \f \n \r \t \v \\ \" for those characters, \xNN for invalid UTF-8 bytes, \uNNNN or
// \UNNNNNNNN for other non-printable characters; printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// Outside text as a log line shows it: what LAN peers send and what the portal signs for (a
// company, a case, a release's version). Escaped as `Quote` escapes it, without the quotes, so
// that one text is one line and no sender can write a line of its own. An escaped text longer
// than `limit` bytes is cut before the first escape or character that would pass it and
// followed by "… (%d bytes)" with the length of the text as it came.
// `url` with the password of its user part, if any, replaced by "***" ("https://user:***@host/"),
// for a log line or the window; everything else unchanged. An address without "://" (a proxy
// setting such as "user:pw@proxy:3128") is read as starting with its user part. Pure.
std::string MaskPassword(std::string_view url);

std::string LogSafe(std::string_view text, std::size_t limit = limits::kLoggedTextBytes);

}  // namespace corvane
