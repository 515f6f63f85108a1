#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(StringsTest, TrimSpaceRemovesEveryUnicodeWhiteSpaceAtTheEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  abc\t\n", "abc"},
      {"\xC2\xA0x y\xE3\x80\x80", "x y"},          // no-break space, ideographic space
      {"\xE2\x80\xA8\xE2\x80\x8A" "a", "a"},        // U+2028, U+200A
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},           // U+200B is not white space
      {"\xC2\x85" "b\xC2\x85", "b"},                // U+0085
      {" \xFF ", "\xFF"},                           // invalid bytes are kept
      {"\xA0", "\xA0"},                             // a lone continuation byte is not a space
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(StringsTest, DecodeRuneRejectsMalformedSequencesOneByteAtATime) {
  struct Case {
    std::string in;
    char32_t want;
    std::size_t len;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xAF", 0xFFFD, 1},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},  // surrogate
      {"\xE2\x82", 0xFFFD, 1},      // truncated
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    std::size_t len = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &len), c.want) << Quote(c.in);
    EXPECT_EQ(len, c.len) << Quote(c.in);
  }
}

TEST(StringsTest, QuoteEscapesAllButPrintableCharacters) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"JOINED", R"("JOINED")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {"\x01\x7f\xff", R"("\x01\x7f\xff")"},
      {"\u2028 \u00e9", "\"\\u2028 \u00e9\""},
      // Letters, marks, numbers, punctuation and symbols of any script stay as they are.
      {"\u0928\u092e\u0938\u094d\u0924\u0947 \u0627\u0631\u062f\u0648 \u20ac\U0001F600",
       "\"\u0928\u092e\u0938\u094d\u0924\u0947 \u0627\u0631\u062f\u0648 \u20ac\U0001F600\""},
      // Other spaces, format characters, private use and unassigned code points do not.
      {"\u00a0\u3000\u00ad\u200f", R"("\u00a0\u3000\u00ad\u200f")"},
      {"\ue000\u0378\uffff", R"("\ue000\u0378\uffff")"},
      {"\U000E0001\U0010FFFD\u0085", R"("\U000e0001\U0010fffd\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(StringsTest, ToLowerASCIILeavesOtherBytes) {
  EXPECT_EQ(ToLowerASCII("YeS \xC3\x89"), "yes \xC3\x89");
}

TEST(MaskPasswordTest, OnlyThePasswordOfTheUserPartIsHidden) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"https://user:secret@portal.example/base", "https://user:***@portal.example/base"},
      {"https://user:se@cr:et@portal.example:8443", "https://user:***@portal.example:8443"},
      {"https://user@portal.example", "https://user@portal.example"},
      {"https://portal.example:8443/a@b", "https://portal.example:8443/a@b"},
      {"https://portal.example/?u=a:b@c", "https://portal.example/?u=a:b@c"},
      {"user:pw@proxy.example:3128", "user:***@proxy.example:3128"},
      {"socks5h://u:p@proxy.example:1081", "socks5h://u:***@proxy.example:1081"},
      {"https://:pw@portal.example", "https://:***@portal.example"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPassword(c.in), c.want) << c.in;
}

TEST(LogSafeTest, EscapesWhatWouldStartALine) {
  EXPECT_EQ(LogSafe("hello there"), "hello there");
  EXPECT_EQ(LogSafe("one\nmain: forged"), "one\\nmain: forged");
  EXPECT_EQ(LogSafe("bell\a and \x1b[31m colour"), "bell\\a and \\x1b[31m colour");
}

std::string times(int n, std::string_view piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Outside text is cut at 1,024 bytes after escaping, never inside an escape or a character, and
// the log says how long it was.
TEST(LogSafeTest, CutAfterEscaping) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {times(1024, "a"), times(1024, "a")},
      {times(1025, "a"), times(1024, "a") + "\u2026 (1025 bytes)"},
      {times(65500, "\x7f"), times(256, "\\x7f") + "\u2026 (65500 bytes)"},
      // 1 + 255 escapes of 4 bytes make 1,021; the next escape would pass 1,024.
      {"a" + times(300, "\x7f"), "a" + times(255, "\\x7f") + "\u2026 (301 bytes)"},
      {times(1023, "a") + "\u00e9", times(1023, "a") + "\u2026 (1025 bytes)"},
      {times(1022, "a") + "\u00e9", times(1022, "a") + "\u00e9"},
  };
  for (const auto& c : cases) {
    const std::string got = LogSafe(c.text);
    EXPECT_EQ(got, c.want) << c.text.size() << " bytes";
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
