#include "portal/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "json/json.hpp"
#include "testing/devportal.hpp"
#include "portal/http.hpp"
#include "testing/raw_answer_server.hpp"
#include "testing/recording_logger.hpp"

namespace corvane::portal {
namespace {

using namespace std::chrono_literals;

// Already in the form `NormalizeCode` yields, so it can be compared with `Outcome::Code` directly.
// The portals here are started with it, and a join with another code is refused.
constexpr std::string_view kCode = "123456789";
// Has to equal the development portal's own refusal text, which comes back while no
// `refuse_message` knob is set.
constexpr std::string_view kPortalRefusal =
    "That code is not valid. Ask your engineer for a fresh one.";
// Only a prefix: the rest of the line is the message of the underlying error, which these tests do
// not pin down.
constexpr std::string_view kRequestFailed = "portal: join request failed: ";
constexpr std::string_view kNotTrusted = "portal: join answer not trusted: ";

TEST(NormalizeCodeTest, RemovesWhiteSpaceAndHyphenMinusOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" 7-8 9 ", "789"},
      {"ab\u2013cd", "ab\u2013cd"},  // an en dash is not a hyphen-minus
      {"Ab12", "Ab12"},
      {"12\u00a034", "1234"},  // no-break space
      {"\t1\n2\v3\f4\r5", "12345"},
      {"1\u00852\u16803\u20004\u200a5", "12345"},
      {"1\u20282\u20293\u202f4\u205f5\u30006", "123456"},
      {"1\u200b2", "1\u200b2"},  // a zero-width space is not white space
      {"- -\u3000", ""},
      {"1\xff-2\xc3", "1\xff" "2\xc3"},  // bytes that are not UTF-8 pass unchanged
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeCode(c.in), c.want) << Quote(c.in);
}

// The last input starts with U+FF43, a full-width "c". It looks like the ASCII letter but does not
// fold to it, so the result is "view".
TEST(NormalizeCapabilityTest, OnlyControlInAnyCaseGrantsControl) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"control", "control"},   {" Control ", "control"}, {"CONTROL", "control"},
      {"\u00a0cOnTrOl\u3000", "control"},                 {"admin", "view"},
      {"", "view"},             {"view", "view"},         {"control!", "view"},
      {"contro", "view"},       {"con trol", "view"},     {"\uff43ontrol", "view"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCapability(c.in), c.want) << Quote(c.in);
}

// Restores one environment variable when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the `setenv` or `unsetenv` below may invalidate the
    // buffer that `getenv` returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty `old_` means the variable did not exist, which is not the same as being set to "", so
  // it is removed again.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A loopback port that nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // `addr{}` left the port at 0, which asks the system to pick a free one; `getsockname` then
  // reads the number back. `listen` is not called, so a connection to that port is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One development portal for the whole suite, reset before each test.
class JoinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.Start({"--code", std::string(kCode)}); }
  static void TearDownTestSuite() { suite_.Stop(); }
  void SetUp() override {
    auto fresh = suite_.Fresh();
    // A fatal failure in `SetUp` makes GoogleTest skip the test body, so no test runs with a null
    // `portal_`.
    ASSERT_TRUE(fresh) << fresh.error().message();
    portal_ = *fresh;
  }

  void knobs(std::string_view json) {
    auto r = portal_->SetKnobs(json);
    // `ASSERT_TRUE` leaves only this helper: a rejected knob marks the test as failed, but the
    // test itself goes on.
    ASSERT_TRUE(r) << json << ": " << r.error().message();
  }

  // A client of the suite's portal whose log lines land in `log_`.
  Client client() {
    // Designated initializers must keep the order in which `Client` declares its fields. `Stop` is
    // left out, and a default `stop_token` never asks for a stop.
    return Client{
        .PortalURL = portal_->url(),
        .PublicKeyB64 = portal_->publicKey(),
        .MachineID = "machine-1",
        .HTTPTimeout = 5s,
        .Logger = log_,
    };
  }

  std::vector<json::Value> requests() {
    auto r = portal_->Requests();
    // `EXPECT_TRUE`, because the `ASSERT_` macros return void and cannot be used in a function
    // with a result. On failure the caller gets an empty list.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<json::Value>{};
  }

  // The lines logged since the client's logger was made.
  std::vector<std::string> logs() const { return log_->lines(); }

  // Expects exactly one log line, starting with `prefix`.
  void expectOneLog(std::string_view prefix) {
    // Fatal, so that `logs()[0]` is not reached when the list is empty.
    ASSERT_EQ(logs().size(), 1u) << "log lines: " << logs().size();
    EXPECT_TRUE(logs()[0].starts_with(prefix)) << logs()[0];
  }

  // Checks the whole failed outcome, including that the case fields stay empty. It expects `kCode`
  // as the code, so it suits only tests that join with that code; the refusal tests compare their
  // fields themselves.
  static void expectFailure(const Outcome& o, std::string_view reason, std::string_view message) {
    EXPECT_FALSE(o.OK);
    EXPECT_EQ(o.Reason, reason);
    EXPECT_EQ(o.Message, message);
    EXPECT_EQ(o.Code, kCode);
    EXPECT_EQ(o.Case, "");
    EXPECT_EQ(o.SessionID, "");
    EXPECT_EQ(o.Company, "");
    EXPECT_EQ(o.Capability, "");
  }

  static inline SuitePortal suite_;
  // Borrowed from `suite_` and set anew by `SetUp`; the fixture does not delete it.
  DevPortal* portal_ = nullptr;
  // GoogleTest builds a new fixture object for each test, so each one starts with an empty
  // recorder.
  std::shared_ptr<log::RecordingLogger> log_ = std::make_shared<log::RecordingLogger>();
};

TEST_F(JoinTest, AcceptedCodeJoinsAndLogsNothing) {
  // The hyphen and the space drop out, so "123-456 789" is sent as "123456789", the code the
  // portal was started with.
  Outcome o = client().Join(" C-2002 ", "123-456 789");
  EXPECT_TRUE(o.OK);
  EXPECT_EQ(o.Reason, "");
  EXPECT_EQ(o.Message, "");
  EXPECT_EQ(o.Code, kCode);
  EXPECT_EQ(o.Case, "C-1001");  // the portal's case, not the one typed
  EXPECT_FALSE(o.SessionID.empty());
  EXPECT_EQ(o.Company, "KEST Demo Support");
  EXPECT_EQ(o.Capability, "view");
  EXPECT_TRUE(logs().empty());
}

// Takes a few inputs of `NormalizeCapabilityTest` through a real answer, to show that `join`
// applies the normalizer to what the portal sends.
TEST_F(JoinTest, CapabilityOtherThanControlMeansView) {
  struct Case {
    std::string knob, want;
  } cases[] = {{" Control ", "control"}, {"control", "control"}, {"admin", "view"}};
  for (const Case& c : cases) {
    knobs(json::Write(json::Value::Object({{"capability", json::Value::String(c.knob)}})));
    Outcome o = client().Join("", kCode);
    EXPECT_TRUE(o.OK) << c.knob;
    EXPECT_EQ(o.Capability, c.want) << c.knob;
  }
}

