/*
 * Checks the version arithmetic, the manifest field readers and whole update checks. The first
 * three tests are pure tables. The rest go through a fixture that shares one development portal:
 * each test sets knobs on it or serves a body signed here, then runs Check and looks at the offer,
 * the error text or the request the portal recorded. Knobs and recorded requests outlive a single
 * check, so the portal is reset before each test, and the signing key must match the portal's for
 * locally signed manifests to pass.
 */
#include "updater/updater.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "envelope/envelope.hpp"
#include "json/json.hpp"
#include "testing/devportal.hpp"
#include "testing/raw_answer_server.hpp"
#include "testing/signing_key.hpp"

namespace corvane::updater {
namespace {

using namespace std::chrono_literals;

// A part counts only when the whole of it reads as a decimal, so "2.0-beta" gives {2, 0} because
// "0-beta" falls to 0, and "0x10" does not yield its leading 0 plus a rest. The two 64-bit limits
// are kept exactly, while one step past the upper limit gives 0 instead of wrapping or clamping.
TEST(VersionTest, TupleReadsEachDottedPartOrZero) {
  struct Case {
    std::string in;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"1..2", {1, 0, 2}},
      {"", {0}},
      {"7", {7}},
      {"v2.0", {0, 0}},
      {"2.0-beta", {2, 0}},
      {" 1 .\t2\u00a0", {1, 2}},
      {"+3.-4", {3, -4}},
      {"+-1.-+1.+.-", {0, 0, 0, 0}},
      {"1_000.0x10.1e3", {0, 0, 0}},
      {"9223372036854775807.-9223372036854775808", {INT64_MAX, INT64_MIN}},
      {"9223372036854775808.99999999999999999999", {0, 0}},
      {"007.", {7, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(versionTuple(c.in), c.want) << c.in;
}

// Unreadable parts make some orders surprising: "v2.0" becomes {0, 0} and so is older than
// "1.1.0", while "2.0-beta" becomes {2, 0} and is newer. "1.10.0" beats "1.9.9" because 10 and 9
// are compared as numbers, not as text.
TEST(VersionTest, CompareAndIsNewer) {
  struct Case {
    std::string a, b;
    int cmp;
  } cases[] = {
      {"1.2", "1.2.0", 0},      {"1.10.0", "1.9.9", 1}, {"1.1.1", "1.1.0", 1},
      {"1.1.0", "1.1.0", 0},    {"v2.0", "1.1.0", -1},  {"2.0-beta", "1.1.0", 1},
      {"1..2", "1.0.2", 0},     {"1.0.9", "1.1.0", -1}, {"1.1.0.1", "1.1.0", 1},
      {"-1", "0", -1},          {"", "0.0.0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also covers the case where the
    // shorter version stands on the other side.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.cmp) << c.b << " vs " << c.a;
    EXPECT_EQ(isNewer(c.a, c.b), c.cmp == 1) << c.a << " vs " << c.b;
  }
}

// Both readers run on every row, which shows that neither converts: the string "true" is text but
// not a true flag, and the number 1 is a true flag but has no text. "1.0" and "1e0" are false
// although their value is one, since the literal has to be written as an integer.
TEST(ManifestFieldTest, GetBoolAndGetStringTakeOnlyTheirTypes) {
  struct Case {
    std::string value;  // JSON text of "m"; empty: no member
    bool want_bool;
    std::string want_string;
  } cases[] = {
      {"true", true, ""},    {"false", false, ""},       {"1", true, ""},
      {"-2", true, ""},      {"0", false, ""},           {"-0", false, ""},
      {"1.0", false, ""},    {"1e0", false, ""},         {"99999999999999999999", false, ""},
      {"\"true\"", false, "true"},                       {"null", false, ""},
      {"[1]", false, ""},    {"{}", false, ""},          {"", false, ""},
  };
  for (const Case& c : cases) {
    // An empty value yields the object {} and so tests a missing member; any other value is pasted
    // in unquoted, which keeps the literal, such as "1.0" or "-0", as written.
    auto manifest = json::Parse(c.value.empty() ? "{}" : "{\"m\":" + c.value + "}");
    ASSERT_TRUE(manifest) << c.value;
    EXPECT_EQ(getBool(*manifest, "m"), c.want_bool) << c.value;
    EXPECT_EQ(getString(*manifest, "m"), c.want_string) << c.value;
  }
}

// One development portal for the suite, with a signing key whose seed the tests know, so that
// they can also sign manifests of their own and have the portal serve them as they are.
class UpdateTest : public ::testing::Test {
 protected:
  // When no directory can be made, the portal is never started and dir_ stays null; Fresh then
  // returns an error, so SetUp fails each test with a reason.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/corvane-updater-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = new std::string(dir);
    // The stream is a temporary, closed at the end of this statement, so the seed is on disk
    // before the portal is started with that file.
    std::ofstream(*dir_ + "/seed") << key_.Seed();
    suite_.Start({"--key-file", *dir_ + "/seed"});
  }
  static void TearDownTestSuite() {
    suite_.Stop();
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    auto fresh = suite_.Fresh();
    ASSERT_TRUE(fresh) << fresh.error().message();
    portal_ = *fresh;
    // A portal signing with another key would make every manifest signed here fail the signature
    // test, so a mismatch is reported at this point, under its real cause.
    ASSERT_EQ(portal_->publicKey(), publicKey()) << "the portal did not load the seed";
  }

  static std::string publicKey() { return key_.PublicKey(); }

  void knobs(const json::Value& object) {
    std::string text = json::Write(object);
    auto r = portal_->SetKnobs(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }
  void knobs(std::string_view text) {
    auto r = portal_->SetKnobs(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }

  // Serves `data_layout` (any JSON text) as "data", signed over the canonical form of
  // `signed_data` (the same text unless given).
  void serveSigned(const std::string& data_layout, std::optional<std::string> signed_data = {}) {
    auto canonical = envelope::canonicalJSON(signed_data.value_or(data_layout));
    ASSERT_TRUE(canonical) << canonical.error().message();
    // The data goes into the body exactly as laid out, while the signature covers its canonical
    // form. Spacing and escapes may therefore differ between the two, and a test can break the
    // match on purpose by passing a different signed_data.
    std::string body = "{\"data\": " + data_layout + ", \"signature\": \"" + key_.Sign(*canonical) + "\"}";
    knobs(json::Value::Object({{"raw_body", json::Value::String(body)}}));
  }

  // Each call builds a new object, so a test may change the key, the address or the time-out
  // without affecting later checks.
  Updater updater() {
    return Updater{.PortalURL = portal_->url(),
                   .PublicKeyB64 = portal_->publicKey(),
                   .CurrentVersion = "1.1.0",
                   .HTTPTimeout = 5s};
  }

  // The failure lines point into this helper, so callers looping over a table set a trace with the
  // row's name first.
  static void expectError(const Result<std::optional<Info>>& r, std::string_view prefix) {
    ASSERT_FALSE(r) << "expected an error starting with " << prefix;
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }

  static inline portal::SuitePortal suite_;
  static inline std::string* dir_ = nullptr;
  static inline const testing::SigningKey key_ = [] {
    std::array<std::uint8_t, 32> seed;
    // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so no value is cut by the cast to a byte.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return testing::SigningKey(seed);
  }();
  // Borrowed from suite_, which owns the portal; set anew by SetUp before each test.
  portal::DevPortal* portal_ = nullptr;
};

TEST_F(UpdateTest, OffersOnlyStrictlyNewerVersions) {
  struct Case {
    std::string version;
    bool offered;
  } cases[] = {
      {"1.2.0", true}, {"1.10", true},    {"2.0-beta", true}, {"1.1.0", false},
      {"1.1", false},  {"1.0.9", false},  {"v2.0", false},    {"", false},
  };
  for (const Case& c : cases) {
    knobs(json::Value::Object({{"update_version", json::Value::String(c.version)}}));
    auto r = updater().Check();
    ASSERT_TRUE(r) << c.version << ": " << r.error().message();
    ASSERT_EQ(r->has_value(), c.offered) << c.version;
    // Rows without an offer end here, because the optional is empty and must not be dereferenced
    // below.
    if (!c.offered) continue;
    const Info& info = **r;
    EXPECT_EQ(info.Version, c.version);
    EXPECT_EQ(info.URL, "https://example.invalid/kest-corvane-" + c.version);
    EXPECT_EQ(info.SHA256.size(), 64u);
    EXPECT_FALSE(info.Notes.empty());
    EXPECT_FALSE(info.Mandatory);
  }
}

TEST_F(UpdateTest, MandatoryIsTrueOnlyForTrueOrNonZeroInteger) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"true", true}, {"1", true},      {"-2", true},   {"false", false},
               {"0", false},   {"1.0", false},   {"\"true\"", false}, {"[true]", false}};
  for (const Case& c : cases) {
    // The value is joined in as raw JSON so that its type and spelling reach the portal. The
    // version stays at 9.0.0, newer than 1.1.0, because Mandatory can be seen only on an offered
    // release.
    knobs(R"({"update_version":"9.0.0","update_mandatory":)" + c.value + "}");
    auto r = updater().Check();
    ASSERT_TRUE(r && r->has_value()) << c.value;
    EXPECT_EQ((*r)->Mandatory, c.want) << c.value;
  }
}

TEST_F(UpdateTest, SignedManifestsOfOurOwn) {
  struct Case {
    std::string name, data;
    std::optional<std::string> version;  // nullopt: nothing offered
    bool mandatory;
  } cases[] = {
      {"no version", R"({"url":"u","mandatory":true})", std::nullopt, false},
      {"numeric version", R"({"version":2,"url":"u"})", std::nullopt, false},
      {"missing mandatory", R"({"version":"3.0","sha256":"ab","notes":"n","url":"u"})", "3.0",
       false},
      {"old server time", R"({"version":"3.1","server_time":"2001-01-01T00:00:00Z"})", "3.1",
       false},
      {"any layout", "{\n  \"mandatory\" : 1 ,\n \"version\":\"3.2\", \"url\": \"a\\/b\"\n}",
       "3.2", true},
      {"signed null", "null", std::nullopt, false},
  };
  for (const Case& c : cases) {
    serveSigned(c.data);
    auto r = updater().Check();
    // Having nothing to offer is a success with an empty optional, even for a signed null or a
    // version that is a number, so the result is tested before the offer.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->has_value(), c.version.has_value()) << c.name;
    if (!c.version) continue;
    EXPECT_EQ((*r)->Version, *c.version) << c.name;
    EXPECT_EQ((*r)->Mandatory, c.mandatory) << c.name;
  }
  serveSigned(R"({"version":"3.0","url":"a/b"})");
  auto r = updater().Check();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->URL, "a/b");
}

TEST_F(UpdateTest, ManifestThatFailsTheSignatureTest) {
  struct Case {
    std::string name;
    std::string data, signed_data;  // served / signed; empty: use the portal's own answer
    std::string knobs;
    std::string want;
  } cases[] = {
      {"changed sha256", R"({"version":"3.0","sha256":"bb"})", R"({"version":"3.0","sha256":"aa"})",
       "", "update manifest signature invalid"},
      {"other key", "", "", R"({"update_version":"9.0","sign_with_other_key":true})",
       "update manifest signature invalid"},
      {"status 500 without data", "", "", R"({"status":500,"raw_body":"{\"error\":\"down\"}"})",
       "malformed signed envelope"},
      {"null body", "", "", R"({"raw_body":"null"})", "malformed signed envelope"},
      {"no data", "", "", R"({"raw_body":"{\"signature\":\"AAAA\"}"})",
       "malformed signed envelope"},
      // A "data" that holds null is present, and null is not what the portal signed.
      {"null data", "", "", R"({"raw_body":"{\"data\":null,\"signature\":\"AAAA\"}"})",
       "update manifest signature invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetKnobs changes only the knobs it names. Without this reset, the raw_body left by the first
    // row would still be set when the second row asks for an answer signed with another key.
    ASSERT_TRUE(portal_->Reset());
    if (!c.data.empty()) serveSigned(c.data, c.signed_data);
    if (!c.knobs.empty()) knobs(c.knobs);
    auto r = updater().Check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().HasKind(envelope::kSignatureError));
  }
}

