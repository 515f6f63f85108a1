// Drives the real kest-devportal executable over loopback, as the agent's own tests do.
#include "devportal/portal.hpp"

#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "testing/devportal.hpp"
#include "testing/support.hpp"

namespace corvane::devportal {
namespace {

using corvane::portal::DevPortal;
using corvane::testing::TempDir;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The wording is spelled out here instead of being read from the portal's own constant, so a
// change to the text on the portal side fails the refusal test.
constexpr std::string_view kRefusal = "That code is not valid. Ask your engineer for a fresh one.";

// Values are copied out of the response parser, so an answer outlives its connection. Reading a
// missing header with `headers["name"]` yields an empty string and inserts it, so a test for
// absence has to use `count`. When a header repeats, the last value stays.
struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// The entries in `headers` are applied after the defaults that Fetch sets, so a caller can replace
// Host or Content-Type by naming it here.
struct Call {
  http::verb method = http::verb::post;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request on a fresh connection; `tls` holds the context that trusts the portal's
// certificate when the portal serves HTTPS.
HttpAnswer Fetch(unsigned short port, const Call& call, asio::ssl::context* tls = nullptr) {
  // The context is never run: connect, handshake, write and read below are all the blocking,
  // throwing overloads, so a failed exchange surfaces as an exception and not as an HttpAnswer.
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Blocking reads cannot hang the test: a silent portal fails the call after ten seconds.
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> req(call.method, call.target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  // `set` replaces a field of the same name, so of two entries with one name the later wins. It
  // cannot be used to send a repeated header.
  for (const auto& [name, value] : call.headers) req.set(name, value);
  req.body() = call.body;
  // Content-Length is computed from the body as it stands now, so this has to come after the body
  // is assigned. Moving it up would announce the wrong length.
  req.prepare_payload();
  req.keep_alive(false);

  // Generic over the stream type, so the plain socket and the TLS stream go through the same write
  // and read.
  auto exchange = [&](auto& stream) {
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The oversize answer runs to more than 2 MiB, and 16 MiB leaves it ample room. With a smaller
    // limit than the answer needs, the read would throw instead of handing the body to the test.
    parser.body_limit(16 * 1024 * 1024);
    http::read(stream, buffer, parser);
    HttpAnswer answer;
    answer.status = parser.get().result_int();
    for (const auto& f : parser.get()) answer.headers[ToLowerASCII(f.name_string())] = std::string(f.value());
    answer.body = parser.get().body();
    return answer;
  };
  // The TLS stream only borrows the socket, which is why the socket is declared first and stays
  // alive in this function until the exchange is over.
  if (tls == nullptr) return exchange(socket);
  asio::ssl::stream<tcp::socket&> stream(socket, *tls);
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.handshake(asio::ssl::stream_base::client);
  return exchange(stream);
}

// A signed envelope as a client sees it: the parsed data and whether its signature holds
// against `public_key_b64` over the canonical form of that data.
struct Envelope {
  // This is the data as parsed from the wire, so it is filled in even when the signature does not
  // match. Tests can then look at answers that were signed with the wrong key.
  json::Value data;
  bool verifies = false;
};

// There are two levels of failure. No value means the body is not an envelope at all, or that the
// key or signature is not decodable. A value with `verifies` false means the envelope is well
// formed but its signature does not hold, which includes a signature of the wrong length.
std::optional<Envelope> Open(const std::string& body, const std::string& public_key_b64) {
  auto envelope = json::Parse(body);
  if (!envelope || !envelope->isObject()) return std::nullopt;
  const json::Value* data = envelope->find("data");
  if (data == nullptr) return std::nullopt;
  auto key = Base64Decode(public_key_b64);
  auto sig = Base64Decode(envelope->getString("signature"));
  // libsodium reads a fixed 32 bytes through the key pointer, so the length has to be checked
  // before the pointer is handed over.
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  // The data is serialised again from its parsed form, because the signature covers the canonical
  // text and not the bytes that arrived.
  std::string canonical = json::WriteCanonical(*data);
  Envelope out;
  out.data = *data;
  // The length test comes first and short-circuits: the verify call reads 64 signature bytes
  // whatever the vector really holds.
  out.verifies = sig->size() == crypto_sign_BYTES &&
                 crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(canonical.data()),
                                             canonical.size(), key->data()) == 0;
  return out;
}

// Takes the signed text literally, with no canonicalising step. The token test can therefore spell
// out the expected canonical form by hand and check it independently of `json::WriteCanonical`.
bool VerifyDetached(const std::string& message, const std::string& sig_b64, const std::string& key_b64) {
  auto key = Base64Decode(key_b64);
  auto sig = Base64Decode(sig_b64);
  return key && sig && key->size() == crypto_sign_PUBLICKEYBYTES && sig->size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key->data()) == 0;
}

// Seconds from now to the RFC 3339 text `t` (negative when `t` is in the past).
double SecondsFromNow(const std::string& t) {
  auto parsed = ParseRFC3339(t);
  if (!parsed) {
    ADD_FAILURE() << "bad server_time " << t;
    // A billion seconds lies far outside the ten-second tolerance the callers use, so their own
    // comparison fails as well and the bad text cannot pass as a time near now.
    return 1e9;
  }
  return static_cast<double>(DiffNanos(*parsed, Now())) / 1e9;
}

const std::string kJoinBody = R"({"action":"join","code":"123456789","machine_id":"m-1"})";
// The code is pasted in without JSON escaping, so it must not contain quotes, backslashes or
// control characters.
std::string JoinBody(const std::string& code) {
  return R"({"action":"join","code":")" + code + R"(","machine_id":"m-1"})";
}

// One portal for the whole suite, reset before each test, so the suite stays fast.
class DevPortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // `sodium_init` returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, hence the comparison with zero instead of equality.
    ASSERT_GE(sodium_init(), 0);
    // The flags give the suite one fully described code, one randomly issued code and a known
    // update version. The expectations about C-7, Acme and 1.2.0 further down depend on them.
    auto started = DevPortal::Start(
        {"--code", "123456789,C-7,Acme,control", "--issue-code", "--update-version", "1.2.0"});
    // A failed start leaves `portal_` null, and SetUp then fails every test of the suite with a
    // readable message before its body can use the pointer.
    EXPECT_TRUE(started) << started.error().message();
    if (started) portal_ = std::move(*started);
  }
  static void TearDownTestSuite() { portal_.reset(); }
  // Reset restores the knobs and empties the request log, but it leaves the accepted codes alone.
  // A code that one test registers is therefore still accepted in the tests that run after it, so
  // tests should not assume that a code used elsewhere is unknown.
  void SetUp() override {
    ASSERT_TRUE(portal_ != nullptr && !portal_->url().empty()) << "the portal did not start";
    ASSERT_EQ(Post("/_dev/reset", "{}").status, 200u);
  }

