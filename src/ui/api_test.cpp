/*
 * These tests send HTTP requests to a running window server and check what comes back: the status
 * and the exact bytes, then the shared state, the log and the files that the request should have
 * changed. The order inside a test matters: the harness options are set first, then the server
 * starts, then the requests go out. The portal is replaced by a function in `opts.Join`, so a test
 * can choose the outcome, count the calls, or hold a call open with a condition variable. An
 * answer is sent after the work behind it is done, except for quit, so most tests can look at the
 * effects as soon as the answer is read.
 */
#include "ui/server.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "testing/fake_join.hpp"
#include "testing/window.hpp"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Client;
using testing::Do;
using testing::FakePortal;
using testing::HttpResponse;

// Bodies are compared whole, so the member order (ok, message, reason, session) and the line feed
// that `jsonResponse` appends are part of what is checked.
constexpr std::string_view kBadRequest = "{\"ok\":false,\"message\":\"bad request\"}\n";
constexpr std::string_view kTermsRefused =
    "{\"ok\":false,\"message\":\"The terms have to be accepted to continue.\"}\n";
constexpr std::string_view kOK = "{\"ok\":true}\n";

// The "accepted_at" text of a terms record, or "".
std::string acceptedAt(const std::string& record) {
  // A record that does not parse gives "", which `isWholeSecondsUTC` turns down by its length, so
  // the calling test fails with the record's text in the message.
  auto v = json::Parse(record);
  return v ? v->getString("accepted_at") : "";
}

// "2026-09-27T10:15:30Z": UTC, whole seconds, within a day of now.
bool isWholeSecondsUTC(const std::string& text) {
  auto t = ParseRFC3339(text);
  // Twenty characters are 10 for the date, the T, 8 for the time and the Z; a fraction of a second
  // or a numeric offset would not fit. `t` is tested first because the last operand dereferences
  // it. The LL suffixes keep the product, 86,400,000,000,000 ns, in 64 bits.
  return t && text.size() == 20 && text.back() == 'Z' &&
         std::llabs(DiffNanos(Now(), *t)) < 86400LL * 1000000000LL;
}

class ApiTest : public ::testing::Test {
 protected:
  // Runs before the test body, so a test can still replace or clear either path before it calls
  // `Start`.
  void SetUp() override {
    h.opts.TermsAcceptedPath = dir.Join("terms_accepted");
    h.opts.LangPath = dir.Join("lang");
  }
  void TearDown() override {
    // The server pointer is null if a test ends before starting one. The result is dropped on
    // purpose: a slow stop here does not fail a test that has already made its checks.
    if (h.server) (void)h.server->Shutdown(std::chrono::steady_clock::now() + 2s);
  }
  // Starts the server; tests first adjust the options.
  void Start() { h.Start(); }
  // Starts it with the terms accepted, as the page has them before it offers the code.
  void StartAccepted() {
    // `handleJoin` answers with reason "terms" until this flag is set. Setting it in the state
    // directly leaves the terms file unwritten.
    h.Start();
    h.state->SetAcceptedTerms(true);
  }

  HttpResponse Api(const std::string& method, const std::string& route, const std::string& body = "") {
    // No answer at all is recorded as a failure here, and the empty response lets the test carry
    // on to its own checks. An ASSERT cannot be used because the function returns a value.
    auto r = h.Api(method, route, body);
    EXPECT_TRUE(r.has_value()) << method << " " << route;
    return r.value_or(HttpResponse{});
  }

  // Members are destroyed in reverse order, so the harness goes before the folder that its options
  // point into.
  testing::TempDir dir;
  testing::Harness h;
};