TEST_F(UpdateTest, StatusIsNotExamined) {
  knobs(R"({"update_version":"9.0","status":500})");
  auto r = updater().Check();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Version, "9.0");
}

// The recorded request shows the order inside Check: the exchange comes first, and the missing key
// is noticed only when the answer is to be verified.
TEST_F(UpdateTest, EmptyKeyFailsAfterTheRequestWasSent) {
  knobs(R"({"update_version":"9.0"})");
  Updater u = updater();
  u.PublicKeyB64 = "";
  auto r = u.Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no portal public key configured; refusing to trust update manifest");
  EXPECT_TRUE(r.error().HasKind(envelope::kSignatureError));
  auto seen = portal_->Requests();
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].getString("path"), "/api/v1/update");
}

TEST_F(UpdateTest, BadAnswersAndTransportFailures) {
  // Promises 100 bytes but sends the 8 of {"data": so the body ends early after a good header;
  // that counts as a bad response, not as an unreachable portal.
  const portal::RawAnswerServer brokenOff("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":");
  // Trailers without end after a whole body: the check, which nobody watches, ends at the
  // bound on header fields instead of growing the agent for as long as they come.
  const portal::RawAnswerServer endlessTrailers(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n", "a:\r\n");
  struct Case {
    std::string name, knobs, url;  // url empty: the portal's
    std::string prefix;
  } cases[] = {
      {"not json", R"({"raw_body":"<html>down</html>","status":502})", "",
       "updater: bad portal response: "},
      {"empty body", R"({"raw_body":""})", "", "updater: bad portal response: "},
      {"array", R"({"raw_body":"[1,2]"})", "", "updater: bad portal response: "},
      {"signature not a string", R"({"raw_body":"{\"data\":{},\"signature\":5}"})", "",
       "updater: bad portal response: "},
      // The manifest is read through the same 1 MiB cut as a join answer.
      {"oversize", R"({"update_version":"9.0","oversize":true})", "",
       "updater: bad portal response: "},
      {"body breaks off", "{}", brokenOff.url(), "updater: bad portal response: "},
      {"endless trailers", "{}", endlessTrailers.url(), "updater: bad portal response: "},
      {"closed port", "{}", "http://127.0.0.1:1", "updater: portal unreachable: "},
      {"no scheme", "{}", "127.0.0.1:1", "updater: portal unreachable: "},
      {"bad address", "{}", "http://[::1", "updater: building request: "},
  };
  for (const Case& c : cases) {
    knobs(c.knobs);
    Updater u = updater();
    // Rows with an address of their own never reach the development portal, which is why their
    // knobs are just {}.
    if (!c.url.empty()) u.PortalURL = c.url;
    SCOPED_TRACE(c.name);
    expectError(u.Check(), c.prefix);
  }
}

// The array is correctly signed, so the check gets past the signature test and fails on the shape
// of the data alone.
TEST_F(UpdateTest, SignedDataThatIsNotAnObjectIsMalformed) {
  serveSigned(R"(["version","9.0"])");
  expectError(updater().Check(), "updater: malformed manifest data: ");
}

// Only the first JSON value of the body is read, and member names match in any letter case.
TEST_F(UpdateTest, FirstJSONValueOfTheBodyIsTheEnvelope) {
  // Written by hand in canonical form, because the signature is made over this text directly and
  // not through serveSigned.
  std::string canonical = R"({"version":"4.0"})";
  std::string body = R"({"Data":{"version":"4.0"},"SIGNATURE":")" + key_.Sign(canonical) + "\"} trailing garbage";
  knobs(json::Value::Object({{"raw_body", json::Value::String(body)}}));
  auto r = updater().Check();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Version, "4.0");
}