  static HttpAnswer Post(const std::string& target, const std::string& body) {
    return Fetch(portal_->port(), Call{http::verb::post, target, body, {}});
  }
  static HttpAnswer Get(const std::string& target) {
    return Fetch(portal_->port(), Call{http::verb::get, target, "", {}});
  }
  // A failed ASSERT returns from this helper alone; the failure is recorded while the calling test
  // carries on with the knobs unchanged.
  static void SetKnobs(const std::string& knobs) {
    auto answer = Post("/_dev/knobs", knobs);
    ASSERT_EQ(answer.status, 200u) << knobs << ": " << answer.body;
  }

  // Static because the suite-level hooks are static and gtest builds a new fixture object for each
  // test, so an ordinary member could not carry the running portal from one test to the next.
  static inline std::unique_ptr<DevPortal> portal_;
};

TEST_F(DevPortalTest, StartupLinesNameTheKeyTheAddressAndTheCodes) {
  auto key = Base64Decode(portal_->publicKey());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(portal_->url().starts_with("http://127.0.0.1:")) << portal_->url();
  // Codes are printed in the order in which main collects them: those from `--code` first, then
  // the one from `--issue-code`. That is why the issued code is at index 1.
  ASSERT_EQ(portal_->codeLines().size(), 2u);
  EXPECT_EQ(portal_->codeLines()[0], "123456789 case: C-7");
  const std::string& issued = portal_->codeLines()[1];
  // Nine digits plus the thirteen characters of " case: C-1001" make 22. C-1001 is the case a
  // CodeEntry has when none is given.
  ASSERT_EQ(issued.size(), 9 + std::string(" case: C-1001").size()) << issued;
  // The first character that is not a digit must sit at index 9, so indexes 0 to 8 are all digits,
  // leading zeros included.
  EXPECT_EQ(issued.find_first_not_of("0123456789"), 9u) << issued;
  EXPECT_TRUE(issued.ends_with(" case: C-1001")) << issued;

  auto answer = Get("/api/v1/pubkey");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers["content-type"], "application/json");
  EXPECT_EQ(json::Parse(answer.body)->getString("public_key"), portal_->publicKey());

  // The issued code is accepted like a registered one.
  auto joined = Open(Post("/api/v1/session", JoinBody(issued.substr(0, 9))).body, portal_->publicKey());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->data.getString("state"), "joined");
  EXPECT_EQ(joined->data.getString("case"), "C-1001");
}