TEST_F(JoinTest, RefusalCarriesPortalMessageOrDefault) {
  struct Case {
    std::string knobs, want;
  } cases[] = {
      {"{}", std::string(kPortalRefusal)},
      {R"({"refuse_message":"  Ask again later.\n"})", "Ask again later."},
      {R"({"refuse_message":"   "})", std::string(kMessageRefusedDefault)},
      {R"({"refuse_message":""})", std::string(kMessageRefusedDefault)},
  };
  for (const Case& c : cases) {
    knobs(c.knobs);
    // Differs from `kCode`, so the portal refuses it. The outcome still carries the code, in its
    // normalized form without hyphens.
    Outcome o = client().Join("", "987-654-321");
    EXPECT_FALSE(o.OK) << c.knobs;
    EXPECT_EQ(o.Reason, kReasonRefused) << c.knobs;
    EXPECT_EQ(o.Message, c.want) << c.knobs;
    EXPECT_EQ(o.Code, "987654321") << c.knobs;
    EXPECT_EQ(o.Capability, "") << c.knobs;
  }
  // The rounds share one recorder, so this single check covers them all: a refusal is an ordinary
  // answer and leaves no log line.
  EXPECT_TRUE(logs().empty());
}

TEST_F(JoinTest, EmptyCodeIsRefusedWithoutRequest) {
  for (std::string_view code : {"", " - -\u00a0", "\t-\n"}) {
    // The case number is filled in, so the refusal can only come from the empty code.
    Outcome o = client().Join("C-1001", code);
    EXPECT_FALSE(o.OK);
    EXPECT_EQ(o.Reason, kReasonRefused);
    EXPECT_EQ(o.Message, kMessageEmptyCode);
    EXPECT_EQ(o.Code, "");
  }
  // The portal's own record shows that nothing was sent; the outcome alone could not tell this
  // from a refusal by the portal.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(logs().empty());
}

TEST_F(JoinTest, StatusOtherThan200IsUnreachable) {
  // 201 and 204 are successes in HTTP, yet `join` accepts exactly 200 and does not look at the
  // body of anything else.
  for (int status : {201, 204, 500}) {
    // A new recorder for each round, so that the count below is for this status alone.
    log_ = std::make_shared<log::RecordingLogger>();
    knobs(R"({"status":)" + std::to_string(status) + "}");
    Outcome o = client().Join("", kCode);
    expectFailure(o, kReasonUnreachable, kMessageUnreachable);
    ASSERT_EQ(logs().size(), 1u) << status;
    EXPECT_EQ(logs()[0], "portal: join answered HTTP " + std::to_string(status) +
                            ", not an answer from the portal itself");
  }
}

// The `logged` flag separates two kinds of failure. Most addresses here fail as a request and
// leave one line; those that `PostJSON` reports as `kRequestUnusable` leave none, such as port
// 99999, which is above the limit of 65535, or an IPv6 bracket that is not closed.
TEST_F(JoinTest, UnusableOrDeadAddressIsUnreachable) {
  struct Case {
    std::string url;
    bool logged;  // an address that cannot even be used is not logged
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort()), true},
      {"ftp://127.0.0.1:" + std::to_string(closedPort()), true},
      // An address without a scheme is not guessed to be plain http: even the live portal's
      // host and port get nothing.
      {portal_->url().substr(portal_->url().find("://") + 3), true},
      {"", true},
      {"http://127.0.0.1:99999", false},
      {"http://[::1", false},
      {"http://127.0.0.1/\r\nX-Injected: 1", false},
  };
  for (const Case& c : cases) {
    log_ = std::make_shared<log::RecordingLogger>();
    Client cl = client();
    cl.PortalURL = c.url;
    Outcome o = cl.Join("", kCode);
    expectFailure(o, kReasonUnreachable, kMessageUnreachable);
    if (c.logged) {
      ASSERT_EQ(logs().size(), 1u) << c.url;
      EXPECT_TRUE(logs()[0].starts_with(kRequestFailed)) << logs()[0];
    } else {
      EXPECT_TRUE(logs().empty()) << c.url << ": " << (logs().empty() ? "" : logs()[0]);
    }
  }
  // Checked once after the loop, since the portal is not reset between rounds. The address without
  // a scheme is the round that could have reached it.
  auto seen = portal_->Requests();
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_TRUE(seen->empty());
}

