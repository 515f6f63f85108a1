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

TEST(StringsTest, QuoteEscapesWhatCouldForgeALogLine) {
  EXPECT_EQ(Quote("JOINED"), "\"JOINED\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\x01\x7f\xff"), "\"\\x01\\x7f\\xff\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8 \xC3\xA9"), "\"\\u2028 \xC3\xA9\"");
}

TEST(StringsTest, ToLowerASCIILeavesOtherBytes) {
  EXPECT_EQ(ToLowerASCII("YeS \xC3\x89"), "yes \xC3\x89");
}

}  // namespace
}  // namespace corvane