TEST_F(DevPortalTest, JoinedAnswerIsSignedOverTheCanonicalFormOfData) {
  auto answer = Post("/api/v1/session", kJoinBody);
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers["content-type"], "application/json");
  auto env = Open(answer.body, portal_->publicKey());
  ASSERT_TRUE(env.has_value()) << answer.body;
  EXPECT_TRUE(env->verifies);
  const json::Value& d = env->data;
  EXPECT_EQ(d.getString("state"), "joined");
  EXPECT_EQ(d.getString("case"), "C-7");
  EXPECT_EQ(d.getString("company"), "Acme");
  EXPECT_EQ(d.getString("capability"), "control");
  // Ten seconds of tolerance absorbs a slow machine, yet is far smaller than the 301-second shifts
  // tested below.
  EXPECT_NEAR(SecondsFromNow(d.getString("server_time")), 0, 10);
  // The wire form is not the signed form, so a client that skips canonicalising fails.
  EXPECT_EQ(answer.body.find(json::WriteCanonical(d)), std::string::npos);

  // A code is not used up by joining: the same request succeeds again but gets a session id of its
  // own.
  auto again = Open(Post("/api/v1/session", kJoinBody).body, portal_->publicKey());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(d.getString("session_id").empty());
  EXPECT_NE(again->data.getString("session_id"), d.getString("session_id"));
}

TEST_F(DevPortalTest, UnknownCodeGetsASignedRefusal) {
  auto answer = Post("/api/v1/session", JoinBody("not-a-code"));
  // A refusal is a regular 200 answer. A client has to tell it from a join by the signed `state`,
  // not by the HTTP status.
  ASSERT_EQ(answer.status, 200u);
  auto env = Open(answer.body, portal_->publicKey());
  ASSERT_TRUE(env.has_value()) << answer.body;
  EXPECT_TRUE(env->verifies);
  EXPECT_EQ(env->data.getString("state"), "refused");
  EXPECT_EQ(env->data.getString("message"), kRefusal);
  EXPECT_EQ(env->data.find("session_id"), nullptr);
  EXPECT_NEAR(SecondsFromNow(env->data.getString("server_time")), 0, 10);
}

