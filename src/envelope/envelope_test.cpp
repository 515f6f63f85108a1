#include "envelope/envelope.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "json/json.hpp"

#include "testing/signing_key.hpp"
#include "testing/support.hpp"

namespace corvane::envelope {
namespace {

// A portal of our own: a fixed key pair, so that the tests can sign what they like.
class Portal {
 public:
  std::string publicKey() const { return key_.PublicKey(); }
  std::string sign(std::string_view bytes) const { return key_.Sign(bytes); }

  // An envelope carrying `rawData` as written, with a signature over `signedBytes`.
  std::string envelope(std::string_view rawData, std::string_view signedBytes) const {
    // Both parts go in unescaped: `rawData` must already be JSON text unless a broken envelope is
    // wanted, and Base64 has no character that a JSON string must escape.
    return "{\"data\":" + std::string(rawData) + ",\"signature\":\"" + sign(signedBytes) + "\"}";
  }

 private:
  const testing::SigningKey key_ = testing::SigningKey::Filled(0x2a);
};

// A join answer as the portal might lay it out, and the canonical form it signs, written out by
// hand so that the tests do not trust the code under test to produce the signed bytes.
struct Answer {
  std::string raw;
  std::string canonical;
};

// The two texts must be changed together: `canonical` is `raw` without its spaces and line break,
// with the members in the order amount, case, company, server_time, state. 1.50 keeps its zero,
// and <, > and & stay unescaped. `serverTime` is pasted in as it is, so it must need no JSON
// escaping.
Answer joinAnswer(const std::string& serverTime) {
  return Answer{
      "{ \"state\": \"joined\",\n  \"server_time\": \"" + serverTime +
          "\", \"amount\": 1.50, \"company\": \"Acme <Ltd> & Co\", \"case\": \"C-7\" }",
      "{\"amount\":1.50,\"case\":\"C-7\",\"company\":\"Acme <Ltd> & Co\",\"server_time\":\"" +
          serverTime + "\",\"state\":\"joined\"}",
  };
}

// The tampering test rewrites the "00:00:00Z" in this text, so another time of day here needs a
// change there too.
constexpr char kServerTime[] = "2030-01-01T00:00:00Z";

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. After a failure the zero time is handed back and the test runs on,
// already marked as failed.
Time at(const char* text) {
  Result<Time> t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

// When the vectors cannot be read, a default value comes back; the callers then stop at their own
// ASSERT on the list they look up.
json::Value loadVectors() {
  Result<json::Value> v = json::Parse(testing::Vectors());
  EXPECT_TRUE(v.has_value()) << "cannot read the shared vectors";
  return v.value_or(json::Value());
}

std::string decodeB64(const std::string& text) {
  Result<Bytes> b = Base64Decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// Runs each shared answer through VerifyResponseAt and compares the outcome with the vector's
// "expect" word. The bodies are kept in Base64, so a vector can also hold bytes that are not JSON.
TEST(EnvelopeVectorsTest, Answers) {
  const json::Value vectors = loadVectors();
  const json::Value* answers = vectors.find("answers");
  ASSERT_NE(answers, nullptr);
  // An empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(answers->items().empty());
  for (const json::Value& v : answers->items()) {
    const std::string name = v.getString("name");
    const std::string expect = v.getString("expect");
    SCOPED_TRACE(name);
    Result<json::Value> got = VerifyResponseAt(decodeB64(v.getString("body_b64")),
                                               v.getString("public_key"),
                                               at(v.getString("now").c_str()));
    if (expect == "ok") {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(got->isObject());
      EXPECT_EQ(got->getString("state"), "joined");
      continue;
    }
    // Must stop here on success, since error() is read next and a result with a value has none.
    ASSERT_FALSE(got.has_value()) << "accepted, expected " << expect;
    const Error& e = got.error();
    if (expect == "signature") {
      EXPECT_TRUE(e.HasKind(kSignatureError)) << e.message();
      continue;
    }
    // From here on the answer was refused for another reason than its signature, and callers tell
    // the two apart by this kind.
    EXPECT_FALSE(e.HasKind(kSignatureError)) << e.message();
    if (expect == "malformed") {
      // The vectors use one word for two failures: an envelope that cannot be read, and a verified
      // payload that is not an object.
      EXPECT_TRUE(e.Is(ErrBadAnswer) || e.Is(ErrMalformedData)) << e.message();
    } else if (expect == "stale") {
      EXPECT_TRUE(e.Is(ErrStale)) << e.message();
    } else if (expect == "future") {
      EXPECT_TRUE(e.Is(ErrFuture)) << e.message();
    } else if (expect == "no_server_time") {
      EXPECT_TRUE(e.Is(ErrNoServerTime)) << e.message();
    } else if (expect == "no_server_time_parse") {
      EXPECT_TRUE(e.Is(ErrServerTimeUnparsable)) << e.message();
    } else {
      // A new or misspelt word must fail the test; otherwise its vector would count as checked.
      ADD_FAILURE() << "unknown expect word " << expect;
    }
  }
}

TEST(EnvelopeVectorsTest, CanonicalForms) {
  const json::Value vectors = loadVectors();
  const json::Value* cases = vectors.find("canonical");
  ASSERT_NE(cases, nullptr);
  ASSERT_FALSE(cases->items().empty());
  for (const json::Value& v : cases->items()) {
    SCOPED_TRACE(v.getString("name"));
    Result<std::string> got = canonicalJSON(decodeB64(v.getString("input_b64")));
    const json::Value* error = v.find("error");
    // Only an "error" that is literally true marks an input that must be refused; with false or
    // another type the vector is compared with its canonical form.
    if (error != nullptr && error->isBool() && error->asBool()) {
      // The streamed `*got` is evaluated only when the check fails, which is just when there is a
      // value to print.
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, decodeB64(v.getString("canonical_b64")));
  }
}

TEST(CanonicalJSONTest, DesignExamples) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({ "b": 1.50, "a": "x<y & z", "c": [true, null, "\u00e9\/"] })",
       "{\"a\":\"x<y & z\",\"b\":1.50,\"c\":[true,null,\"\xc3\xa9/\"]}"},
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
      {R"("a\tb\nc\u001B")", R"("a\tb\nc\u001b")"},
      {R"("<>&")", R"("<>&")"},
      {"[1.50, -0, 1e3, 10]\n", "[1.50,-0,1e3,10]"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = canonicalJSON(c.input);
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(*got, c.canonical) << c.input;
  }
}

class VerifyResponseTest : public ::testing::Test {
 protected:
  // The key always matches the portal that signs, and the time comes from the caller, so a refusal
  // is due to the body or to the chosen time and not to the machine's clock.
  Result<json::Value> verify(const std::string& body, Time now) {
    return VerifyResponseAt(body, portal_.publicKey(), now);
  }
  Portal portal_;
};

TEST_F(VerifyResponseTest, AcceptsAnyLayoutOfTheSignedCanonicalForm) {
  const Answer a = joinAnswer(kServerTime);
  Result<json::Value> got = verify(portal_.envelope(a.raw, a.canonical), at(kServerTime));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->getString("company"), "Acme <Ltd> & Co");
  ASSERT_NE(got->find("amount"), nullptr);
  // The literal text has to survive: a number turned into a double and printed again would give
  // 1.5.
  EXPECT_EQ(got->find("amount")->text(), "1.50");
}

TEST_F(VerifyResponseTest, AnyChangeToTheSignedPayloadBreaksTheSignature) {
  const Answer a = joinAnswer(kServerTime);
  struct Case {
    const char* what;
    std::string from;
    std::string to;
  };
  // Each row edits the raw payload while the signature stays over the untouched canonical form.
  // 1.5 and 150e-2 equal 1.50 in value but not in text, so they must fail. The changed server time
  // is only one second off and still fresh, which leaves the signature as the one reason to refuse
  // it.
  const Case cases[] = {
      {"one character of a string", "C-7", "C-8"},
      {"a number's literal text", "1.50", "1.5"},
      {"a number written with an exponent", "1.50", "150e-2"},
      {"a member's name", "\"company\"", "\"Company\""},
      {"the server time", "00:00:00Z", "00:00:01Z"},
  };
  for (const Case& c : cases) {
    std::string raw = a.raw;
    const std::size_t pos = raw.find(c.from);
    // Without this, a row whose text is no longer in the payload would change nothing.
    ASSERT_NE(pos, std::string::npos) << c.what;
    raw.replace(pos, c.from.size(), c.to);
    Result<json::Value> got = verify(portal_.envelope(raw, a.canonical), at(kServerTime));
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(got.error().HasKind(kSignatureError)) << c.what << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), kAnswerTexts.badSignature) << c.what;
  }
}