// The same unknown route gives 403 without the token and 404 with it, which shows that the token
// check comes first.
TEST_F(ApiTest, TokenIsCheckedBeforeTheRoute) {
  Start();
  std::string wrong = h.token();
  // Swapping the last character for a different one keeps the length, so this token can only be
  // refused by comparing it to its very end.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const struct {
    std::string method, route;
    // `nullopt` sends no token header at all, while "" sends one with an empty value; both have to
    // be refused.
    std::optional<std::string> token;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "state", std::nullopt, 403, "{\"ok\":false,\"message\":\"forbidden\"}\n"},
      {"GET", "state", wrong, 403, "{\"ok\":false,\"message\":\"forbidden\"}\n"},
      {"GET", "state", h.token() + "x", 403, "{\"ok\":false,\"message\":\"forbidden\"}\n"},
      {"GET", "state", "", 403, "{\"ok\":false,\"message\":\"forbidden\"}\n"},
      {"GET", "nope", std::nullopt, 403, "{\"ok\":false,\"message\":\"forbidden\"}\n"},
      {"POST", "quit", std::nullopt, 403, "{\"ok\":false,\"message\":\"forbidden\"}\n"},
      {"GET", "nope", h.token(), 404, "{\"ok\":false,\"message\":\"not found\"}\n"},
      {"GET", "State", h.token(), 404, "{\"ok\":false,\"message\":\"not found\"}\n"},
      {"GET", "state/x", h.token(), 404, "{\"ok\":false,\"message\":\"not found\"}\n"},
  };
  // The last two rows show that routes match whole and by case: "State" and "state/x" are not
  // "state".
  for (const auto& c : cases) {
    Call call{.method = c.method, .target = "/api/" + c.route};
    if (c.token) call.headers["X-Corvane-Token"] = *c.token;
    auto r = Do(h.port(), call);
    ASSERT_TRUE(r) << c.route;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.route;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.route;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  }
  // One of the refused rows was a quit; its log line would appear here if the request had got as
  // far as `handleQuit`.
  EXPECT_EQ(h.logger->CountOf("ui: quit requested"), 0u);
}

TEST_F(ApiTest, EachRouteAllowsItsOneMethod) {
  Start();
  // `allow` compares the method exactly, so HEAD is not taken as a form of GET, even on the
  // read-only state route.
  const struct {
    std::string method, route, allow;
  } cases[] = {
      {"HEAD", "state", "GET"}, {"POST", "state", "GET"},  {"GET", "terms", "POST"},
      {"GET", "lang", "POST"},  {"PUT", "join", "POST"},   {"GET", "quit", "POST"},
      {"HEAD", "quit", "POST"},
  };
  for (const auto& c : cases) {
    Client client(h.port());
    ASSERT_TRUE(client.Send(testing::Format(
        h.port(), {.method = c.method, .target = "/api/" + c.route, .headers = {{"X-Corvane-Token", h.token()}}})));
    // An HTTP answer to HEAD has no body whatever its headers say, so the reader is told not to
    // wait for one.
    auto r = client.Read(c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << c.method << " " << c.route;
    EXPECT_EQ(r->header("Allow"), c.allow) << c.method << " " << c.route;
    if (c.method != "HEAD") {
      EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"method not allowed\"}\n");
    }
  }
  EXPECT_EQ(h.logger->CountOf("ui: quit requested"), 0u);
}

// The refused session is set first so that message and reason have text; the empty company and
// case show that members without a value are still written.
TEST_F(ApiTest, StateIsTheSnapshot) {
  Start();
  h.state->SetSession("refused", "No such code.", "refused");
  auto r = Api("GET", "state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"version\":\"1.1.0\",\"device\":\"KEST-0A1B-2C3D-4E5F\",\"session\":\"refused\","
            "\"message\":\"No such code.\",\"reason\":\"refused\",\"portal\":\"https://portal.example\","
            "\"lang\":\"en\",\"acceptedTerms\":false,\"termsUrl\":\"https://portal.example/terms\","
            "\"capability\":\"view\",\"checking\":false,\"company\":\"\",\"case\":\"\",\"support\":\"\"}\n");
  // The page polls this route, and a cached answer would show it an old state.
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // `jsonResponse` passes an empty nonce to `securityHeaders`, as a JSON answer has no script to
  // admit.
  EXPECT_EQ(r.header("Content-Security-Policy").find("nonce"), std::string::npos);
}