TEST_F(DevPortalTest, KnobsShapeTheSessionAnswer) {
  // How an answer should look to Open: verifying against the published key, well formed but
  // failing that check, or not to be treated as an envelope. In the last case the row's check
  // receives a default-constructed JSON value and should rely on the raw answer.
  enum class Signed { kByPortal, kByOtherKey, kNoEnvelope };
  struct Case {
    std::string name;
    std::string knobs;
    std::string code;
    Signed signed_by;
    // Receives the raw answer next to the opened data, because some knobs act on the HTTP layer
    // and others on the signed content.
    std::function<void(const HttpAnswer&, const json::Value& data)> check;
  };
  const Case cases[] = {
      {"status 503 keeps the signed body", R"({"status":503})", "123456789", Signed::kByPortal,
       [](const HttpAnswer& a, const json::Value& d) {
         // The status knob changes the status line alone: the body is still the signed join
         // answer.
         EXPECT_EQ(a.status, 503u);
         EXPECT_EQ(d.getString("state"), "joined");
       }},
      {"status 204 sends no body", R"({"status":204})", "123456789", Signed::kNoEnvelope,
       [](const HttpAnswer& a, const json::Value&) {
         EXPECT_EQ(a.status, 204u);
         EXPECT_EQ(a.body, "");
         // `count` is needed here, since indexing the map would create the entry and could not
         // tell a missing length from an empty one.
         EXPECT_EQ(a.headers.count("content-length"), 0u);
       }},
      {"state word", R"({"state":"JOINED"})", "123456789", Signed::kByPortal,
       [](const HttpAnswer&, const json::Value& d) { EXPECT_EQ(d.getString("state"), "JOINED"); }},
      {"capability", R"({"capability":" Control "})", "123456789", Signed::kByPortal,
       [](const HttpAnswer&, const json::Value& d) { EXPECT_EQ(d.getString("capability"), " Control "); }},
      {"refuse message", R"({"refuse_message":"   "})", "nope", Signed::kByPortal,
       [](const HttpAnswer&, const json::Value& d) {
         EXPECT_EQ(d.getString("state"), "refused");
         // Three spaces come through untouched. The portal neither trims the override nor falls
         // back to its standard message, so a client's handling of blank text can be exercised.
         EXPECT_EQ(d.getString("message"), "   ");
       }},
      {"stale server time", R"({"server_time_offset_s":-301})", "123456789", Signed::kByPortal,
       [](const HttpAnswer&, const json::Value& d) {
         EXPECT_NEAR(SecondsFromNow(d.getString("server_time")), -301, 10);
       }},
      {"future server time", R"({"server_time_offset_s":301})", "123456789", Signed::kByPortal,
       [](const HttpAnswer&, const json::Value& d) {
         EXPECT_NEAR(SecondsFromNow(d.getString("server_time")), 301, 10);
       }},
      {"no server time", R"({"omit_server_time":true})", "123456789", Signed::kByPortal,
       [](const HttpAnswer&, const json::Value& d) { EXPECT_EQ(d.find("server_time"), nullptr); }},
      {"other key", R"({"sign_with_other_key":true})", "123456789", Signed::kByOtherKey,
       [](const HttpAnswer& a, const json::Value& d) {
         EXPECT_EQ(d.getString("state"), "joined");
         auto sig = Base64Decode(json::Parse(a.body)->getString("signature"));
         ASSERT_TRUE(sig.has_value());
         // The signature still has the full 64 bytes, so the failed verification comes from the
         // key and not from a malformed signature.
         EXPECT_EQ(sig->size(), 64u);
       }},
      {"raw body", R"({"raw_body":"not json {","status":502})", "123456789", Signed::kNoEnvelope,
       [](const HttpAnswer& a, const json::Value&) {
         EXPECT_EQ(a.status, 502u);
         EXPECT_EQ(a.body, "not json {");
       }},
      {"oversize pads before data", R"({"oversize":true})", "123456789", Signed::kByPortal,
       [](const HttpAnswer& a, const json::Value&) {
         // 2 * 1024 * 1024 is 2,097,152, and the padding alone is one byte longer than that.
         EXPECT_GT(a.body.size(), 2u * 1024 * 1024);
         EXPECT_LT(a.body.find("\"padding\""), a.body.find("\"data\""));
         // Cut at 1 MiB, the text ends inside the padding string, so what is left is not valid
         // JSON and a client with such a limit never gets to the data.
         EXPECT_FALSE(json::Parse(a.body.substr(0, 1024 * 1024)).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets once per test and not once per row. Without this call a knob such as
    // status 503 would carry over into the rows that do not mention it.
    ASSERT_EQ(Post("/_dev/reset", "{}").status, 200u);
    SetKnobs(c.knobs);
    auto answer = Post("/api/v1/session", JoinBody(c.code));
    auto env = Open(answer.body, portal_->publicKey());
    if (c.signed_by == Signed::kNoEnvelope) {
      c.check(answer, json::Value());
      continue;
    }
    // The excerpt keeps a failure message short, since the oversize row's body is more than 2 MiB.
    ASSERT_TRUE(env.has_value()) << answer.body.substr(0, 200);
    // The equality works in both directions: rows signed by the portal must verify, and the row
    // signed with the other key must not.
    EXPECT_EQ(env->verifies, c.signed_by == Signed::kByPortal);
    c.check(answer, env->data);
  }
}

TEST_F(DevPortalTest, UpdateManifestIsSignedAndFollowsItsKnobs) {
  // The portal requires a JSON object here but does not look at its members, which is why the
  // later calls get by with `{}`.
  auto env = Open(Post("/api/v1/update", R"({"channel":"stable","current_version":"1.1.0"})").body,
                  portal_->publicKey());
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->verifies);
  EXPECT_EQ(env->data.getString("version"), "1.2.0");
  EXPECT_EQ(env->data.getString("url"), "https://example.invalid/kest-corvane-1.2.0");
  std::string sha = env->data.getString("sha256");
  // A SHA-256 digest is 32 bytes, so 64 lower-case hex digits.
  EXPECT_EQ(sha.size(), 64u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
  ASSERT_NE(env->data.find("mandatory"), nullptr);
  EXPECT_EQ(*env->data.find("mandatory"), json::Value::Bool(false));

  // Both values are edge cases for a client: an empty version, and a `mandatory` that is a number
  // instead of a boolean. The portal passes both on as given.
  SetKnobs(R"({"update_version":"","update_mandatory":1})");
  env = Open(Post("/api/v1/update", "{}").body, portal_->publicKey());
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->verifies);
  EXPECT_EQ(env->data.getString("version"), "");
  ASSERT_NE(env->data.find("mandatory"), nullptr);
  EXPECT_EQ(env->data.find("mandatory")->text(), "1");

  // Reset restores the version given on the command line.
  ASSERT_EQ(Post("/_dev/reset", "{}").status, 200u);
  env = Open(Post("/api/v1/update", "{}").body, portal_->publicKey());
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->data.getString("version"), "1.2.0");
}

TEST_F(DevPortalTest, RedirectPointsAtATargetThatServesTheEndpoint) {
  SetKnobs(R"({"redirect_status":307,"redirect_to":"/moved"})");
  auto first = Post("/api/v1/session", kJoinBody);
  EXPECT_EQ(first.status, 307u);
  EXPECT_EQ(first.headers["location"], "/moved");

  // The same POST is repeated by hand, as a client following a 307 would do it. Fetch does not
  // follow redirects on its own.
  auto followed = Post("/moved", kJoinBody);
  ASSERT_EQ(followed.status, 200u);
  auto env = Open(followed.body, portal_->publicKey());
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->verifies);
  EXPECT_EQ(env->data.getString("state"), "joined");

  // A client that turns the redirect into a GET reaches an endpoint that only takes POST.
  EXPECT_EQ(Get("/moved").status, 405u);

  // A redirect to the endpoint itself is served there rather than looping.
  SetKnobs(R"({"redirect_status":308,"redirect_to":"/api/v1/update?moved=1"})");
  // The comparison covers the query too: `/api/v1/update` differs from the configured location and
  // is redirected, while `/api/v1/update?moved=1` equals it and is served.
  EXPECT_EQ(Post("/api/v1/update", "{}").status, 308u);
  EXPECT_EQ(Post("/api/v1/update?moved=1", "{}").status, 200u);
}

TEST_F(DevPortalTest, DelayedAnswerDoesNotHoldUpOtherRequests) {
  // Six seconds is a compromise: long enough to tell waiting from not waiting, and below the
  // ten-second socket timeout in Fetch, which would otherwise abort the slow request.
  SetKnobs(R"({"delay_ms":6000})");
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration delayed{};
  unsigned delayed_status = 0;
  std::thread slow([&] {
    delayed_status = Post("/api/v1/session", kJoinBody).status;
    delayed = std::chrono::steady_clock::now() - start;
  });
  // Gives the slow request time to arrive first. If the key request got in ahead of it, the quick
  // answer would prove nothing.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/api/v1/pubkey").status, 200u);
  // About 5.9 seconds of the delay remain when the key request starts, so a portal that served
  // requests one after another would miss the 4-second limit. The key endpoint is not subject to
  // the delay knob itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "served after the slow answer, not beside it";
  // The thread writes `delayed_status` and `delayed` without a lock, so they may be read only
  // after the join.
  slow.join();
  EXPECT_EQ(delayed_status, 200u);
  EXPECT_GE(delayed, 6000ms);
}

TEST_F(DevPortalTest, RequestLogKeepsTheLastFiftyApiRequestsWithHeadersAndBody) {
  Fetch(portal_->port(), Call{http::verb::post, "/api/v1/session", kJoinBody,
                            {{"User-Agent", "KEST-Corvane/1.1.0"}, {"X-Extra", "a b"}}});
  auto log = json::Parse(Get("/_dev/requests").body);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->items().size(), 1u) << "admin calls are not recorded";
  const json::Value& r = log->items()[0];
  EXPECT_EQ(r.getString("method"), "POST");
  EXPECT_EQ(r.getString("path"), "/api/v1/session");
  EXPECT_EQ(r.getString("body"), kJoinBody);
  ASSERT_NE(r.find("headers"), nullptr);
  // Names are stored in lower case, so the lookup uses `user-agent` although the request was built
  // with `User-Agent`.
  EXPECT_EQ(r.find("headers")->getString("user-agent"), "KEST-Corvane/1.1.0");
  EXPECT_EQ(r.find("headers")->getString("content-type"), "application/json");
  EXPECT_EQ(r.find("headers")->getString("x-extra"), "a b");

  // Together with the session call above this makes 56 requests, of which 50 are kept. The six
  // that drop out are the session call and n=0 to n=4, so the oldest entry left is n=5.
  for (int i = 0; i < 55; ++i) Get("/api/v1/pubkey?n=" + std::to_string(i));
  log = json::Parse(Get("/_dev/requests").body);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->items().size(), 50u);
  EXPECT_EQ(log->items().front().getString("path"), "/api/v1/pubkey?n=5");
  EXPECT_EQ(log->items().back().getString("path"), "/api/v1/pubkey?n=54");

  ASSERT_EQ(Post("/_dev/reset", "{}").status, 200u);
  EXPECT_EQ(json::Parse(Get("/_dev/requests").body)->items().size(), 0u);
}

