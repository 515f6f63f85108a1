/*
 * Takes apart the HTTP text that the window server receives (targets, paths, queries, header
 * lists, language codes) and builds header fields, random tokens and addresses for what it sends.
 * Parsers work on string views and report bad input by a false, an empty optional or an empty
 * string. A target is split first and its parts decoded after, so an escaped "?" or "&" does not
 * move a boundary. Letters are compared as ASCII, so the process locale has no effect. No state is
 * kept between calls.
 */
#include "ui/http_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/codec.hpp"
#include "base/fs.hpp"

namespace corvane::ui {
namespace {

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit, so callers check the sign
// before combining two of them.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes a single pass, so decoded output is not decoded again: "%2541" becomes "%41" and stays
// that way. One bad escape discards the whole result.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: in "/%4" the "%" is at 1, and 1 + 2 reaches the
      // size 3, so this fails before reading past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a "/". Values above 127 go through as raw bytes with no
      // check that they form UTF-8, and "%00" yields a zero byte.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) {
  return isLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `ext` holds the dot and lower-case letters, since ContentTypeFor compares it exactly with the
// lower-cased end of a name; a row in capitals would never match.
struct TypeRow {
  std::string_view ext;
  std::string_view type;
};

// The window's own files first; they must not depend on what the platform thinks.
constexpr std::array<TypeRow, 11> kTypes{{
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".webp", "image/webp"},
    {".txt", "text/plain; charset=utf-8"},
}};

// Common types beyond the window's own, for files someone may add to the folder later.
constexpr std::array<TypeRow, 11> kFallbackTypes{{
    {".avif", "image/avif"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".map", "application/json"},
    {".pdf", "application/pdf"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Folds only A to Z and compares other bytes as they are, which suits header and coding names.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Calls `each` with every non-empty element of a comma-separated list, blanks trimmed, until
// it returns true; returns whether one did.
template <typename Each>
bool anyListElement(std::string_view list, Each each) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trimOWS(list.substr(0, comma));
    // After a trailing comma the rest is an empty view, which ends the loop; substr allows a start
    // equal to the size.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty() && each(item)) return true;
  }
  return false;
}

// A weight ("0", "0.5", "1.000") is zero when it is "0" followed by nothing but a "." and zeros;
// anything that does not read as a weight is not zero.
bool zeroWeight(std::string_view q) {
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q.front() != '.') return false;
  // The search starts after the dot: "0.000" has become ".000" and holds only zeros, while "0.001"
  // stops at the 1. A bare "0." counts as zero too.
  return q.find_first_not_of('0', 1) == std::string_view::npos;
}

}  // namespace

void Response::Set(std::string_view name, std::string_view value) {
  // Earlier fields of this name go first, so one value remains, at the end of the list. `name` and
  // `value` must not point into the headers being removed, since they are copied only after Del
  // has run.
  Del(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

// The pointer refers into `headers`, so use it before the next Set, Del or other change to that
// list.
const std::string* Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return &h.second;
  }
  return nullptr;
}

// `n` counts random bytes, not characters of the result, which is about a third longer.
Result<std::string> randomToken(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return Base64URLEncode(*bytes);
}

Result<std::string> RandomLoopbackAddress() {
  for (;;) {
    auto bytes = RandomBytes(3);
    if (!bytes) return Fail(bytes.error());
    const unsigned a = (*bytes)[0], b = (*bytes)[1], c = (*bytes)[2];
    // Drawing all three bytes again, instead of adjusting the bad one, keeps the allowed addresses
    // equally likely. Fewer than one draw in a hundred is rejected, so the loop ends quickly.
    if (c == 0 || c == 255 || (a == 0 && b == 0 && c == 1) || (a == 0 && b == 1 && c == 1)) continue;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  }
}

