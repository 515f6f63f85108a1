// Small pure helpers of the window server: request paths and queries, content types, the
// language-code form, and writing a file whole. All are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ui/exchange.hpp"

namespace corvane::ui {

// Decodes %XX escapes of a URL path ("+" stays "+"). A "%" without two hexadecimal digits
// after it fails.
std::optional<std::string> PathUnescape(std::string_view s);

// The lexically shortest path equal to `p`: repeated slashes become one, "." elements go,
// ".." removes the element before it and cannot climb above the root, a trailing slash goes.
// An empty path becomes ".".
std::string CleanPath(std::string_view p);

// The first value of `name` in a raw query ("a=1&t=x"): pairs are split at "&", a pair with a
// ";" or a bad escape is skipped, "+" is a space. Empty when absent.
std::string QueryValue(std::string_view raw_query, std::string_view name);

// The Content-Type of a static file by the extension of its name (from the last "." after the
// last "/", lower-cased); "application/octet-stream" when the extension is unknown.
std::string ContentTypeFor(std::string_view name);

// True when `code` has the form of a language code: two or three lower-case letters, then up
// to two subtags of two to eight ASCII letters or digits, each after a "-".
bool IsLangCode(std::string_view code);

// Unpadded base64url of `n` bytes of the system's cryptographic random source: 24 bytes make
// the window token, 16 a page nonce. Fails when the random source does.
Result<std::string> randomToken(std::size_t n);

// Sets the "Content-Security-Policy" and its companion headers, replacing earlier values. Only
// the page's own answer passes a nonce; every other answer passes an empty one and gets the
// policy that allows the page's inline script by 'unsafe-inline' instead.
void securityHeaders(Response& r, std::string_view nonce);

// Writes `data` to `path` whole: a new file beside the target is written, flushed to disk and
// renamed over the target, so a reader or a concurrent writer sees either the old or one new
// content, never a mix. A new file gets mode 0600; a file that was there keeps its mode.
// Fails with "write PATH: " and the system's reason.
Result<void> WriteFileWhole(const std::string& path, std::string_view data);

}  // namespace corvane::ui