// The proxy is the one libcurl would take, "no_proxy" included: here a proxy where nothing
// listens, so only a join that goes round it is answered.
TEST_F(JoinTest, NoProxyExemptsAsLibcurlDoes) {
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    const char* no_proxy;
    bool direct;
  } cases[] = {
      {"*", true},           {"127.0.0.1", true},   {"127.0.0.0/8", true},
      {"example.test, 127.0.0.1/32", true},         {"127.0.0.2", false},
      {"128.0.0.0/8", false}, {"example.test", false}, {"", false},
  };
  ScopedEnv proxy("http_proxy", deadProxy.c_str()), noUpper("NO_PROXY", nullptr);
  for (const Case& c : cases) {
    ScopedEnv exempt("no_proxy", c.no_proxy);
    EXPECT_EQ(client().Join("", kCode).OK, c.direct) << c.no_proxy;
  }
}

// A password in the portal's or the proxy's address never reaches the log.
TEST_F(JoinTest, PasswordsInAddressesAreMaskedInTheLog) {
  struct Case {
    std::string portal;
    const char* proxy;  // https_proxy, or none
    std::string shown;  // what the log line holds instead
  } cases[] = {
      {"http://user:secret@127.0.0.1:" + std::to_string(closedPort()), nullptr,
       "user:***@127.0.0.1:"},
      {"https://portal.test", "http://puser:secret@[broken:3128", "puser:***@[broken:3128"},
  };
  ScopedEnv noExceptions("no_proxy", nullptr), noExceptionsUpper("NO_PROXY", nullptr);
  for (const Case& c : cases) {
    log_ = std::make_shared<log::RecordingLogger>();
    ScopedEnv proxy("https_proxy", c.proxy);
    Client cl = client();
    cl.PortalURL = c.portal;
    expectFailure(cl.Join("", kCode), kReasonUnreachable, kMessageUnreachable);
    ASSERT_EQ(logs().size(), 1u) << c.portal;
    EXPECT_NE(logs()[0].find(c.shown), std::string::npos) << logs()[0];
    EXPECT_EQ(logs()[0].find("secret"), std::string::npos) << logs()[0];
  }
}