TEST_F(VerifyResponseTest, FreshnessBoundsAreInclusiveToTheNanosecond) {
  const Answer a = joinAnswer(kServerTime);
  const std::string body = portal_.envelope(a.raw, a.canonical);
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    // Positive when the agent's clock is ahead of the server time, which makes the answer old: 300
    // s is accepted, 300 s and 1 ns is stale. Negative values lead to ErrFuture in the same way.
    std::int64_t nowMinusServer;
    const Error* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, nullptr},
      {300 * kSecond, nullptr},
      {-300 * kSecond, nullptr},
      {300 * kSecond + 1, &ErrStale},
      {-300 * kSecond - 1, &ErrFuture},
      {301 * kSecond, &ErrStale},
      {-301 * kSecond, &ErrFuture},
      {-86400 * kSecond * 365, &ErrFuture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nowMinusServer);
    Result<json::Value> got = verify(body, AddNanos(at(kServerTime), c.nowMinusServer));
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
    }
  }
}

TEST_F(VerifyResponseTest, ChecksTheServerTimeAgainstTheSystemClock) {
  const Answer fresh = joinAnswer(FormatRFC3339Nano(Now()));
  Result<json::Value> got =
      VerifyResponse(portal_.envelope(fresh.raw, fresh.canonical), portal_.publicKey());
  EXPECT_TRUE(got.has_value()) << got.error().message();

  // 400 s is 100 s past the limit, and time that passes during the test only makes the answer
  // older, so a slow machine cannot change the outcome.
  const Answer old = joinAnswer(FormatRFC3339(AddNanos(Now(), -400'000'000'000)));
  got = VerifyResponse(portal_.envelope(old.raw, old.canonical), portal_.publicKey());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrStale)) << got.error().message();
}

TEST_F(VerifyResponseTest, UnreadableEnvelopeOrPayloadIsMalformedNotASignatureFailure) {
  struct Case {
    std::string body;
    const Error* want;
  };
  const std::string array = R"([1,"x"])";
  const std::string text = R"("joined")";
  // The first five bodies fail while the envelope is read, before any signature is looked at. The
  // last two are already compact, so they equal their canonical form, pass the signature test and
  // fail only because the payload is no object.
  const Case cases[] = {
      {"", &ErrBadAnswer},
      {"{\"data\":{},\"signature\":\"x\"", &ErrBadAnswer},
      {"{\"data\":{},\"signature\":null} []", &ErrBadAnswer},
      {"{\"data\":{},\"signature\":[]}", &ErrBadAnswer},
      {"\"text\"", &ErrBadAnswer},
      {portal_.envelope(array, array), &ErrMalformedData},
      {portal_.envelope(text, text), &ErrMalformedData},
  };
  for (const Case& c : cases) {
    Result<json::Value> got = verify(c.body, at(kServerTime));
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.body << ": " << got.error().message();
    EXPECT_FALSE(got.error().HasKind(kSignatureError)) << c.body;
    // The reader's own words follow the fixed text.
    EXPECT_EQ(got.error().message().rfind(c.want->message() + ": ", 0), 0u)
        << got.error().message();
    // The 2 is the length of ": ", so at least one character of the reader's error must follow.
    EXPECT_GT(got.error().message().size(), c.want->message().size() + 2);
  }
}

// "data": null is a payload that the portal signed as "null"; only a missing member is no
// payload. A signed null then reads as an empty payload, which lacks a server time.
TEST_F(VerifyResponseTest, NullDataIsSignedAsNull) {
  const std::string overNull = portal_.sign("null");
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"{\"data\":null,\"signature\":\"" + overNull + "\"}", ErrNoServerTime.message()},
      {"{\"data\":null,\"signature\":\"" + portal_.sign("{}") + "\"}",
       std::string(kAnswerTexts.badSignature)},
      {"{\"signature\":\"" + overNull + "\"}", "malformed signed envelope"},
  };
  for (const auto& c : cases) {
    Result<json::Value> got = verify(c.body, at(kServerTime));
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().message(), c.want) << c.body;
  }
}