TEST_F(DevPortalTest, TokenIsSignedOverTheSixFieldsSortedWithoutHtmlEscaping) {
  // The raw string sends the accented letter as a JSON escape and the newline in the nonce as a
  // backslash and an n, so the portal has to decode both before it signs.
  auto answer = Post("/_dev/token",
                     R"({"subject":"a<b & \u00e9","role":"md","issued_at":"2031-01-01T00:00:00Z",)"
                     R"("expires_at":"2031-01-02T00:00:00Z","scope":"lan","nonce":"n\n1"})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto token = json::Parse(answer.body);
  ASSERT_TRUE(token.has_value());
  const json::Value* data = token->find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->getString("subject"), "a<b & \xC3\xA9");
  EXPECT_EQ(data->getString("nonce"), "n\n1");
  EXPECT_EQ(data->members().size(), 6u);
  const std::string canonical =
      "{\"expires_at\":\"2031-01-02T00:00:00Z\",\"issued_at\":\"2031-01-01T00:00:00Z\","
      "\"nonce\":\"n\\n1\",\"role\":\"md\",\"scope\":\"lan\",\"subject\":\"a<b & \xC3\xA9\"}";
  EXPECT_TRUE(VerifyDetached(canonical, token->getString("signature"), portal_->publicKey()));
}

