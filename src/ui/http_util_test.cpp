/*
 * Checks the HTTP helpers against tables of inputs with exact expected results, calling them
 * directly without a server or a socket. The table loops name the failing input, by SCOPED_TRACE
 * or a streamed message, because the rows share their assertion lines. The tests share no state
 * and can run in any order. Random output has no fixed value to compare, so only its length,
 * alphabet and distinctness are checked.
 */
#include "ui/http_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "testing/window.hpp"

namespace corvane::ui {
namespace {

// Rows with `ok` true pin all three outputs; in the refused rows only the verdict is compared.
TEST(HttpUtilTest, SplitTarget) {
  const struct {
    std::string_view target;
    bool ok;
    std::optional<std::string> host;
    std::string_view path, query;
  } cases[] = {
      {"/", true, std::nullopt, "/", ""},
      {"/app.css?t=1", true, std::nullopt, "/app.css", "t=1"},
      {"/a?b?c", true, std::nullopt, "/a", "b?c"},
      {"/?", true, std::nullopt, "/", ""},
      {"/%2e%2e/x", true, std::nullopt, "/%2e%2e/x", ""},  // escapes are left to PathUnescape
      {"//evil.test/x", true, std::nullopt, "//evil.test/x", ""},  // a path, not an authority
      {"http://127.0.0.1:8080/api/state?x=1", true, "127.0.0.1:8080", "/api/state", "x=1"},
      {"HTTP://h", true, "h", "", ""},
      {"http://h?q", true, "h", "", "q"},
      {"http://user:pw@h:1/x", true, "h:1", "/x", ""},
      {"http://a@b@h/x", true, "h", "/x", ""},
      {"http:///x", true, "", "/x", ""},
      {"svn+ssh.v-2://h/x", true, "h", "/x", ""},
      {"", false, std::nullopt, "", ""},
      {"*", false, std::nullopt, "", ""},
      {"a/b", false, std::nullopt, "", ""},
      {"://h/x", false, std::nullopt, "", ""},
      {"1http://h/x", false, std::nullopt, "", ""},
      {"ht tp://h/x", false, std::nullopt, "", ""},
      {"h_t://h/x", false, std::nullopt, "", ""},
      {"http:/h/x", false, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Fresh for each row, since a target that starts with "/" leaves `host` untouched and would
    // otherwise show the host of an earlier row.
    std::optional<std::string> host;
    std::string_view path, query;
    ASSERT_EQ(SplitTarget(c.target, host, path, query), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(HttpUtilTest, PathUnescape) {
  EXPECT_EQ(PathUnescape("/%61pp.css"), "/app.css");
  // The decoded "/" looks just like one sent plainly, so code that must tell them apart has to
  // work on the raw path.
  EXPECT_EQ(PathUnescape("/a+b%2Fc"), "/a+b/c");
  // Decoding does not resolve dot segments: ".." comes out as it is and stays a matter for the
  // caller.
  EXPECT_EQ(PathUnescape("/%2e%2E/x"), "/../x");
  // Covers both ways to fail: too few characters after the "%", and characters that are no
  // hexadecimal digits.
  for (std::string_view bad : {"/%", "/%4", "/%zz", "/%4g", "/a%"}) {
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
  }
}

// Shows which pairs are passed over and which one ends the search: "t=%zz&t=good" skips the bad
// escape and yields "good". "t=abc=def" is split at its first "=" only, and "T=abc" finds nothing
// because names are case-sensitive.
TEST(HttpUtilTest, QueryValueTakesTheFirstGoodValue) {
  const struct {
    std::string query, want;
  } cases[] = {
      {"t=abc", "abc"},
      {"", ""},
      {"x=1", ""},
      {"t", ""},
      {"a=1&t=abc&t=def", "abc"},
      {"t=a%2Db", "a-b"},
      {"t=a+b", "a b"},
      {"t=%zz&t=good", "good"},
      {"t=abc;x=1&t=second", "second"},
      {"T=abc", ""},
      {"t=abc=def", "abc=def"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, "t"), c.want) << c.query;
}

// "page.html" and "photo.jpg" reach the fallback table. The octet-stream rows are the ways to miss
// both tables: no dot, a dot only in a folder, an unknown extension, and a dot with nothing after
// it.
TEST(HttpUtilTest, ContentTypeFor) {
  const struct {
    std::string name, want;
  } cases[] = {
      {"app.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"i18n.json", "application/json; charset=utf-8"},
      {"img/logo.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff2", "font/woff2"},
      {"f.woff", "font/woff"},
      {"p.webp", "image/webp"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"APP.CSS", "text/css; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"photo.jpg", "image/jpeg"},
      {"notes", "application/octet-stream"},
      {"dir.d/notes", "application/octet-stream"},
      {"data.unknownext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.name), c.want) << c.name;
}

// Refused rows sit just outside the limits: "en-U" has a subtag of one character, "en-abcdefghi"
// one of nine, and "en-US-x1-y2" a third subtag. Only the form counts, so "ab-cd-ef" passes
// without being looked up anywhere.
TEST(HttpUtilTest, IsLangCode) {
  const struct {
    std::string code;
    bool want;
  } cases[] = {
      {"en", true},         {"hi", true},          {"kok", true},       {"zh-Hant-TW", true},
      {"en-US", true},      {"sr-Latn", true},     {"de-1996", true},   {"x-ab", false},
      {"EN", false},        {"e", false},          {"engl", false},     {"en_US", false},
      {"", false},          {"en-", false},        {"en-U", false},     {"en-abcdefghi", false},
      {"en-US-x1-y2", false}, {" en", false},      {"en ", false},      {"hi\n", false},
      {"en--US", false},    {"ab-cd-ef", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLangCode(c.code), c.want) << c.code;
}

// The star and a refused gzip appear in both orders, since the result must not depend on which is
// read first.
TEST(HttpUtilTest, AcceptsGzip) {
  const struct {
    std::string_view acceptEncoding;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},  // what browsers send
      {"GZip", true},
      {"x-gzip", true},
      {"deflate,gzip;q=0.5", true},
      {" gzip ; q=1.000 ", true},
      {"gzip;q=0.001", true},
      {"gzip;q=0", false},
      {"gzip; Q=0.000", false},
      {"gzip;level=1;q=0", false},
      {"gzip;q=0, x-gzip", true},  // either name may accept it
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // named with weight zero: the star does not bring it back
      {"gzip;q=0, *", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzipx", false},
      {",,", false},
      {"gzip;q=", true},  // a weight that does not read as zero is not a refusal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.acceptEncoding), c.gzip) << c.acceptEncoding;
  }
}

TEST(HttpUtilTest, SecurityHeadersExact) {
  Response r;
  // The lower-case name shows that replacing ignores case: had this field stayed, Get would return
  // "old", as it takes the first match.
  r.Set("content-security-policy", "old");
  r.Set("Cache-Control", "max-age=60");
  securityHeaders(r, "");
  // Both fields set above share a name with one that securityHeaders writes, so seven remain;
  // appending would give nine.
  EXPECT_EQ(r.headers.size(), 7u) << "earlier values are replaced, not kept";
  // The whole policy is compared as text, so a change to a directive, its order or its spacing has
  // to be made here as well.
  EXPECT_EQ(*r.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(*r.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(*r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*r.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(*r.Get("Cache-Control"), "no-store");
  EXPECT_EQ(*r.Get("Pragma"), "no-cache");
  EXPECT_EQ(*r.Get("Cross-Origin-Resource-Policy"), "same-origin");

  // A second call on the same response: the nonce takes the place of both 'self' and
  // 'unsafe-inline' for scripts and styles, while the other directives stay as they were.
  securityHeaders(r, "abc_-123");
  EXPECT_EQ(*r.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'nonce-abc_-123'; style-src 'nonce-abc_-123'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
            "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
}

TEST(HttpUtilTest, RandomTokenIsUnpaddedBase64URL) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = randomToken(24);
    ASSERT_TRUE(token.has_value());
    // 24 bytes are 192 bits, which at six bits a character makes 32.
    ASSERT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*token);
  }
  // With 192 random bits each, a repeat among 20 tokens would point to a broken source rather than
  // to chance.
  EXPECT_EQ(seen.size(), 20u);
  auto nonce = randomToken(16);
  ASSERT_TRUE(nonce.has_value());
  // 16 bytes are 128 bits: 21 full characters and one more for the last two bits. Padding would
  // make it 24, which the 24-byte token cannot show, as a multiple of three needs none.
  EXPECT_EQ(nonce->size(), 22u);
}

}  // namespace
}  // namespace corvane::ui