// Only the envelope's own two names are matched this way; inside the payload a change of case
// alters the signed bytes, as the row with "Company" above shows.
TEST_F(VerifyResponseTest, EnvelopeMemberNamesMatchRegardlessOfCase) {
  const Answer a = joinAnswer(kServerTime);
  const std::string body =
      "{\"Data\":" + a.raw + ",\"SIGNATURE\":\"" + portal_.sign(a.canonical) + "\"}";
  Result<json::Value> got = verify(body, at(kServerTime));
  EXPECT_TRUE(got.has_value()) << got.error().message();
}

// Each row fails at one step while every earlier step would pass, so a reordering shows.
TEST(VerifySignedPayloadTest, StepsRunInOrderWithTheirTexts) {
  Portal portal;
  const std::string key = portal.publicKey();
  const std::string data = R"({"b":1, "a":2})";
  const std::string sig = portal.sign(R"({"a":2,"b":1})");
  // 44 characters with two '=' decode to 33 - 2 = 31 bytes: valid Base64, but one byte short of a
  // key.
  const std::string key31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  // 84 characters are 21 groups of four, so 63 bytes: the text decodes, and the failure comes from
  // the signature's length.
  const std::string sig63(84, 'A');
  struct Case {
    const char* what;
    std::string data, signature, key;
    std::string answerText, manifestText;
  };
  // Several rows also break a later step, so that swapping the two would change the text. "no
  // signature" has the unreadable key "!", the two key rows have the unreadable signature "!", and
  // "signature not Base64" has the unfinished payload "{". The key cut to 43 characters has ten
  // whole groups of four, so the error names byte 40, where the incomplete group begins.
  const Case cases[] = {
      {"no key, nothing else either", "", "", "", std::string(kAnswerTexts.noKey),
       "no portal public key configured; refusing to trust update manifest"},
      {"no data", "", sig, key, "malformed signed envelope", "malformed signed envelope"},
      {"no signature", data, "", "!", "malformed signed envelope", "malformed signed envelope"},
      {"key not Base64", data, "!", key.substr(0, 43),
       "invalid portal public key: illegal base64 data at input byte 40",
       "invalid portal public key: illegal base64 data at input byte 40"},
      {"key of 31 bytes", data, "!", key31, "portal public key has wrong length 31",
       "portal public key has wrong length 31"},
      {"signature not Base64", "{", "!!!not base64!!!", key,
       "invalid signature encoding: illegal base64 data at input byte 0",
       "invalid signature encoding: illegal base64 data at input byte 0"},
      {"signature of 63 bytes", data, sig63, key, std::string(kAnswerTexts.badSignature),
       "update manifest signature invalid"},
      {"signed by another key", data, Portal().sign("{}"), key,
       std::string(kAnswerTexts.badSignature), "update manifest signature invalid"},
  };
  for (const Case& c : cases) {
    for (const SignatureTexts* texts : {&kAnswerTexts, &kManifestTexts}) {
      Result<std::string> got = verifySignedPayload(c.data, c.signature, c.key, *texts);
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_TRUE(got.error().HasKind(kSignatureError)) << c.what;
      EXPECT_EQ(got.error().message(),
                texts == &kAnswerTexts ? c.answerText : c.manifestText)
          << c.what;
    }
  }
}