TEST_F(JoinTest, AnswerThatFailsVerificationIsUntrusted) {
  struct Case {
    std::string knobs;
    std::string key;  // empty: the portal's own key
  } cases[] = {
      {"{}", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {R"({"sign_with_other_key":true})", ""},
      {R"({"server_time_offset_s":-600})", ""},
      {R"({"server_time_offset_s":600})", ""},
      {R"({"omit_server_time":true})", ""},
      {R"({"oversize":true})", ""},  // cut at 1 MiB, the envelope no longer parses
      {R"({"raw_body":"not json"})", ""},
  };
  // The rounds break the answer in different ways but must look the same to the customer; only the
  // log line tells more. The time offsets of 600 seconds are ten minutes, well outside the five
  // that the next test stays within.
  for (const Case& c : cases) {
    log_ = std::make_shared<log::RecordingLogger>();
    knobs(c.knobs);
    Client cl = client();
    if (!c.key.empty()) cl.PublicKeyB64 = c.key;
    Outcome o = cl.Join("", kCode);
    // `expectFailure` and `expectOneLog` report their own lines on failure; the trace adds which
    // knobs were in force.
    SCOPED_TRACE(c.knobs);
    expectFailure(o, kReasonUntrusted, kMessageUntrusted);
    expectOneLog(kNotTrusted);
  }
}

TEST_F(JoinTest, FreshnessAllowsFiveMinutesEitherWay) {
  // The limit is 300 seconds. Staying ten short of it leaves room for the time that passes between
  // signing and checking.
  for (int offset : {-290, 290}) {
    knobs(R"({"server_time_offset_s":)" + std::to_string(offset) + "}");
    EXPECT_TRUE(client().Join("", kCode).OK) << offset;
  }
}

// "JOINED" shows that states are matched with their letter case. The expected lines are raw
// strings, so the `\n` in the second is a backslash and an "n": the log must hold the escaped
// form, not a line break.
TEST_F(JoinTest, UnknownStateIsUntrustedAndNamedInLog) {
  struct Case {
    std::string state, log;
  } cases[] = {
      {"JOINED", R"(portal: join answer had state "JOINED", which this version does not know)"},
      {"weird\n", R"(portal: join answer had state "weird\n", which this version does not know)"},
  };
  for (const Case& c : cases) {
    log_ = std::make_shared<log::RecordingLogger>();
    knobs(json::Write(json::Value::Object({{"state", json::Value::String(c.state)}})));
    Outcome o = client().Join("", kCode);
    expectFailure(o, kReasonUntrusted, kMessageUnknownState);
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_EQ(logs()[0], c.log);
  }
}

// The body is compared as text, so the order of the members and the lack of white space count too.
// A case number of nothing but white space, U+3000 included, must leave the `case` member out.
TEST_F(JoinTest, RequestShape) {
  struct Case {
    std::string url_suffix, case_number, body;
  } cases[] = {
      {"", "", R"({"action":"join","code":"123456789","machine_id":"machine-1"})"},
      {"/", " \u3000 ", R"({"action":"join","code":"123456789","machine_id":"machine-1"})"},
      {"//", " C-1001 ",
       R"({"action":"join","case":"C-1001","code":"123456789","machine_id":"machine-1"})"},
  };
  for (const Case& c : cases) {
    // Clears the recorded requests, so that exactly one can be expected in each round.
    ASSERT_TRUE(portal_->Reset());
    Client cl = client();
    // With "/" or "//" at the end of the base address, the path must still arrive with a single
    // leading slash.
    cl.PortalURL += c.url_suffix;
    EXPECT_TRUE(cl.Join(c.case_number, "123 456 789").OK);
    std::vector<json::Value> seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    const json::Value& r = seen[0];
    EXPECT_EQ(r.getString("method"), "POST");
    EXPECT_EQ(r.getString("path"), "/api/v1/session") << c.url_suffix;
    EXPECT_EQ(r.getString("body"), c.body);
    const json::Value* headers = r.find("headers");
    // Fatal, because the next lines go through the pointer.
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(headers->getString("content-type"), "application/json");
    // The number comes from `CORVANE_AGENT_VERSION`, so this line has to change together with the
    // build's definition.
    EXPECT_EQ(headers->getString("user-agent"), "KEST-Corvane/1.1.0");
  }
}

TEST_F(JoinTest, SlowPortalTimesOutAsUnreachable) {
  knobs(R"({"delay_ms":30000})");
  Client cl = client();
  cl.HTTPTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  Outcome o = cl.Join("", kCode);
  auto took = std::chrono::steady_clock::now() - start;
  expectFailure(o, kReasonUnreachable, kMessageUnreachable);
  expectOneLog(kRequestFailed);
  // The bound sits far above the 300 ms time-out, to allow for a slow machine, and far below the
  // 30 seconds the portal waits, so passing it means the client gave up by itself.
  EXPECT_LT(took, 10s) << "the portal's answer came first";
}

// An answer whose body breaks off before its declared length was sent, but not read.
TEST_F(JoinTest, AnswerThatBreaksOffIsUnreachable) {
  // Declares 100 bytes but sends 8, up to the colon. The status line is a complete 200, so the
  // failure belongs to reading the body and gets a log prefix other than `kRequestFailed`.
  RawAnswerServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         "Content-Length: 100\r\n\r\n{\"data\":");
  Client cl = client();
  cl.PortalURL = server.url();
  expectFailure(cl.Join("", kCode), kReasonUnreachable, kMessageUnreachable);
  expectOneLog("portal: join answer could not be read: ");
}

// The most memory the process has held so far, in bytes.
std::size_t peakMemory() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<std::size_t>(use.ru_maxrss) * 1024;
}

