/*
 * Checks the encoders and the decoder against each other and against fixed strings. The fixed
 * strings matter because a round trip alone would not notice an error made the same way in both
 * directions. Failing inputs are compared by their full message, which pins the reported byte
 * offset as well.
 */
#include "base/codec.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(CodecTest, Base64RoundTripsEveryTailLength) {
  // Lengths 0 to 6 cover each remainder modulo 3 twice, so no padding, "==" and "=" all occur.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto decoded = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(decoded.has_value()) << s;
    EXPECT_EQ(AsText(*decoded), s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foob")), "Zm9vYg==");
}

TEST(CodecTest, Base64DecodeSkipsLineBreaksAndRejectsTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string want_or_error;
  } cases[] = {
      {"Zm9v\r\nYmFy", true, "foobar"},
      {"Zm9vYg=\n=", true, "foob"},
      {"Zm9vYg", false, "illegal base64 data at input byte 4"},    // padding missing
      {"Zm9vYg=", false, "illegal base64 data at input byte 7"},
      {"Zm9v Yg==", false, "illegal base64 data at input byte 4"},  // space is not skipped
      {"Zm9vYg==x", false, "illegal base64 data at input byte 8"},
      {"Zm9-", false, "illegal base64 data at input byte 3"},       // URL alphabet
      {"Z===", false, "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(AsText(*got), c.want_or_error);
    } else {
      EXPECT_EQ(got.error().message(), c.want_or_error) << c.in;
    }
  }
}

TEST(CodecTest, URLFormIsUnpaddedAndUsesDashUnderscore) {
  // The first three bytes split into 62, 63, 62, 63, which are the two characters that differ
  // between alphabets; 0xfe leaves 63 and 32, "_g".
  const Bytes b = {0xfb, 0xff, 0xbf, 0xfe};
  EXPECT_EQ(Base64URLEncode(b), "-_-__g");
  auto random = RandomBytes(24);
  ASSERT_TRUE(random.has_value());
  // 24 bytes are eight full groups of four characters, with no tail.
  EXPECT_EQ(Base64URLEncode(*random).size(), 32u);
}

TEST(CodecTest, HexAndSha256) {
  EXPECT_EQ(HexLower(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corvane