TEST_F(DevPortalTest, BadRequestsGetJsonErrorsAndTheServerGoesOn) {
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    unsigned status;
  };
  // The rows cover unparsable JSON, JSON that is not an object, wrong member types, a missing
  // code, wrong methods, an unknown path and a body one byte over 1 MiB. In the row with `state`
  // and `nope` the first member is valid, which sets up the check after the loop.
  const Case cases[] = {
      {http::verb::post, "/api/v1/session", "{bad", 400},
      {http::verb::post, "/api/v1/session", "[1]", 400},
      {http::verb::post, "/api/v1/update", "", 400},
      {http::verb::post, "/_dev/knobs", R"({"status":"x"})", 400},
      {http::verb::post, "/_dev/knobs", R"({"delay_ms":1.5})", 400},
      {http::verb::post, "/_dev/knobs", R"({"state":"weird","nope":1})", 400},
      {http::verb::post, "/_dev/token", R"({"role":7})", 400},
      {http::verb::post, "/_dev/codes", R"({"case":"C-9"})", 400},
      {http::verb::get, "/api/v1/session", "", 405},
      {http::verb::post, "/api/v1/pubkey", "{}", 405},
      {http::verb::get, "/nowhere", "", 404},
      {http::verb::post, "/api/v1/session", std::string(1024 * 1024 + 1, ' '), 413},
  };
  for (const auto& c : cases) {
    // Cutting the body at 40 characters keeps the 1 MiB row from flooding the trace.
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 40));
    auto answer = Fetch(portal_->port(), Call{c.method, c.target, c.body, {}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    auto body = json::Parse(answer.body);
    ASSERT_TRUE(body.has_value()) << answer.body;
    EXPECT_FALSE(body->getString("error").empty()) << answer.body;
  }
  // A rejected knob change leaves every knob as it was, even those it named correctly.
  auto knobs = json::Parse(Get("/_dev/knobs").body);
  ASSERT_TRUE(knobs.has_value());
  // Null is how an unset string knob is reported, so "weird" was not kept.
  EXPECT_TRUE(knobs->find("state")->isNull());
  EXPECT_EQ(Get("/api/v1/pubkey").status, 200u);
}