// Answers that never end, from the portal or from a proxy on the way: each ends as "unreachable"
// within its time-out, with the agent's own reason in the log, and costs no memory to speak of.
TEST_F(JoinTest, EndlessAnswersEndAtTheAgentsOwnBounds) {
  const std::string chunkedThenTrailers =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  const std::string refusalThenTrailers =
      "HTTP/1.1 407 Proxy Authentication Required\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  constexpr std::string_view kHeadersTooLarge = "the answer's header fields passed 64 KiB";
  constexpr std::string_view kTooSlow = "no whole answer within 2000 ms";
  struct Case {
    std::string name;
    std::string answer, endless;
    const char* proxy_variable;  // the portal is reached through the server as this proxy
    std::string_view reason;     // at the end of the log line
  } cases[] = {
      {"trailers without end", chunkedThenTrailers, "a:\r\n", nullptr, kHeadersTooLarge},
      {"header fields without end", "HTTP/1.1 200 OK\r\n", "X-A: b\r\n", nullptr, kHeadersTooLarge},
      {"trailers through an http proxy", chunkedThenTrailers, "a:\r\n", "http_proxy",
       kHeadersTooLarge},
      {"a proxy's refusal with trailers", refusalThenTrailers, "a:\r\n", "https_proxy",
       kHeadersTooLarge},
      {"a proxy's refusal streamed",
       "HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Content-Length: 1000000000000\r\n\r\n",
       std::string(4096, 'x'), "https_proxy", kTooSlow},
  };
  ScopedEnv noExceptions("no_proxy", nullptr), noExceptionsUpper("NO_PROXY", nullptr);
  ScopedEnv noAll("all_proxy", nullptr), noAllUpper("ALL_PROXY", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<log::RecordingLogger>();
    RawAnswerServer server(c.answer, c.endless);
    Client cl = client();
    cl.HTTPTimeout = 2s;
    cl.PortalURL = server.url();
    std::optional<ScopedEnv> proxy;
    if (c.proxy_variable != nullptr) {
      proxy.emplace(c.proxy_variable, server.url().c_str());
      cl.PortalURL = std::string_view(c.proxy_variable) == "http_proxy" ? "http://portal.test"
                                                                          : "https://portal.test";
    }
    const std::size_t peakBefore = peakMemory();
    const auto start = std::chrono::steady_clock::now();
    Outcome o = cl.Join("", kCode);
    const auto took = std::chrono::steady_clock::now() - start;
    expectFailure(o, kReasonUnreachable, kMessageUnreachable);
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_TRUE(logs()[0].ends_with(c.reason)) << logs()[0];
    // The alternatives are a minute and more, or never.
    EXPECT_LT(took, 15s);
    EXPECT_LT(peakMemory() - peakBefore, 16 * 1024 * 1024);
  }
}

TEST_F(JoinTest, ZeroTimeoutMeansTheDefaultNotNoTime) {
  // The delay makes the test tell the two meanings apart: a time-out taken literally as zero would
  // end before the answer, while the default of 20 seconds easily covers 600 ms.
  knobs(R"({"delay_ms":600})");
  Client cl = client();
  cl.HTTPTimeout = 0s;
  EXPECT_TRUE(cl.Join("", kCode).OK);
  cl.HTTPTimeout = -1s;
  EXPECT_TRUE(cl.Join("", kCode).OK);
}

