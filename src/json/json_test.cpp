/*
 * Checks the JSON reader, writer, value type and record decoder against fixed texts and the shared
 * vectors. Many tests loop over a local table of cases, with SCOPED_TRACE naming the row that
 * fails, so a new case is usually one more row. Reader tests go through Parse or ParseFirst and
 * compare results, messages and offsets; writer tests compare whole output strings. Record tests
 * decode into plain variables or a Settings, then look at what was written and what was left
 * alone.
 */
#include "json/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace corvane::json {
namespace {

// The vectors' bytes are standard Base64; a local decoder keeps this test independent of the
// codec helpers in base.
std::string DecodeBase64(std::string_view in) {
  // A character's position here is its 6-bit value, so the order matters: 'A' is 0, 'a' is 26 and
  // '/' is 63.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Bits already written out are not cleared. They move up and drop off the top of the unsigned
  // word, and the 0xFF mask below keeps them out of later bytes.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding ends the input, and fewer than 8 leftover bits are dropped. For "QQ==", 16 and 16
    // make 1040 in 12 bits; 1040 >> 4 is 65, 'A', and the last 4 bits are discarded.
    if (c == '=') break;
    const std::size_t v = kAlphabet.find(c);
    // ADD_FAILURE records the failure and carries on; the fatal macros need a function returning
    // void, and this one returns a string.
    if (v == std::string_view::npos) ADD_FAILURE() << "bad Base64 character in vector: " << c;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // One character adds 6 bits to at most 6 left over, so one byte at most is ready and a plain
    // if is enough. The count runs 6, 12 to 4, 10 to 2, 8 to 0.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Leaves <, > and & unescaped and does not sort, so expected texts stay readable and show members
// in their stored order, which the repeated-name tests depend on.
std::string Compact(const Value& v) { return Write(v, WriteOptions{.escapeHtml = false}); }

// Each vector has an input and either an "error" member or the expected canonical bytes. Base64
// lets a vector carry bytes that a JSON text could not hold directly, such as malformed UTF-8.
TEST(JsonCanonicalTest, MatchesEveryIndependentVector) {
  Result<Value> doc = Parse(testing::Vectors());
  ASSERT_TRUE(doc.has_value()) << "the shared vectors: " << doc.error().message();
  const Value* list = doc->find("canonical");
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->isArray());
  // Without this floor, an emptied list would let the loop pass while checking nothing.
  ASSERT_GE(list->items().size(), 20u);
  for (const Value& c : list->items()) {
    SCOPED_TRACE(c.getString("name"));
    const std::string input = DecodeBase64(c.getString("input_b64"));
    Result<Value> v = Parse(input);
    // Only the presence of "error" counts. Its content is not compared, so the vectors do not fix
    // the reader's wording.
    if (c.find("error") != nullptr) {
      EXPECT_FALSE(v.has_value());
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(WriteCanonical(*v), DecodeBase64(c.getString("canonical_b64")));
  }
}

// Parse must use up the whole text, while ParseFirst stops after one value. The consumed count
// includes white space before the value but not after it: in the second row, 4 leading characters
// and "{}" give 6, and the trailing space and line feed are left.
TEST(JsonReadTest, StrictAndFirstValueReading) {
  struct Case {
    std::string text;
    bool strict_ok;
    bool first_ok;
    // Compared only where first_ok is true; the zeros in the other rows are fillers, so the count
    // after a failure is not pinned down.
    std::size_t consumed;
  };
  const Case cases[] = {
      {"{}", true, true, 2},
      {" \t\r\n{} \n", true, true, 6},
      {"{}x", false, true, 2},
      {"{\"a\":1}{\"b\":2}", false, true, 7},
      {"123abc", false, true, 3},
      {"12 34", false, true, 2},
      {"truex", false, true, 4},
      {"\"s\"\"t\"", false, true, 3},
      {"", false, false, 0},
      {"  \n ", false, false, 0},
      {"\v1", false, false, 0},             // vertical tab is not JSON white space
      {"\xEF\xBB\xBF{}", false, false, 0},  // nor is a byte order mark
      {"[1,]", false, false, 0},
      {"{\"a\":", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text).has_value(), c.strict_ok);
    // No row expects 999, so a successful ParseFirst that forgot to set the count would show up.
    std::size_t consumed = 999;
    Result<Value> first = ParseFirst(c.text, &consumed);
    EXPECT_EQ(first.has_value(), c.first_ok);
    if (c.first_ok) {
      EXPECT_EQ(consumed, c.consumed);
    }
  }
  // The count may be left out, and the value returned is complete even though other text follows
  // it.
  EXPECT_EQ(ParseFirst("[1, 2] rest")->items().size(), 2u);
}

// Messages are compared in full, so a change of wording in the reader needs a change here. Offsets
// are zero-based and point at the offending character: in {"a":1,} the closing brace is at 7.
// Input that merely stops short gets one common message without an offset.
TEST(JsonReadTest, SyntaxErrorsNameFaultAndOffset) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A leading zero is a complete number, so "01" is reported as a stray '1' after the value and
  // not as a bad literal. Control characters appear in messages as \x01, never raw.
  const Case cases[] = {
      {"{\"a\":1,}", "json: invalid character '}' looking for beginning of object key string at offset 7"},
      {"{\"a\" 1}", "json: invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "json: invalid character '\"' after object key:value pair at offset 7"},
      {"{1:2}", "json: invalid character '1' looking for beginning of object key string at offset 1"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"[01]", "json: invalid character '1' after array element at offset 2"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"+1", "json: invalid character '+' looking for beginning of value at offset 0"},
      {".5", "json: invalid character '.' looking for beginning of value at offset 0"},
      {"-x", "json: invalid character 'x' in numeric literal at offset 1"},
      {"1.e3", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+x", "json: invalid character 'x' in exponent of numeric literal at offset 3"},
      {"NaN", "json: invalid character 'N' looking for beginning of value at offset 0"},
      {"'a'", "json: invalid character '\\'' looking for beginning of value at offset 0"},
      {"[true,fals]", "json: invalid character ']' in literal false at offset 10"},
      {"nulL", "json: invalid character 'L' in literal null at offset 3"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal at offset 2"},
      {"\"tab\there\"", "json: invalid character '\\x09' in string literal at offset 4"},
      {"\"\\x\"", "json: invalid character 'x' in string escape code at offset 2"},
      {"\"\\u12G4\"", "json: invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {"\"\\ud800\\u00\"", "json: invalid character '\"' in \\u hexadecimal character escape at offset 11"},
      {"{} {}", "json: invalid character '{' after top-level value at offset 3"},
      {"nul", "json: unexpected end of input"},
      {"\"abc", "json: unexpected end of input"},
      {"\"abc\\", "json: unexpected end of input"},
      {"\"\\u12", "json: unexpected end of input"},
      {"[1,2", "json: unexpected end of input"},
      {"{\"a\"", "json: unexpected end of input"},
      {"-", "json: unexpected end of input"},
      {"1.", "json: unexpected end of input"},
      {"1e", "json: unexpected end of input"},
      {"1e-", "json: unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.error);
  }
}

// Depth counts open containers. The 1000th bracket is still accepted, and the 1001st, at
// zero-based offset 1000, is the one reported.
TEST(JsonReadTest, NestingIsLimitedTo1000) {
  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  const std::string deep_arrays = std::string(1001, '[') + std::string(1001, ']');
  Result<Value> v = Parse(deep_arrays);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "json: nesting deeper than 1000 at offset 1000");

  // Objects fall under the same limit. The text is otherwise well formed, with 1001 closing
  // braces, so only its depth can make it fail.
  std::string deep_objects;
  for (int i = 0; i < 1001; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(1001, '}');
  EXPECT_FALSE(Parse(deep_objects).has_value());
}

// Malformed UTF-8 and unpaired surrogate escapes do not fail the parse; they become U+FFFD. Bad
// bytes are replaced one by one, so the three bytes ED A0 80 give three replacements, while an
// unpaired escape gives one.
TEST(JsonReadTest, StringsDecodeEscapesAndReplaceBadInput) {
  struct Case {
    const char* name;
    std::string literal;  // a JSON string literal, quotes included
    std::string text;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"upper-case hex", R"("\u00E9\u00e9")", "\xC3\xA9\xC3\xA9"},
      {"pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"high then pair", R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"low then high", R"("\udc00\ud800")", fffd + fffd},
      {"high then non-surrogate above", R"("\ud800\ue000")", fffd + "\xEE\x80\x80"},
      {"high at the end", R"("x\ud800")", "x" + fffd},
      {"high then short escape", R"("\ud800\n")", fffd + "\n"},
      {"raw 4-byte character", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      {"raw U+FFFF and U+10FFFF", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"overlong 3-byte", "\"\xE0\x80\xAF\"", fffd + fffd + fffd},
      {"truncated 4-byte before quote", "\"\xF0\x9F\x98\"", fffd + fffd + fffd},
      {"lone continuation", "\"a\x80\"", "a" + fffd},
      {"F5 and FF", "\"\xF5\xFF\"", fffd + fffd},
      {"DEL stays", "\"\x7F\"", "\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = Parse(c.literal);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_TRUE(v->isString());
    EXPECT_EQ(v->text(), c.text);
  }
}

// A number is kept as its text and not converted, so trailing zeros, exponent spelling and values
// beyond the range of a double survive. The canonical form does not normalise either: 1.50 stays
// 1.50.
TEST(JsonReadTest, NumbersKeepTheirLiteral) {
  for (const std::string literal :
       {"0", "-0", "10", "1.50", "0.000", "1e3", "1E+3", "1e-07", "-12.5e-7", "123456789012345678901234567890",
        "1.7976931348623157e309"}) {
    SCOPED_TRACE(literal);
    Result<Value> v = Parse(literal);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_TRUE(v->isNumber());
    EXPECT_EQ(v->text(), literal);
    EXPECT_EQ(WriteCanonical(*v), literal);
  }
  // Some of these fail only because Parse wants the whole text: in "0x10" the 0 is a valid number
  // and the x is left over.
  for (const std::string bad : {"01", "-01", "00", "1.", "+1", ".1", "1e", "1e+", "0x10", "Infinity", "-", "1.5.2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Parse(bad).has_value());
  }
}

// Each level adds one indent step, and empty containers stay on one line as {} or [].
TEST(JsonWriteTest, IndentedShape) {
  Result<Value> v = Parse(R"({"b":[1,{"c":"x"}],"a":1,"d":{},"e":[],"f":{"g":null}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Write(*v, WriteOptions{.indent = 2}),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"a\": 1,\n"
            "  \"d\": {},\n"
            "  \"e\": [],\n"
            "  \"f\": {\n"
            "    \"g\": null\n"
            "  }\n"
            "}");
  // Sorting moves "a" ahead of "b"; array elements keep their order.
  EXPECT_EQ(Write(*v, WriteOptions{.sortMembers = true, .indent = 4}),
            "{\n"
            "    \"a\": 1,\n"
            "    \"b\": [\n"
            "        1,\n"
            "        {\n"
            "            \"c\": \"x\"\n"
            "        }\n"
            "    ],\n"
            "    \"d\": {},\n"
            "    \"e\": [],\n"
            "    \"f\": {\n"
            "        \"g\": null\n"
            "    }\n"
            "}");
  // With no container to break up, the indent adds nothing, not even a final line feed.
  EXPECT_EQ(Write(Value::String("x"), WriteOptions{.indent = 2}), "\"x\"");
  // Default options write no white space and keep the stored order.
  EXPECT_EQ(Write(*v), R"({"b":[1,{"c":"x"}],"a":1,"d":{},"e":[],"f":{"g":null}})");
}

// The HTML switch affects <, > and & only. U+2028 and U+2029 are escaped either way, while the
// slash, DEL and U+2027 stay raw. Malformed bytes are replaced on writing too, so a Value made by
// hand from bad UTF-8 still gives valid text.
TEST(JsonWriteTest, EscapeTable) {
  struct Case {
    std::string text;
    std::string html_on;
    std::string html_off;
  };
  // Some literals are split because a \x escape takes in every hex digit that follows: "\xFFb"
  // would be read as one oversized escape, not as FF and then 'b'.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")", R"("<a href=\"x\">&</a>")"},
      {"\b\f\n\r\t\\", R"("\b\f\n\r\t\\")", R"("\b\f\n\r\t\\")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")", R"("\u0000\u0001\u001b\u001f")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"/\x7F\xC3\xA9\xE2\x80\xA7", "\"/\x7F\xC3\xA9\xE2\x80\xA7\"", "\"/\x7F\xC3\xA9\xE2\x80\xA7\""},
      {"a\xFF" "b\xE2\x80", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // HTML escaping is on by default, and the canonical form below must match the column without
    // it.
    EXPECT_EQ(Write(Value::String(c.text)), c.html_on);
    EXPECT_EQ(Write(Value::String(c.text), WriteOptions{.escapeHtml = false}), c.html_off);
    EXPECT_EQ(WriteCanonical(Value::String(c.text)), c.html_off);
  }
  // Member names go through the same table.
  EXPECT_EQ(Write(Value::Object({{"<k>", Value::Null()}})), R"({"\u003ck\u003e":null})");
  // AppendQuoted adds to what the string already holds, with no separator, so separators are the
  // caller's job.
  std::string out = "x=";
  AppendQuoted(out, "a&b", true);
  AppendQuoted(out, "a&b", false);
  EXPECT_EQ(out, R"(x="a\u0026b""a&b")");
}

// Value::Number accepts this text without complaint, so the writer must guard the output: what is
// not a JSON number is written as 0. Otherwise the first element would spill a name and a colon
// into the array.
TEST(JsonWriteTest, HandMadeBadNumberStaysValidJson) {
  EXPECT_EQ(Write(Value::Array({Value::Number("1,\"x\":2"), Value::Number("")})), "[0,0]");
  // The magnitude of this minimum does not fit in int64, so a conversion that negated the value
  // first would overflow.
  EXPECT_EQ(Write(Value::Integer(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

// A repeat replaces the earlier value outright and is not merged with it: "a" goes from 1 to an
// object to 4, still ahead of "b".
TEST(JsonValueTest, RepeatedNameKeepsFirstPlaceAndLastValue) {
  Result<Value> v = Parse(R"({"a":1,"b":2,"a":{"x":true},"c":3,"a":4})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Compact(*v), R"({"a":4,"b":2,"c":3})");

  // Past the size where repeats are found by sorting.
  std::string text = "{";
  // Each piece ends in a comma so that the three repeats can follow, making 43 members in the text
  // with 40 distinct names.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k5":"five","k0":"zero","k5":"FIVE"})";
  v = Parse(text);
  ASSERT_TRUE(v.has_value());
  // Fatal, because the fixed indexes below need all 40 members.
  ASSERT_EQ(v->members().size(), 40u);
  EXPECT_EQ(v->members()[0].first, "k0");
  EXPECT_EQ(v->getString("k0"), "zero");
  EXPECT_EQ(v->members()[5].first, "k5");
  EXPECT_EQ(v->getString("k5"), "FIVE");
  EXPECT_EQ(v->members()[39].first, "k39");

  // Building an object in code follows the same rule as reading one.
  Value built = Value::Object({{"x", Value::Integer(1)}, {"y", Value::Integer(2)}, {"x", Value::Integer(3)}});
  EXPECT_EQ(Compact(built), R"({"x":3,"y":2})");
}

TEST(JsonValueTest, Helpers) {
  Value obj = Value::Object();
  // The second set of "s" replaces the value in place, so "s" still comes before "n".
  obj.set("s", Value::String("text")).set("n", Value::Integer(-42)).set("s", Value::String("new"));
  EXPECT_EQ(Compact(obj), R"({"s":"new","n":-42})");
  EXPECT_EQ(obj.getString("s"), "new");
  EXPECT_EQ(obj.getString("n"), "");  // numbers are not strings
  EXPECT_EQ(obj.getString("missing"), "");
  ASSERT_NE(obj.find("n"), nullptr);
  EXPECT_EQ(obj.find("n")->text(), "-42");
  // Lookup by find is case-sensitive, unlike the name matching in DecodeRecord.
  EXPECT_EQ(obj.find("S"), nullptr);
  // Looking up a name in something other than an object gives null, so callers need not test the
  // type first.
  EXPECT_EQ(Value::Array().find("s"), nullptr);

  // A default Value is null; the first push makes it an array, and the first set makes it an
  // object.
  Value arr;
  arr.push(Value::Bool(true)).push(Value::Null()).push(Value::Number("1.50"));
  EXPECT_EQ(Compact(arr), "[true,null,1.50]");
  Value from_null;
  from_null.set("k", Value::Bool(false));
  EXPECT_EQ(Compact(from_null), R"({"k":false})");

  Result<Value> back = Parse(Write(obj));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, obj);
}

// A record shaped like the configuration file.
struct Settings {
  // These three defaults differ from an empty string, false and zero, so a field that was wrongly
  // cleared can be told from one left alone.
  std::string portal_url = "default";
  bool auto_update = true;
  std::int64_t count = 7;
  Value extra;

  // The table points into this object, so decoding again writes over the same fields, and members
  // absent from the text leave theirs as they were.
  Result<void> Decode(std::string_view text, bool firstOnly = false) {
    return DecodeRecord(text, firstOnly,
                        {{"portal_url", &portal_url}, {"auto_update", &auto_update}, {"count", &count}, {"extra", &extra}});
  }
};

// Among spellings that reach one field, document order decides, not exactness. A null is skipped
// and does not count as an occurrence: a, b, null leaves "b".
TEST(JsonRecordTest, MatchesNamesWithoutCase) {
  struct Case {
    const char* name;
    std::string text;
    std::string portal_url;
    bool auto_update;
  };
  const Case cases[] = {
      {"exact", R"({"portal_url":"u","auto_update":false})", "u", false},
      {"capitals", R"({"PORTAL_URL":"u","Auto_Update":false})", "u", false},
      {"unknown names ignored, any type", R"({"other":[1],"portal":"x"})", "default", true},
      {"non-ASCII letter does not fold", "{\"p\xC3\xB6rtal_url\":\"x\"}", "default", true},
      {"later occurrence wins", R"({"portal_url":"a","PORTAL_URL":"b"})", "b", true},
      {"later occurrence wins, reversed", R"({"PORTAL_URL":"b","portal_url":"a"})", "a", true},
      {"repeated exact name", R"({"portal_url":"a","portal_url":"b","portal_url":null})", "b", true},
      {"null leaves default", R"({"portal_url":null,"auto_update":null,"count":null,"extra":null})", "default", true},
      {"top-level null", "null", "default", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    Result<void> r = s.Decode(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(s.portal_url, c.portal_url);
    EXPECT_EQ(s.auto_update, c.auto_update);
    // No row gives these two fields a value, so they must keep their defaults, also where the text
    // names them with null.
    EXPECT_EQ(s.count, 7);
    EXPECT_TRUE(s.extra.isNull());
  }
}

// Only the two characters whose simple case folding is an ASCII letter reach ASCII fields;
// look-alikes and characters that fold to ASCII only in full or Turkic folding do not.
TEST(JsonRecordTest, OnlyLongSAndKelvinSignFoldToASCII) {
  struct Case {
    const char* why;
    std::string_view field;
    std::string name;  // member name
    bool matches;      // reaches the field
  };
  // The Kelvin sign takes three bytes and the long s two, so names of different byte length can
  // match, and comparing lengths first would break these rows. Literals are split where the next
  // letter is a hex digit.
  const Case cases[] = {
      {"ASCII capitals", "kiss", "KISS", true},
      {"U+212A Kelvin sign for k", "kiss", "\xE2\x84\xAAiss", true},
      {"U+212A Kelvin sign for K", "KISS", "\xE2\x84\xAAISS", true},
      {"U+017F long s, twice", "kiss", "ki\xC5\xBF\xC5\xBF", true},
      {"U+017F long s beside capitals", "kiss", "KI\xC5\xBFS", true},
      {"U+0130 capital I with dot above", "kiss", "k\xC4\xB0ss", false},
      {"U+0131 dotless i", "kiss", "K\xC4\xB1SS", false},
      {"U+0130 inside a longer name", "portal_public_key", "portal_publ\xC4\xB0" "c_key", false},
      {"U+0131 inside a longer name", "portal_public_key", "portal_publ\xC4\xB1" "c_key", false},
      {"Kelvin sign inside a longer name", "portal_public_key", "portal_public_\xE2\x84\xAA" "ey", true},
      {"U+00EF i with diaeresis", "kiss", "k\xC3\xAFss", false},
      {"U+00DF sharp s for ss", "kiss", "ki\xC3\x9F", false},
      {"U+FF2B fullwidth K", "kiss", "\xEF\xBC\xABiss", false},
      {"U+039A Greek capital kappa", "kiss", "\xCE\x9Aiss", false},
      {"one character too many", "kiss", "\xE2\x84\xAAiss\xE2\x84\xAA", false},
      {"a folding character alone", "s", "\xC5\xBF", true},
      {"a folding character for another letter", "k", "\xC5\xBF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string target = "unset";
    // A name that matches no field is not an error: decoding succeeds either way, and only the
    // target shows whether the member reached it.
    ASSERT_TRUE(DecodeRecord("{\"" + c.name + "\":\"v\"}", false, {{c.field, &target}}));
    EXPECT_EQ(target, c.matches ? "v" : "unset");
  }
}

// In the first text the member "NAME" comes first, and so does the field "name". The test passes
// only if all fields are tried for an exact match before folding is considered.
TEST(JsonRecordTest, ExactMatchPreferredOverFold) {
  std::string lower, upper;
  // "NAME" is exactly the second field although it also folds to the first.
  ASSERT_TRUE(DecodeRecord(R"({"NAME":"u","name":"l"})", false, {{"name", &lower}, {"NAME", &upper}}));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  // Without an exact match the first field that folds alike takes it.
  lower.clear();
  upper.clear();
  ASSERT_TRUE(DecodeRecord(R"({"Name":"x"})", false, {{"name", &lower}, {"NAME", &upper}}));
  EXPECT_EQ(lower, "x");
  // A member goes to one field only, even when two fold alike.
  EXPECT_EQ(upper, "");
}

// In many rows a good "portal_url" stands before the bad member, so a decoder that stored values
// as it went would leave "set" behind. Decoding must check the whole record before it writes.
TEST(JsonRecordTest, WrongTypeFailsWholeRecordAndWritesNothing) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An int64 field takes a plain integer literal only: 1.0 and 1e2 are refused although they are
  // whole, and 9223372036854775808 is one past the maximum. Messages give the field's declared
  // name, so "PORTAL_URL" is reported as "portal_url".
  const Case cases[] = {
      {R"({"portal_url":"set","auto_update":1})", R"(json: cannot decode number into field "auto_update" of type bool)"},
      {R"({"portal_url":"set","auto_update":"false"})", R"(json: cannot decode string into field "auto_update" of type bool)"},
      {R"({"portal_url":"set","PORTAL_URL":5})", R"(json: cannot decode number into field "portal_url" of type string)"},
      {R"({"portal_url":"set","count":1.0})", R"(json: cannot decode number into field "count" of type int64)"},
      {R"({"portal_url":"set","count":1e2})", R"(json: cannot decode number into field "count" of type int64)"},
      {R"({"portal_url":"set","count":9223372036854775808})", R"(json: cannot decode number into field "count" of type int64)"},
      {R"({"portal_url":"set","count":"5"})", R"(json: cannot decode string into field "count" of type int64)"},
      {R"({"portal_url":"set","count":[]})", R"(json: cannot decode array into field "count" of type int64)"},
      // Every occurrence counts, not only the last one.
      {R"({"auto_update":"yes","auto_update":true})", R"(json: cannot decode string into field "auto_update" of type bool)"},
      {"[]", "json: cannot decode array into a record"},
      {"\"x\"", "json: cannot decode string into a record"},
      {R"({"portal_url":"set",})", "json: invalid character '}' looking for beginning of object key string at offset 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Settings s;
    Result<void> r = s.Decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(s.portal_url, "default");
  }
}

TEST(JsonRecordTest, TypesAndTargets) {
  Settings s;
  // The smallest int64 is accepted, and a Value target takes a member of any shape as it stands.
  ASSERT_TRUE(s.Decode(R"({"count":-9223372036854775808,"extra":{"a":[1,"b"]},"auto_update":false})"));
  EXPECT_EQ(s.count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Compact(s.extra), R"({"a":[1,"b"]})");
  EXPECT_FALSE(s.auto_update);
  // Minus zero passes as an integer and becomes plain 0; the sign survives only in a Value, which
  // keeps the literal.
  ASSERT_TRUE(s.Decode(R"({"count":-0})"));
  EXPECT_EQ(s.count, 0);

  // A decoded Value goes the same way.
  Settings from_value;
  ASSERT_TRUE(DecodeRecord(*Parse(R"({"Portal_Url":"v"})"), {{"portal_url", &from_value.portal_url}}));
  EXPECT_EQ(from_value.portal_url, "v");
}

// Only an optional Value tells a member holding null from a missing one.
TEST(JsonRecordTest, OptionalValueTakesNull) {
  // Three states are told apart: a missing member leaves the optional empty, null fills it with a
  // null Value, and anything else fills it with that value. A top-level null has no members, so it
  // counts as missing.
  const struct {
    const char* doc;
    bool present;
    const char* compact;
  } cases[] = {
      {R"({"data":null})", true, "null"},
      {R"({"DATA":{"b":1}})", true, R"({"b":1})"},
      {R"({"other":null})", false, ""},
      {"null", false, ""},
  };
  for (const auto& c : cases) {
    std::optional<Value> data;
    ASSERT_TRUE(DecodeRecord(*Parse(c.doc), {{"data", &data}}));
    // Fatal, because the optional is dereferenced next.
    ASSERT_EQ(data.has_value(), c.present) << c.doc;
    if (c.present) {
      EXPECT_EQ(Compact(*data), c.compact) << c.doc;
    }
  }
}

// With firstOnly set, text after the first value is ignored; without it, the same text fails.
TEST(JsonRecordTest, FirstValueOnly) {
  Settings s;
  ASSERT_TRUE(s.Decode(R"({"portal_url":"a"} not read)", true));
  EXPECT_EQ(s.portal_url, "a");
  Settings strict;
  EXPECT_FALSE(strict.Decode(R"({"portal_url":"a"} not read)", false));
  // Even firstOnly needs one value, so empty input is an error, whereas a top-level null is
  // accepted.
  EXPECT_FALSE(strict.Decode("", true));
}

}  // namespace
}  // namespace corvane::json