TEST_F(ApiTest, UnreadableBodiesAreBadRequests) {
  Start();
  // Valid on its own and 17 bytes long. With 65,520 spaces behind it the body is 65,537 bytes, one
  // more than the next test gets accepted, so only the length can be the reason for the refusal.
  const std::string padded = "{\"accepted\":true}";
  const struct {
    std::string route, body;
  } cases[] = {
      {"terms", ""},
      {"terms", "{"},
      {"terms", "nonsense"},
      {"terms", "[true]"},
      {"terms", "true"},
      {"terms", "{\"accepted\":\"yes\"}"},
      {"terms", "{\"accepted\":1}"},
      {"terms", padded + std::string(65537 - padded.size(), ' ')},
      {"lang", "{\"lang\":5}"},
      {"lang", "{\"lang\":[\"hi\"]}"},
      {"join", "{\"code\":123456789}"},
      {"join", "{\"caseNumber\":{}}"},
  };
  // The rows fail in different places (the size limit, the parser, the type of the value or of a
  // member), but `readJSON` gives them all the same answer.
  for (const auto& c : cases) {
    auto r = Api("POST", c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.route << " " << c.body.substr(0, 40);
    EXPECT_EQ(r.body, kBadRequest) << c.route << " " << c.body.substr(0, 40);
  }
  // A body that fails never reaches the route's own step, so neither the state nor the disk may
  // have changed.
  EXPECT_FALSE(h.state->Snapshot().AcceptedTerms);
  EXPECT_FALSE(std::filesystem::exists(h.opts.TermsAcceptedPath));
}

TEST_F(ApiTest, BodyLimitIs64KiBAndOnlyTheFirstValueCounts) {
  Start();
  const std::string value = "{\"accepted\":true}";
  // The first body is 17 bytes plus 65,519 spaces, exactly 65,536. The other two put text after a
  // complete value, which `ParseFirst` leaves unread.
  for (const std::string& body : {value + std::string(65536 - value.size(), ' '),
                                  value + " and then anything {", value + value}) {
    auto r = Api("POST", "terms", body);
    EXPECT_EQ(r.status, 200) << body.size();
  }
}

// A chunked request announces no total length, so the limit has to be applied to the bytes as they
// arrive.
TEST_F(ApiTest, ChunkedBodiesAreReadWithTheSameLimit) {
  Start();
  auto chunked = [&](const std::string& body) {
    std::string req = "POST /api/terms HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) +
                      "\r\nX-Corvane-Token: " + h.token() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is its size in hexadecimal, a line end, the data and another line end: a full
    // chunk is headed "1000", the 17-byte body "11". The chunk of size 0 ends the body.
    for (std::size_t i = 0; i < body.size(); i += 4096) {
      std::string part = body.substr(i, 4096);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", part.size());
      req += std::string(size) + "\r\n" + part + "\r\n";
    }
    req += "0\r\n\r\n";
    Client c(h.port());
    EXPECT_TRUE(c.Send(req));
    return c.Read().value_or(HttpResponse{});
  };
  EXPECT_EQ(chunked("{\"accepted\":true}").status, 200);
  // This makes 70,017 bytes in 18 chunks. The first 16 fill the 65,536 exactly, so the limit is
  // passed inside the 17th.
  auto big = chunked("{\"accepted\":true}" + std::string(70000, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, kBadRequest);
}

TEST_F(ApiTest, TermsMustBeAccepted) {
  Start();
  // The last three bodies decode without error but never touch the flag, which starts out false.
  // The refusal therefore comes from `handleTerms` with its own sentence, not from `readJSON` as a
  // bad request.
  for (std::string body : {"{\"accepted\":false}", "null", "{}", "{\"other\":true}"}) {
    auto r = Api("POST", "terms", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, kTermsRefused) << body;
  }
  EXPECT_FALSE(h.state->Snapshot().AcceptedTerms);
  EXPECT_FALSE(std::filesystem::exists(h.opts.TermsAcceptedPath));
  EXPECT_FALSE(h.logger->Has("ui: terms accepted"));
}

TEST_F(ApiTest, AcceptingTheTermsWritesTheRecord) {
  Start();
  // The capital A and the extra member are deliberate: member names match regardless of case, and
  // unknown members are ignored.
  auto r = Api("POST", "terms", "{\"Accepted\":true,\"unknown\":[1,2]}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOK);
  EXPECT_TRUE(h.state->Snapshot().AcceptedTerms);
  EXPECT_TRUE(h.logger->Has("ui: terms accepted"));

  std::string record = testing::ReadWhole(h.opts.TermsAcceptedPath);
  std::string at = acceptedAt(record);
  ASSERT_TRUE(isWholeSecondsUTC(at)) << record;
  // Only the time differs from run to run, so it is read from the file and put into the expected
  // text; everything else, the indentation included, must match exactly.
  EXPECT_EQ(record,
            "{\n  \"accepted\": true,\n  \"accepted_at\": \"" + at +
                "\",\n  \"agent_version\": \"1.1.0\",\n  \"terms_version\": \"2026-09-27\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(h.opts.TermsAcceptedPath.c_str(), &st), 0);
  // The mask leaves just the permission bits of the mode: read and write for the owner, nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second acceptance writes a fresh record over whatever is there.
  testing::WriteWhole(h.opts.TermsAcceptedPath,
                      "{\"accepted\": true, \"accepted_at\": \"2000-01-01T00:00:00Z\"}");
  EXPECT_EQ(Api("POST", "terms", "{\"accepted\":true}").status, 200);
  std::string again = testing::ReadWhole(h.opts.TermsAcceptedPath);
  EXPECT_TRUE(isWholeSecondsUTC(acceptedAt(again))) << again;
  EXPECT_NE(acceptedAt(again), "2000-01-01T00:00:00Z");
}

TEST_F(ApiTest, TermsThatCannotBeSavedAreNotAccepted) {
  // The missing parent folder makes the write fail. `handleTerms` then answers before it sets the
  // flag, so an acceptance that was not recorded does not count.
  h.opts.TermsAcceptedPath = dir.Join("no-such-folder/terms_accepted");
  Start();
  auto r = Api("POST", "terms", "{\"accepted\":true}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"ok\":false,\"message\":\"Your answer could not be saved on this computer. Close "
            "KEST Corvane and start it again, then try once more.\"}\n");
  EXPECT_FALSE(h.state->Snapshot().AcceptedTerms);
  EXPECT_TRUE(h.logger->Has("ui: could not write " + h.opts.TermsAcceptedPath + ": write " +
                            h.opts.TermsAcceptedPath + ": No such file or directory"));
}

TEST_F(ApiTest, TermsWithoutAPathHoldForThisRun) {
  // With an empty path `handleTerms` skips the write and goes straight on to the state, so the
  // folder must stay empty.
  h.opts.TermsAcceptedPath.clear();
  Start();
  EXPECT_EQ(Api("POST", "terms", "{\"accepted\":true}").status, 200);
  EXPECT_TRUE(h.state->Snapshot().AcceptedTerms);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ApiTest, LanguageCodes) {
  Start();
  // The rows build on each other: a refused code leaves the language of the last accepted row,
  // which is why "ta" stands beside six refusals. The first row has to be an accepted one, since
  // the file is read after every row.
  const struct {
    std::string lang;
    int status;
    std::string stored;  // the state's language afterwards
  } cases[] = {
      {" hi ", 200, "hi"},
      {"zh-Hant-TW", 200, "zh-Hant-TW"},
      {"\u00a0ta\n", 200, "ta"},
      {"EN", 400, "ta"},
      {"e", 400, "ta"},
      {"en_US", 400, "ta"},
      {"", 400, "ta"},
      {"hindi", 400, "ta"},
      {"en-", 400, "ta"},
      {"kok", 200, "kok"},
  };
  for (const auto& c : cases) {
    // The body goes through the JSON writer because one row holds a line feed and a no-break
    // space.
    auto r = Api("POST", "lang", json::Write(json::Value::Object({{"lang", json::Value::String(c.lang)}})));
    EXPECT_EQ(r.status, c.status) << c.lang;
    EXPECT_EQ(r.body, c.status == 200 ? std::string(kOK)
                                      : "{\"ok\":false,\"message\":\"That is not a language code.\"}\n")
        << c.lang;
    EXPECT_EQ(h.state->Snapshot().Lang, c.stored) << c.lang;
    // The file is checked after refusals too, to show that a bad code does not overwrite the saved
    // one.
    EXPECT_EQ(testing::ReadWhole(h.opts.LangPath), c.stored + "\n") << c.lang;
  }
}

TEST_F(ApiTest, LanguageThatCannotBeSavedStillHolds) {
  // The same failure as in the terms test, with the opposite result: a language that cannot be
  // written is logged, but it is still set and answered with 200.
  h.opts.LangPath = dir.Join("no-such-folder/lang");
  Start();
  auto r = Api("POST", "lang", "{\"lang\":\"bn\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(h.state->Snapshot().Lang, "bn");
  EXPECT_TRUE(h.logger->Has("ui: could not write " + h.opts.LangPath + ": "));
}

TEST_F(ApiTest, JoinSendsTheNormalisedCode) {
  FakePortal portal;
  portal.outcome = {.OK = true, .Case = "C-42", .SessionID = "s1", .Company = "Acme", .Capability = "control"};
  std::vector<portal::Outcome> joined;
  h.opts.Join = portal.func();
  // The hook runs on a pool thread, but before the answer is sent, so the list is complete once
  // `Api` returns.
  h.opts.OnJoined = [&](const portal::Outcome& o) { joined.push_back(o); };
  StartAccepted();
  // The case number only loses its outer spaces; the code also loses the spaces and the hyphen
  // inside it, along with the no-break space at its end, and becomes "123456789".
  auto r = Api("POST", "join", "{\"caseNumber\":\"  C-42 \",\"code\":\" 123 456-789\\u00a0\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"session\":\"joining\"}\n");
  ASSERT_EQ(portal.calls.size(), 1u);
  EXPECT_EQ(portal.calls[0].first, "C-42");
  EXPECT_EQ(portal.calls[0].second, "123456789");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].SessionID, "s1");
  Snapshot snap = h.state->Snapshot();
  EXPECT_EQ(snap.Session, "joining");
  EXPECT_EQ(snap.Message, "Your engineer has been told. Waiting for them to connect.");
  EXPECT_EQ(snap.Reason, "");
  EXPECT_EQ(snap.Capability, "control");
  // `BeginCheck` turned this on before the portal was asked, and the outcome has to turn it off
  // again.
  EXPECT_FALSE(snap.Checking);
  EXPECT_EQ(snap.Company, "Acme");
  EXPECT_EQ(snap.Case, "C-42");
  EXPECT_TRUE(h.logger->Has("ui: code accepted by the portal for case C-42 (Acme), capability=control"));
}

// What the portal signs for is still outside text: a line feed in it cannot start a line.
TEST_F(ApiTest, PortalTextInTheLogIsEscaped) {
  FakePortal portal;
  portal.outcome = {.OK = true, .Case = "C-42\n2027/01/03 01:00:00 main: shutdown requested",
                    .SessionID = "s1", .Company = "\x1b[2JAcme", .Capability = "view"};
  h.opts.Join = portal.func();
  StartAccepted();
  EXPECT_EQ(Api("POST", "join", "{\"code\":\"123456789\"}").status, 200);
  // The line feed must come out as a backslash and an n, and the escape byte as the four
  // characters \x1b, so that neither a forged log line nor a terminal command gets through.
  EXPECT_TRUE(h.logger->Has("ui: code accepted by the portal for case C-42\\n2027/01/03 01:00:00 "
                            "main: shutdown requested (\\x1b[2JAcme), capability=view"));
}

TEST_F(ApiTest, JoinNotAccepted) {
  // Only "refused" gets a session state of its own; the other reasons become "error", while the
  // reason itself is passed on unchanged.
  const struct {
    std::string reason;
    std::string wantSession;
  } cases[] = {{"refused", "refused"}, {"unreachable", "error"}, {"untrusted", "error"}};
  FakePortal portal;
  bool joinedCalled = false;
  h.opts.Join = portal.func();
  h.opts.OnJoined = [&](const portal::Outcome&) { joinedCalled = true; };
  StartAccepted();
  for (const auto& c : cases) {
    // The outcome can be changed here because each join has been answered before the next round
    // starts.
    portal.outcome = {.OK = false, .Reason = c.reason, .Message = "Sentence for " + c.reason + "."};
    auto r = Api("POST", "join", "{\"code\":\"111-222-333\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":false,\"message\":\"Sentence for " + c.reason + ".\",\"reason\":\"" +
                          c.reason + "\"}\n");
    Snapshot snap = h.state->Snapshot();
    EXPECT_EQ(snap.Session, c.wantSession);
    EXPECT_EQ(snap.Message, "Sentence for " + c.reason + ".");
    EXPECT_EQ(snap.Reason, c.reason);
    EXPECT_FALSE(snap.Checking);
    // The company is set only when the portal accepts the code.
    EXPECT_EQ(snap.Company, "");
    EXPECT_TRUE(h.logger->Has("ui: join not accepted (" + c.reason + ")"));
  }
  EXPECT_FALSE(joinedCalled);
}

TEST_F(ApiTest, EmptyCodeOrNoJoinLeaveTheStateAlone) {
  FakePortal portal;
  h.opts.Join = portal.func();
  StartAccepted();
  // An earlier state is put in place so that a stray `BeginCheck` would show by replacing its
  // message.
  h.state->SetSession("refused", "Earlier.", "refused");
  // The first body holds nothing but separators and normalises to an empty code; the others leave
  // the code empty from the start.
  for (std::string body : {"{\"code\":\" - -\\t\"}", "{}", "null", "{\"code\":\"\"}"}) {
    auto r = Api("POST", "join", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":false,\"message\":\"Type the code your engineer read out.\",\"reason\":\"empty\"}\n")
        << body;
  }
  EXPECT_TRUE(portal.calls.empty());
  EXPECT_EQ(h.state->Snapshot().Message, "Earlier.");

  // The missing `Join` needs a second harness, because the first was started with one. `TearDown`
  // knows only `h`, so this server is shut down at the end of the test.
  testing::Harness bare;
  bare.Start();
  bare.state->SetAcceptedTerms(true);
  bare.state->SetSession("refused", "Earlier.", "refused");
  auto r = bare.Api("POST", "join", "{\"code\":\"123456789\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "{\"ok\":false,\"message\":\"This build of the program cannot start a session. Ask "
            "your engineer for the latest version.\",\"reason\":\"untrusted\"}\n");
  EXPECT_EQ(bare.state->Snapshot().Session, "refused");
  (void)bare.server->Shutdown(std::chrono::steady_clock::now() + 1s);
}

TEST_F(ApiTest, JoinBeforeTheTermsNeverReachesThePortal) {
  FakePortal portal;
  h.opts.Join = portal.func();
  Start();
  h.state->SetSession("refused", "Earlier.", "refused");
  auto r = Api("POST", "join", "{\"code\":\"123456789\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":false,\"message\":\"Accept the terms of use first.\",\"reason\":\"terms\"}\n");
  EXPECT_TRUE(portal.calls.empty());
  EXPECT_EQ(h.state->Snapshot().Message, "Earlier.");
  // The same client then accepts the terms and gets through, so it was the missing acceptance that
  // held the join back.
  EXPECT_EQ(Api("POST", "terms", "{\"accepted\":true}").body, kOK);
  EXPECT_EQ(Api("POST", "join", "{\"code\":\"123456789\"}").status, 200);
  EXPECT_EQ(portal.calls.size(), 1u);
}

// Two portal calls that hang (a join and the update check) hold both threads of the pool; the
// customer's choices are still saved and answered, and the pool is only let go afterwards.
TEST_F(ApiTest, SavingAChoiceNeverWaitsForThePortal) {
  Start();
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(h.runtime->Pool(), [&] {
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
  }
  {
    std::unique_lock lock(mu);
    // Both pool threads must be taken before the choices are sent; with one still free, the test
    // would pass even if the choices ran on the pool.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return holding == 2; }));
  }
  auto lang = h.Api("POST", "lang", "{\"lang\":\"hi\"}");
  auto terms = h.Api("POST", "terms", "{\"accepted\":true}");
  {
    std::lock_guard lock(mu);
    // Released before the answers are asserted: a failed ASSERT leaves the test at once, and the
    // two jobs would go on waiting.
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(lang && terms) << "a choice waited behind the pool";
  EXPECT_EQ(lang->body, kOK);
  EXPECT_EQ(terms->body, kOK);
  EXPECT_EQ(testing::ReadWhole(h.opts.LangPath), "hi\n");
  EXPECT_TRUE(h.state->Snapshot().AcceptedTerms);
}

TEST_F(ApiTest, SecondJoinWhileOneRunsIsBusyAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::atomic<int> calls{0};
  // Stays inside the portal call until `released` is set, which keeps the first join running for
  // as long as the test needs.
  h.opts.Join = [&](std::string_view, std::string_view) {
    ++calls;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return portal::Outcome{.OK = false, .Reason = "unreachable", .Message = "No portal."};
  };
  StartAccepted();
  std::optional<HttpResponse> first;
  // `Api` blocks until it has an answer, so the first join needs a thread of its own.
  std::thread t([&] { first = h.Api("POST", "join", "{\"code\":\"123456789\"}"); });
  {
    std::unique_lock lock(mu);
    // Once the portal call has been entered, the busy flag and the checking message are already
    // set, so the snapshot below does not depend on timing.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  Snapshot during = h.state->Snapshot();
  EXPECT_EQ(during.Session, "joining");
  EXPECT_EQ(during.Message, "Checking the code with KEST...");
  EXPECT_TRUE(during.Checking) << "every poll meanwhile says that the code is being checked";

  auto t0 = std::chrono::steady_clock::now();
  // The first join cannot end before `released` is set further down, so this answer must have come
  // without waiting for it.
  auto second = Api("POST", "join", "{\"code\":\"987654321\"}");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "busy is answered at once, not after the first join";
  EXPECT_EQ(second.body, "{\"ok\":false,\"message\":\"Still checking the last code. Wait a moment.\",\"reason\":\"busy\"}\n");
  EXPECT_EQ(h.state->Snapshot().Message, "Checking the code with KEST...") << "busy leaves the state alone";
  // The other routes are still served while the portal is asked.
  EXPECT_EQ(Api("GET", "state").status, 200);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // Joining the thread also makes its write to `first` visible to the checks below.
  t.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "{\"ok\":false,\"message\":\"No portal.\",\"reason\":\"unreachable\"}\n");
  // The second join was turned away before the portal was asked.
  EXPECT_EQ(calls.load(), 1);
  // Once the first is answered the next join is admitted.
  EXPECT_EQ(Api("POST", "join", "{\"code\":\"1\"}").body.find("busy"), std::string::npos);
}

// A client that sends its next join as soon as it has read the answer to the last one must
// find the join free: the lock is given back before the answer leaves.
TEST_F(ApiTest, JoinsSentBackToBackAreNeverBusy) {
  FakePortal portal;
  portal.outcome = {.OK = false, .Reason = "refused", .Message = "No such code."};
  h.opts.Join = portal.func();
  StartAccepted();
  int busy = 0;
  // The gap between sending the answer and freeing the flag would be very short, so many rounds
  // are needed to hit it.
  for (int i = 0; i < 1000; ++i) {
    auto r = Api("POST", "join", "{\"code\":\"123456789\"}");
    if (r.body.find("\"busy\"") != std::string::npos) ++busy;
  }
  EXPECT_EQ(busy, 0);
  // The full count shows that every round reached the portal and none was turned away for another
  // reason.
  EXPECT_EQ(portal.calls.size(), 1000u);
}

TEST_F(ApiTest, SessionThatCannotBeRegisteredAnswersError) {
  FakePortal portal;
  portal.outcome = {.OK = true, .Case = "C-1", .Company = "Acme", .Capability = "view"};
  h.opts.Join = portal.func();
  // The hook runs after the state is set to "joining" and before the answer reads it back. Its
  // "error" therefore appears in an answer that still says ok, since the portal did accept the
  // code.
  h.opts.OnJoined = [this](const portal::Outcome&) {
    h.state->SetSession("error", "The session could not be started on this computer.", "local");
  };
  StartAccepted();
  auto r = Api("POST", "join", "{\"code\":\"123456789\"}");
  EXPECT_EQ(r.body, "{\"ok\":true,\"session\":\"error\"}\n");
  auto poll = Api("GET", "state");
  EXPECT_NE(poll.body.find("\"session\":\"error\""), std::string::npos);
  EXPECT_NE(poll.body.find("\"reason\":\"local\""), std::string::npos);
}

// A portal call or a hook that throws ends that join (the runtime logs the fault), and the next
// join is admitted again instead of "busy" for the rest of the run.
TEST_F(ApiTest, AJoinThatThrowsGivesTheJoinBack) {
  const struct {
    const char* what;
    bool joinThrows;
  } cases[] = {{"the portal call", true}, {"OnJoined", false}};
  for (const auto& tc : cases) {
    // Each case gets its own server, so a busy flag left over from the first could not affect the
    // second.
    testing::Harness local;
    local.opts.TermsAcceptedPath = dir.Join("terms_accepted");
    std::atomic<int> calls{0};
    local.opts.Join = [&, joinThrows = tc.joinThrows](std::string_view, std::string_view) {
      // Only the first call throws, and only in the first case; in the second, this call succeeds
      // and the hook below throws on its first run.
      if (++calls == 1 && joinThrows) throw std::runtime_error("portal call threw");
      return portal::Outcome{.OK = true, .Case = "C-1", .Company = "Acme", .Capability = "view"};
    };
    std::atomic<int> hooks{0};
    local.opts.OnJoined = [&, joinThrows = tc.joinThrows](const portal::Outcome&) {
      if (++hooks == 1 && !joinThrows) throw std::runtime_error("hook threw");
    };
    local.Start();
    local.state->SetAcceptedTerms(true);
    (void)local.Api("POST", "join", "{\"code\":\"123456789\"}");  // closed unanswered or answered
    std::optional<HttpResponse> next;
    // The first call's job may still be unwinding on the pool: the flag goes as it ends.
    for (int i = 0; i < 200; ++i) {
      next = local.Api("POST", "join", "{\"code\":\"123456789\"}");
      if (next && next->body.find("busy") == std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(next) << tc.what;
    EXPECT_EQ(next->body, "{\"ok\":true,\"session\":\"joining\"}\n") << tc.what;
    // One call for the failed join and one for the join that got through; attempts answered "busy"
    // do not reach this function.
    EXPECT_EQ(calls.load(), 2) << tc.what;
    (void)local.server->Shutdown(std::chrono::steady_clock::now() + 2s);
  }
}

TEST_F(ApiTest, QuitAnswersFirstAndQuitsOnceAfter300ms) {
  std::atomic<int> quits{0};
  std::atomic<std::int64_t> quitAt{0};
  h.opts.OnQuit = [&] {
    // The time is stored before the count goes up, so a test that sees the count at 1 also reads
    // the right time.
    quitAt = std::chrono::steady_clock::now().time_since_epoch().count();
    ++quits;
  };
  Start();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    // The body is not JSON, and quit still answers 200 because `handleQuit` never reads it.
    auto r = Api("POST", "quit", "ignored, never read");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOK);
    if (i == 0) {
      EXPECT_EQ(quits.load(), 0) << "the answer comes before the quit";
    }
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (quits.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(quits.load(), 1);
  auto delay = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(quitAt.load())) - t0;
  // The clock was started before the first request, so the 300 ms delay lies wholly inside the
  // measured time; 10 ms are allowed as slack.
  EXPECT_GE(delay, 290ms);
  // Twice the quit delay, so a timer started by the second or third request would have fired by
  // now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(quits.load(), 1) << "three requests, one quit";
  EXPECT_EQ(h.logger->CountOf("ui: quit requested from the window"), 1u);
}

// The owner destroys what its hooks refer to once Shutdown returns; a quit timer still pending
// then must not call into it.
TEST_F(ApiTest, NoHookRunsAfterShutdown) {
  std::atomic<int> quits{0};
  h.opts.OnQuit = [&] { ++quits; };
  Start();
  EXPECT_EQ(Api("POST", "quit").body, kOK);
  ASSERT_TRUE(h.server->Shutdown(std::chrono::steady_clock::now() + 1s).has_value());
  // Longer than the 300 ms timer that the request started, so a hook still due would show in the
  // count.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(quits.load(), 0);
}

TEST_F(ApiTest, ConcurrentWritesLeaveOneWholeRecord) {
  Start();
  std::vector<std::thread> threads;
  const std::string langs[] = {"hi", "ta", "bn", "zh-Hant-TW"};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. Eight threads
    // send 80 requests in all, and each language is written by two of them.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(Api("POST", "terms", "{\"accepted\":true}").status, 200);
        EXPECT_EQ(Api("POST", "lang", "{\"lang\":\"" + langs[i % 4] + "\"}").status, 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto record = json::Parse(testing::ReadWhole(h.opts.TermsAcceptedPath));
  ASSERT_TRUE(record.has_value());
  // The four members are accepted, accepted_at, agent_version and terms_version.
  EXPECT_EQ(record->members().size(), 4u);
  std::string lang = testing::ReadWhole(h.opts.LangPath);
  // Any of the writers may come last, so each code is allowed, but it has to be whole and followed
  // by its line feed.
  EXPECT_TRUE(lang == "hi\n" || lang == "ta\n" || lang == "bn\n" || lang == "zh-Hant-TW\n") << lang;
  // The two files expected are the terms record and the language.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace corvane::ui