TEST_F(JoinTest, RedirectsFollowedLikeThePlatformClient) {
  const int elsewhere = closedPort();
  struct Case {
    int status;
    std::string to;
    bool joined;
    std::string second_method;  // of the request at the redirect target; empty: none
    std::string log;            // the one log line begins so, when the join failed
    std::vector<std::uint16_t> reachable = {};  // the confinement's ports; empty: any
  } cases[] = {
      {307, "/moved/session", true, "POST", ""},
      {308, "/moved/session", true, "POST", ""},
      {301, "/moved/session", false, "GET", "portal: join answered HTTP 405"},
      {302, "/moved/session", false, "GET", "portal: join answered HTTP 405"},
      {303, "/moved/session", false, "GET", "portal: join answered HTTP 405"},
      // The other 3xx are answers, not redirects, whatever Location they name.
      {300, "/moved/session", false, "", "portal: join answered HTTP 300"},
      {304, "/moved/session", false, "", "portal: join answered HTTP 304"},
      {305, "/moved/session", false, "", "portal: join answered HTTP 305"},
      {306, "/moved/session", false, "", "portal: join answered HTTP 306"},
      {307, "ftp://127.0.0.1/moved", false, "", std::string(kRequestFailed)},
      {307, "file:///etc/passwd", false, "", std::string(kRequestFailed)},
      // A port the confinement leaves closed is refused as that, before anything is sent.
      {307, "http://127.0.0.1:" + std::to_string(elsewhere) + "/moved/session", false, "",
       std::string(kRequestFailed), {53, 80, 443, static_cast<std::uint16_t>(portal_->port())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.to);
    ASSERT_TRUE(portal_->Reset());
    log_ = std::make_shared<log::RecordingLogger>();
    knobs(json::Write(json::Value::Object({{"redirect_status", json::Value::Integer(c.status)},
                                           {"redirect_to", json::Value::String(c.to)}})));
    SetReachablePorts(c.reachable);
    Outcome o = client().Join("", kCode);
    SetReachablePorts({});
    EXPECT_EQ(o.OK, c.joined);
    std::vector<json::Value> seen = requests();
    if (!c.joined) {
      EXPECT_EQ(o.Reason, kReasonUnreachable);
      expectOneLog(c.log);
    }
    if (!c.reachable.empty()) {
      ASSERT_EQ(logs().size(), 1u);
      EXPECT_TRUE(logs()[0].ends_with("refused a redirect to port " + std::to_string(elsewhere) +
                                      ", which this agent's confinement does not let it reach"))
          << logs()[0];
    }
    if (c.second_method.empty()) {
      EXPECT_EQ(seen.size(), 1u);
      continue;
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].getString("path"), c.to);
    EXPECT_EQ(seen[1].getString("method"), c.second_method);
    EXPECT_EQ(seen[1].getString("body"), c.joined ? seen[0].getString("body") : "");
  }
}

// A front end that sends the agent round in circles gets 10 more requests, not more.
TEST_F(JoinTest, RedirectLoopEndsAfterTen) {
  RawAnswerServer server("HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\n"
                         "Content-Length: 0\r\n\r\n");
  Client cl = client();
  cl.PortalURL = server.url();
  expectFailure(cl.Join("", kCode), kReasonUnreachable, kMessageUnreachable);
  expectOneLog(kRequestFailed);
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(logs()[0].ends_with("stopped after 10 redirects")) << logs()[0];
}

TEST_F(JoinTest, MissingLogSinkChangesNoOutcome) {
  for (std::string_view k : {"{}", R"({"status":500})", R"({"state":"JOINED"})",
                             R"({"sign_with_other_key":true})", R"({"refuse_message":" "})"}) {
    knobs(k);
    // The `refuse_message` knob shows only when a code is refused, so that round sends one the
    // portal does not accept.
    std::string code = k.find("refuse") != std::string_view::npos ? "111111111" : "123456789";
    Outcome with = client().Join("", code);
    Client silent = client();
    // `logf` tests the pointer before using it; the rounds cover a join, a refusal and failures
    // that would write a line.
    silent.Logger = nullptr;
    Outcome without = silent.Join("", code);
    SCOPED_TRACE(std::string(k));
    EXPECT_EQ(without.OK, with.OK);
    EXPECT_EQ(without.Reason, with.Reason);
    EXPECT_EQ(without.Message, with.Message);
    EXPECT_EQ(without.Code, with.Code);
    EXPECT_EQ(without.Case, with.Case);
    EXPECT_EQ(without.Company, with.Company);
    EXPECT_EQ(without.Capability, with.Capability);
    // Two separate joins need not get the same session identifier, so only its presence is
    // compared.
    EXPECT_EQ(without.SessionID.empty(), with.SessionID.empty());
  }
}