TEST(VerifySignedPayloadTest, CanonicalFormFailureUsesTheCallersPrefix) {
  Portal portal;
  for (const SignatureTexts* texts : {&kAnswerTexts, &kManifestTexts}) {
    // The payload breaks off after the colon, while the key and the encoding of the signature are
    // good, so the canonical form is the first step that can fail.
    Result<std::string> got = verifySignedPayload("{\"a\":", portal.sign("x"), portal.publicKey(),
                                                  *texts);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().HasKind(kSignatureError));
    const std::string& msg = got.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind(texts->canonicalizeFail, 0), 0u) << msg;
    EXPECT_GT(msg.size(), texts->canonicalizeFail.size()) << msg;
  }
  EXPECT_EQ(kManifestTexts.canonicalizeFail, "could not canonicalize manifest: ");
  EXPECT_EQ(kAnswerTexts.canonicalizeFail, "could not canonicalize response: ");
}

TEST(VerifySignedPayloadTest, ReturnsTheSignedBytesFromTextAndFromParsedData) {
  Portal portal;
  const Answer a = joinAnswer(kServerTime);
  const std::string sig = portal.sign(a.canonical);
  for (const SignatureTexts* texts : {&kAnswerTexts, &kManifestTexts}) {
    Result<std::string> fromText = verifySignedPayload(a.raw, sig, portal.publicKey(), *texts);
    ASSERT_TRUE(fromText.has_value()) << fromText.error().message();
    EXPECT_EQ(*fromText, a.canonical);

    Result<json::Value> parsed = json::Parse(a.raw);
    ASSERT_TRUE(parsed.has_value());
    // Wrapping the value in an optional picks the overload for parsed payloads; it must return the
    // same bytes as the text form above.
    Result<std::string> fromValue = verifySignedPayload(std::optional(*parsed), sig, portal.publicKey(), *texts);
    ASSERT_TRUE(fromValue.has_value()) << fromValue.error().message();
    EXPECT_EQ(*fromValue, a.canonical);
  }
  Result<std::string> absent = verifySignedPayload(std::nullopt, sig, portal.publicKey());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "malformed signed envelope");
}