void securityHeaders(Response& r, std::string_view nonce) {
  // The page carries its script and style sheet inline, under its nonce, and loads neither from
  // an address: a file of the same name that some other server left in the cache never runs.
  std::string scripts = "'self' 'unsafe-inline'";
  std::string styles = "'self' 'unsafe-inline'";
  if (!nonce.empty()) {
    scripts = "'nonce-" + std::string(nonce) + "'";
    styles = scripts;
  }
  // Set replaces, so a handler that wants another Cache-Control for its answer has to set it after
  // this call, not before.
  r.Set("Content-Security-Policy",
        "default-src 'self'; script-src " + scripts + "; style-src " + styles + "; "
            "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  r.Set("X-Frame-Options", "DENY");
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Referrer-Policy", "no-referrer");
  r.Set("Cache-Control", "no-store");
  r.Set("Pragma", "no-cache");
  // A page of another origin cannot even load an answer as an image, a script or a style sheet,
  // so whether it loaded tells nothing about which port the window has.
  r.Set("Cross-Origin-Resource-Policy", "same-origin");
}

bool SplitTarget(std::string_view target, std::optional<std::string>& host, std::string_view& path,
                 std::string_view& query) {
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      if (!isSchemeChar(target[i], i == 0)) return false;
    }
    rest = target.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // The last "@" counts, because the user part may hold one itself: "a@b@h" yields "h".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t q = rest.find('?');
  path = rest.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  return true;
}

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    std::string_view pair = raw_query;
    std::size_t amp = raw_query.find('&');
    if (amp == std::string_view::npos) {
      raw_query = {};
    } else {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    }
    // The ";" is looked for before decoding, so "t=a%3Bb" is kept and yields "a;b".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair;
    std::string_view value;
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Names are decoded before they are compared, so "%74=x" answers for "t".
    auto k = unescape(key, true);
    if (!k) continue;
    auto v = unescape(value, true);
    if (!v) continue;
    if (*k == name) return *v;
  }
  // A parameter given without a value yields the empty string too, so a caller cannot tell it from
  // a missing one.
  return "";
}

std::string ContentTypeFor(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: in "dir.d/notes" the dot is at 3 and the
  // slash at 5, so the name has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext;
  for (char c : name.substr(dot)) ext.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  for (const auto& row : kTypes) {
    if (row.ext == ext) return std::string(row.type);
  }
  for (const auto& row : kFallbackTypes) {
    if (row.ext == ext) return std::string(row.type);
  }
  return "application/octet-stream";
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  // -1: not named; 0: named with weight zero; 1: named and acceptable.
  int gzip = -1;
  int any = -1;
  anyListElement(acceptEncoding, [&](std::string_view item) {
    std::size_t semi = item.find(';');
    std::string_view coding = trimOWS(item.substr(0, semi));
    bool zero = false;
    // Walks the parameters after the coding, such as "level=1" and "q=0" in "gzip;level=1;q=0".
    // Names other than q are passed over, and of several q the last decides.
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      semi = item.find(';');
      std::string_view param = trimOWS(item.substr(0, semi));
      std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && equalFold(trimOWS(param.substr(0, eq)), "q")) {
        zero = zeroWeight(trimOWS(param.substr(eq + 1)));
      }
    }
    int verdict = zero ? 0 : 1;
    if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip")) {
      // Either spelling can raise the verdict and neither lowers it: "gzip;q=0, x-gzip" goes from
      // -1 to 0 and then to 1.
      gzip = std::max(gzip, verdict);
    } else if (coding == "*") {
      any = std::max(any, verdict);
    }
    // False keeps the walk going to the end of the list, since a later element can still change
    // the verdict.
    return false;
  });
  // The star counts only while gzip was not named: for "*, gzip;q=0" `any` is 1 but `gzip` is 0,
  // so the answer is no.
  return gzip == 1 || (gzip == -1 && any == 1);
}

bool IsLangCode(std::string_view code) {
  std::size_t i = 0;
  while (i < code.size() && isLower(code[i])) ++i;
  if (i < 2 || i > 3) return false;
  // Each round starts at a "-" and consumes one subtag. In "zh-Hant-TW" `i` goes from 2 to 7 to
  // 10, the size, and the loop ends; a third subtag would meet subtags == 2 and fail.
  for (int subtags = 0; i < code.size(); ++subtags) {
    if (subtags == 2 || code[i] != '-') return false;
    std::size_t start = ++i;
    while (i < code.size() && isAlnum(code[i])) ++i;
    // The lower limit also refuses an empty subtag, as in "en-" and "en--US", where the length is
    // 0.
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

}  // namespace corvane::ui