// Calls `PostJSON` itself, since `Join` does not pass on the `truncated` flag. For a body of 10
// bytes, a limit of 10 is not a cut, 9 drops the last byte, and 0 leaves an empty body; each is
// still a result and not an error. The 404 shows that judging the status is left to the caller.
TEST_F(JoinTest, PostJSONCutsTheBodyWithoutFailing) {
  struct Case {
    std::size_t max_body;
    std::string want;
    bool truncated;
  } cases[] = {
      {10, "0123456789", false},
      {9, "012345678", true},
      {0, "", true},
  };
  knobs(R"({"raw_body":"0123456789","status":404})");
  for (const Case& c : cases) {
    auto answer = PostJSON(portal_->url() + "/api/v1/session", "{}", "t", 5s, c.max_body);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, c.want) << c.max_body;
    EXPECT_EQ(answer->truncated, c.truncated) << c.max_body;
  }

  // Takes back the fixed body and the 404 set above, so that the oversized answer is what arrives.
  knobs(R"({"raw_body":null,"status":200,"oversize":true})");
  // Without a limit argument the default applies, which the size check below shows to be
  // `kMaxAnswerBytes`.
  auto answer = PostJSON(portal_->url() + "/api/v1/session", "{}", "t", 5s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.size(), kMaxAnswerBytes);
  EXPECT_TRUE(answer->truncated);
}

// The portal over HTTPS with a certificate from a test CA: trusted only when SSL_CERT_FILE names
// that CA, never through the system's own store.
TEST(JoinTLSTest, CertificateMustChainToTrustedCA) {
  char dir_template[] = "/tmp/corvane-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string script =
      "cd '" + dir + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj /CN=corvane-test-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << script;

  auto started = DevPortal::Start({"--tls-cert", dir + "/server.pem", "--tls-key",
                                   dir + "/server.key", "--code", std::string(kCode)});
  ASSERT_TRUE(started) << started.error().message();
  DevPortal& portal = **started;
  ASSERT_TRUE(portal.url().starts_with("https://")) << portal.url();

  auto logger = std::make_shared<log::RecordingLogger>();
  Client cl{.PortalURL = portal.url(),
            .PublicKeyB64 = portal.publicKey(),
            .MachineID = "machine-1",
            .HTTPTimeout = 5s,
            .Logger = logger};
  {
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv path("SSL_CERT_DIR", nullptr);
    Outcome o = cl.Join("", kCode);
    EXPECT_EQ(o.Reason, kReasonUnreachable);
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_TRUE(logger->lines()[0].starts_with(kRequestFailed)) << logger->lines()[0];
  }
  {
    ScopedEnv file("SSL_CERT_FILE", (dir + "/ca.pem").c_str());
    Outcome o = cl.Join("", kCode);
    EXPECT_TRUE(o.OK) << o.Reason << " " << (logger->lines().size() > 1 ? logger->lines().back() : "");

    // A redirect from https to plain http would put the code and the machine identifier in
    // clear: refused before it is followed, and logged as that.
    RawAnswerServer plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(portal.SetKnobs(json::Write(json::Value::Object(
        {{"redirect_status", json::Value::Integer(307)},
         {"redirect_to", json::Value::String(plain.url() + "/moved/session")}}))));
    o = cl.Join("", kCode);
    EXPECT_EQ(o.Reason, kReasonUnreachable);
    EXPECT_TRUE(logger->lines().back().starts_with(kRequestFailed)) << logger->lines().back();
    EXPECT_NE(logger->lines().back().find("refused a redirect from https to plain http"),
              std::string::npos) << logger->lines().back();
  }
  started->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::portal