TEST_F(DevPortalTest, CodesRegisteredAtRunTimeAreAccepted) {
  // The entry outlives the reset between tests, so this code stays valid for as long as the shared
  // portal runs.
  auto answer = Post("/_dev/codes", R"({"code":"555000111","case":"C-2","company":"Beta","capability":"control"})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto env = Open(Post("/api/v1/session", JoinBody("555000111")).body, portal_->publicKey());
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->verifies);
  EXPECT_EQ(env->data.getString("state"), "joined");
  EXPECT_EQ(env->data.getString("case"), "C-2");
  EXPECT_EQ(env->data.getString("company"), "Beta");
}

TEST(DevPortalProcessTest, KeyFileIsCreatedPrivateAndKeepsTheKeyAcrossRuns) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string key_file = dir.Join("portal.key");

  auto first = DevPortal::Start({"--key-file", key_file});
  ASSERT_TRUE(first) << first.error().message();
  // Stop hands back the exit status. Zero means that the portal's signal handler ran and main
  // returned normally; SIGINT has to give the same result below.
  EXPECT_EQ((*first)->Stop(SIGTERM), 0) << "SIGTERM must end the portal cleanly";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask strips the file type bits. What is left must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(key_file);
  // Extraction stops at whitespace, so a trailing newline in the file does not end up in the
  // Base64 text.
  std::string seed;
  in >> seed;
  auto decoded = Base64Decode(seed);
  ASSERT_TRUE(decoded.has_value());
  // The file holds the 32-byte Ed25519 seed, from which the key pair can be derived again.
  EXPECT_EQ(decoded->size(), 32u);

  auto second = DevPortal::Start({"--key-file", key_file});
  ASSERT_TRUE(second) << second.error().message();
  // Equal public keys from two separate processes show that the second run loaded the seed instead
  // of writing a new one.
  EXPECT_EQ((*second)->publicKey(), (*first)->publicKey());
  EXPECT_EQ((*second)->Stop(SIGINT), 0);
}

TEST(DevPortalProcessTest, RefusesToListenOffLoopback) {
  // The rows are the IPv4 wildcard, a private address, the IPv6 wildcard, a host name, and a
  // loopback address whose port exceeds 65535.
  for (const char* listen : {"0.0.0.0:0", "10.1.2.3:0", "[::]:0", "example.com:0", "127.0.0.1:70000"}) {
    SCOPED_TRACE(listen);
    ::testing::internal::CaptureStderr();
    auto started = DevPortal::Start({"--listen", listen});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started.has_value());
    // Exit code 2 is what main returns for a rejected command line, while a failure to open the
    // server returns 1. The check therefore shows that the address was turned down while it was
    // being parsed, not when it was bound.
    EXPECT_TRUE(started.error().message().ends_with("(exit code 2)")) << started.error().message();
  }
}

TEST(DevPortalProcessTest, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string cert = dir.Join("cert.pem");
  const std::string key = dir.Join("key.pem");
  // The address goes into subjectAltName as an IP entry because that is what the client's host
  // check compares with. `-nodes` leaves the private key unencrypted, so the portal can load it
  // without a passphrase.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                          " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  auto started = DevPortal::Start({"--tls-cert", cert, "--tls-key", key, "--code", "123456789"});
  ASSERT_TRUE(started) << started.error().message();
  DevPortal& p = **started;
  EXPECT_TRUE(p.url().starts_with("https://127.0.0.1:")) << p.url();
  EXPECT_EQ(p.codeLines().size(), 1u);

  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The certificate is self-signed, so it acts as its own trust anchor. Without this line the
  // handshake would fail verification.
  tls.load_verify_file(cert);
  auto answer = Fetch(p.port(), Call{http::verb::post, "/api/v1/session", kJoinBody, {}}, &tls);
  ASSERT_EQ(answer.status, 200u);
  auto env = Open(answer.body, p.publicKey());
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->verifies);
  EXPECT_EQ(env->data.getString("state"), "joined");
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::devportal