TEST_F(UpdateTest, RequestShape) {
  knobs(R"({"update_version":"9.0"})");
  Updater u = updater();
  // Two slashes are added to show that all trailing ones are removed; a leftover slash would
  // appear in the recorded path.
  u.PortalURL += "//";
  u.CurrentVersion = "1.1.0";
  ASSERT_TRUE(u.Check());
  auto seen = portal_->Requests();
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->size(), 1u);
  const json::Value& r = (*seen)[0];
  EXPECT_EQ(r.getString("method"), "POST");
  EXPECT_EQ(r.getString("path"), "/api/v1/update");
  // Compared as text, so member order and the absence of spaces are part of what is checked.
  EXPECT_EQ(r.getString("body"), R"({"channel":"stable","current_version":"1.1.0"})");
  const json::Value* headers = r.find("headers");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->getString("content-type"), "application/json");
  EXPECT_EQ(headers->getString("user-agent"), "KEST-Corvane/1.1.0");
}

TEST_F(UpdateTest, SlowPortalTimesOut) {
  knobs(R"({"update_version":"9.0","delay_ms":30000})");
  Updater u = updater();
  u.HTTPTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  expectError(u.Check(), "updater: portal unreachable: ");
  // The bound sits far above the 300 ms time-out, leaving room for a slow machine, yet well below
  // the portal's 30 s delay, so passing it means the time-out ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the portal's answer came first";
}

}  // namespace
}  // namespace corvane::updater