TEST(EnforceFreshnessTest, ServerTimeTexts) {
  const Time now = at("2031-04-05T06:07:08Z");
  struct Case {
    const char* serverTime;
    const Error* want;
  };
  // The limits lie at 06:02:08 and 06:12:08, 300 s either side of `now`, and one nanosecond beyond
  // them is refused. 11:37:08+05:30 is the same instant as `now`. A space in place of 'T' or an
  // offset without its colon cannot be parsed, which is a different error from the empty text.
  const Case cases[] = {
      {"2031-04-05T06:07:08Z", nullptr},
      {"2031-04-05T06:07:08.123456789Z", nullptr},
      {"2031-04-05T11:37:08+05:30", nullptr},
      {"2031-04-05T06:12:08.000000001Z", &ErrFuture},
      {"2031-04-05T06:02:07.999999999Z", &ErrStale},
      {"2031-04-05T06:02:08Z", nullptr},
      {"", &ErrNoServerTime},
      {"2031-04-05 06:07:08Z", &ErrServerTimeUnparsable},
      {"2031-04-05T06:07:08+0530", &ErrServerTimeUnparsable},
      {"yesterday", &ErrServerTimeUnparsable},
  };
  for (const Case& c : cases) {
    Result<void> got = enforceFreshness(c.serverTime, now);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.serverTime << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.serverTime;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.serverTime << ": " << got.error().message();
    }
  }
}

TEST(ParseTimeTest, DesignExamples) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"2031-04-05T06:07:08Z", true},
      {"2031-04-05T06:07:08.123456789Z", true},
      {"2031-04-05T11:37:08+05:30", true},
      {"2031-04-05 06:07:08Z", false},
      {"2031-04-05T06:07:08+0530", false},
  };
  // All accepted rows name this same second, so the +05:30 row passes only if its offset is
  // subtracted. The fraction in the second row is left to the check after the loop.
  const Time want = at("2031-04-05T06:07:08Z");
  for (const Case& c : cases) {
    Result<Time> got = parseTime(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got.has_value()) {
      EXPECT_EQ(got->sec, want.sec) << c.text;
    } else {
      EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
    }
  }
  EXPECT_EQ(parseTime("2031-04-05T06:07:08.123456789Z")->nsec, 123456789);
}

}  // namespace
}  // namespace corvane::envelope
