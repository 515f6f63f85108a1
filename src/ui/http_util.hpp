// Small pure helpers of the window server: request paths and queries, content types and the
// language-code form. All are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ui/exchange.hpp"

namespace corvane::ui {

// Splits a request target, as any local program may send it, into the host (absolute form
// only: the authority without any "user@"), the raw path and the raw query after the first "?"
// (without it). An absolute path ("/a?b") leaves `host` untouched; an absolute URL needs a
// scheme of a letter and then letters, digits, "+", "-" or ".", before "://", and its path may
// be empty. False, with the outputs unspecified, for a target of any other form ("*",
// "a/b", "://x"). `path` and `query` point into `target`.
bool SplitTarget(std::string_view target, std::optional<std::string>& host, std::string_view& path,
                 std::string_view& query);

// Decodes %XX escapes of a URL path ("+" stays "+"). A "%" without two hexadecimal digits
// after it fails.
std::optional<std::string> PathUnescape(std::string_view s);

// The first value of `name` in a raw query ("a=1&t=x"): pairs are split at "&", a pair with a
// ";" or a bad escape is skipped, "+" is a space. Empty when absent.
std::string QueryValue(std::string_view raw_query, std::string_view name);

// The Content-Type of a static file by the extension of its name (from the last "." after the
// last "/", lower-cased); "application/octet-stream" when the extension is unknown.
std::string ContentTypeFor(std::string_view name);

// True when an Accept-Encoding list (several fields joined by ", ") accepts "gzip": named
// ("gzip" or "x-gzip", in any case) with a weight above zero, or not named and "*" given with a
// weight above zero. A weight of zero ("q=0", "q=0.000") refuses; an empty list accepts nothing.
bool AcceptsGzip(std::string_view acceptEncoding);

// True when `code` has the form of a language code: two or three lower-case letters, then up
// to two subtags of two to eight ASCII letters or digits, each after a "-".
bool IsLangCode(std::string_view code);

// Unpadded base64url of `n` bytes of the system's cryptographic random source: 24 bytes make
// the window token, 16 a page nonce. Fails when the random source does.
Result<std::string> randomToken(std::size_t n);

// A loopback address of 127.0.0.0/8 drawn from the system's cryptographic random source, such as
// "127.83.4.190": never 127.0.0.1 or the 127.0.1.1 that Debian gives the host's own name, and
// no address whose last byte is 0 or 255. The window's origin (address and port) is then one
// that no program could have served before, so nothing another account left in the browser
// for an origin (cached files, a service worker, storage) can be waiting for the window there.
// Fails when the random source does.
Result<std::string> RandomLoopbackAddress();

// Sets the "Content-Security-Policy" and its companion headers, replacing earlier values. Only
// the page's own answer passes a nonce: its scripts and styles then run only under that nonce,
// none from an address. Every other answer passes an empty one and gets the policy that allows
// inline scripts and styles by 'unsafe-inline' instead.
void securityHeaders(Response& r, std::string_view nonce);

}  // namespace corvane::ui
