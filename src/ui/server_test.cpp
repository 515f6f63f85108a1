#include "ui/server.hpp"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/budget.hpp"
#include "base/codec.hpp"
#include "ui/embedded.hpp"
#include "ui/http_util.hpp"
#include "testing/fake_join.hpp"
#include "testing/window.hpp"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Client;
using testing::Do;
using testing::GatedJoin;
using testing::Harness;
using testing::HttpResponse;

// The small pages of the test catalogue (testing/window.hpp) in English, for a browser that asks
// for no language of its own.
const std::string kSmallPageHead =
    "<!doctype html><html lang=en dir=ltr><meta charset=utf-8><meta name=color-scheme "
    "content=\"light dark\"><title>KEST Corvane</title><style>p{font:1rem/1.6 "
    "system-ui,sans-serif;margin:2em}</style><p>";
const std::string kRefusal = kSmallPageHead + "Only the agent opens this window.</p>";

// The order of the directives matters to policyWithNonce, which replaces the first 'unsafe-inline'
// it finds: that has to remain the one of script-src, ahead of the one of style-src.
const std::string kPolicyNoNonce =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The page's scripts and styles run under its nonce alone, none from an address.
std::string policyWithNonce(const std::string& nonce) {
  const std::string both = "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";
  std::string p = kPolicyNoNonce;
  return p.replace(p.find(both), both.size(),
                   "script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce + "'");
}

// The headers that every answer carries, refusals of heads that could not be read included.
void expectSecurityHeaders(const HttpResponse& r, const std::string& what) {
  EXPECT_TRUE(r.header("Content-Security-Policy").starts_with("default-src 'self'; ")) << what;
  EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin") << what;
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
}

// Linux lists one folder per thread of the process under /proc/self/task, so the number of entries
// is the number of threads at that moment, the test's own included.
int threadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The value of the page's nonce attribute in the given quotes, or "" when it has none.
std::string pageNonce(const std::string& page, char quote = '"') {
  // The quote is part of what is searched for, so an unquoted nonce counts as none. In nonce="abc"
  // the match is 7 characters long, start then points at the a, and the text up to the next quote
  // of the same kind is returned; without a closing quote the result is empty.
  const std::string attr = std::string("nonce=") + quote;
  std::size_t start = page.find(attr);
  if (start == std::string::npos) return "";
  start += attr.size();
  std::size_t end = page.find(quote, start);
  return end == std::string::npos ? "" : page.substr(start, end - start);
}

// Gives each test a server of its own, already listening with the harness's default options. A
// test that needs other options cannot use it, since they are read when the server is built.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { h.Start(); }
  // Runs after the test's own clients are gone, as those are locals of the test body. The result
  // is dropped on purpose: a connection still busy after two seconds is not what these tests
  // judge. The check for null covers a set-up that failed before there was a server.
  void TearDown() override {
    if (h.server) (void)h.server->Shutdown(std::chrono::steady_clock::now() + 2s);
  }
  Harness h;
};

// The page without the right token: the refusal's text, and under the answer's own nonce the
// script that lets the window's tab, reloaded, ask again with its token. Nothing of the window.
void expectRefusalPage(const HttpResponse& r, const std::string& token, const std::string& what) {
  EXPECT_EQ(r.status, 403) << what;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << what;
  EXPECT_TRUE(r.body.ends_with("<p>Only the agent opens this window.</p>")) << what << ": " << r.body;
  const std::string nonce = pageNonce(r.body);
  ASSERT_EQ(nonce.size(), 22u) << what;
  EXPECT_EQ(r.header("Content-Security-Policy"), policyWithNonce(nonce)) << what;
  EXPECT_NE(r.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos) << what;
  EXPECT_NE(r.body.find("sessionStorage.getItem(\"corvane.t\")"), std::string::npos) << what;
  EXPECT_EQ(r.body.find(token), std::string::npos) << what;
  EXPECT_EQ(r.body.find("CORVANE_TOKEN"), std::string::npos) << what;
  EXPECT_EQ(r.body.find(" style="), std::string::npos) << what << ": the policy refuses style attributes";
}

TEST_F(ServerTest, PageRefusedWithoutTheRightToken) {
  std::string t = h.token();
  const std::string targets[] = {
      "/",
      "/?t=",
      "/?t=wrong",
      "/?t=" + t.substr(0, t.size() - 1),
      "/?t=" + t + "x",
      "/?t=" + std::string(1, t[0] == 'A' ? 'B' : 'A') + t.substr(1),
      "/index.html",
      "/?T=" + t,
  };
  for (const auto& target : targets) {
    auto r = h.Get(target);
    ASSERT_TRUE(r) << target;
    expectRefusalPage(*r, t, target);
  }
}

// Both ways to the page are tried, and the nonce in the body is held against the one in the header
// of the same answer: if they differed, a browser would refuse to run the page's script.
TEST_F(ServerTest, PageWithTokenCarriesAFreshNonceEachTime) {
  std::string nonces[2];
  for (int i = 0; i < 2; ++i) {
    // The second address puts another parameter first, so the token has to be found by its name in
    // the query and not by its position.
    const std::string target = i == 0 ? "/?t=" + h.token() : "/index.html?a=1&t=" + h.token();
    auto r = h.Get(target);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("window.KEST_TOKEN = \"" + h.token() + "\""), std::string::npos);
    EXPECT_EQ(r->body.find("%%"), std::string::npos) << "every placeholder is filled in";
    nonces[i] = pageNonce(r->body);
    // 22 characters is what 16 bytes take in unpadded base64: 128 bits at 6 bits a character is
    // 21.3, rounded up.
    ASSERT_EQ(nonces[i].size(), 22u);
    EXPECT_EQ(r->header("Content-Security-Policy"), policyWithNonce(nonces[i]));
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
  }
  // A nonce made once per server instead of once per answer would pass all the checks in the loop
  // and fail only here.
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(ServerTest, EveryAnswerCarriesTheSecurityHeaders) {
  const Call calls[] = {
      {.target = "/app.css"},
      {.target = "/missing.css"},
      {.target = "/favicon.ico"},
      {.method = "POST", .target = "/"},
      {.target = "/", .host = "localhost:1"},
      {.target = "/api/state"},
  };
  for (const auto& call : calls) {
    auto r = Do(h.port(), call);
    ASSERT_TRUE(r) << call.target;
    expectSecurityHeaders(*r, call.method + " " + call.target);
    EXPECT_EQ(r->header("Content-Security-Policy"), kPolicyNoNonce) << call.target;
    EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("Pragma"), "no-cache");
    EXPECT_EQ(r->count("X-Content-Type-Options"), 1u) << call.target;
  }
}

TEST_F(ServerTest, HeadGetsTheHeadWithoutBodyAndKeepsTheConnection) {
  Client c(h.port());
  const Call head{.method = "HEAD", .target = "/?t=" + h.token()};
  ASSERT_TRUE(c.Send(testing::Format(h.port(), head)));
  // The flag tells the client that no body follows, whatever Content-Length says; without it the
  // client would wait for bytes that a HEAD answer never carries.
  auto r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto page = h.Get("/?t=" + h.token());
  ASSERT_TRUE(page);
  // The two answers hold different nonces, yet their lengths agree, because a nonce has 22
  // characters each time.
  EXPECT_EQ(r->header("Content-Length"), std::to_string(page->body.size()));

  // Any stray body bytes would be read as the start of the next answer.
  ASSERT_TRUE(c.Send(testing::Format(h.port(), {.method = "HEAD", .target = "/app.css"})));
  r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The length of the test's app.css as GET would send it: 18 characters and the line feed.
  EXPECT_EQ(r->header("Content-Length"), "19");
  ASSERT_TRUE(c.Send(testing::Format(h.port(), {.target = "/app.js"})));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "'use strict';\n");
}

// The method is judged before anything else about the target: "/" comes without a token and
// "/nothing" does not exist, yet both get 405 and not 403 or 404.
TEST_F(ServerTest, WrongMethodGets405) {
  for (std::string target : {"/", "/index.html", "/app.css", "/nothing"}) {
    for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
      auto r = Do(h.port(), {.method = method, .target = target, .body = "x=1"});
      ASSERT_TRUE(r) << method << " " << target;
      EXPECT_EQ(r->status, 405) << method << " " << target;
      EXPECT_EQ(r->header("Allow"), "GET, HEAD");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->body, "method not allowed\n");
    }
  }
}

TEST_F(ServerTest, OnlyTheExactHostIsServed) {
  const std::string port = std::to_string(h.port());
  const std::string hosts[] = {"localhost:" + port, "127.0.0.1", "127.0.0.1:" + port + "0",
                               "127.0.0.1:0" + port, "LOCALHOST:" + port, "evil.example", ""};
  for (const auto& host : hosts) {
    // The token is right in each of these requests, so the host is the only reason left for the
    // refusal.
    auto r = Do(h.port(), {.target = "/?t=" + h.token(), .host = host});
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 403) << host;
    EXPECT_EQ(r->body, "forbidden\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  }
  // An absolute address names its own host, which counts instead of the header.
  auto r = Do(h.port(), {.target = "http://127.0.0.1:" + port + "/app.css", .host = "evil.example"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The reverse case: here the header is the one that gets other requests served, and the foreign
  // host in the target still leads to a refusal.
  r = Do(h.port(), {.target = "http://evil.example/app.css"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(ServerTest, StaticFiles) {
  const struct {
    std::string target;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"/app.css", 200, "text/css; charset=utf-8", "body { margin: 0 }\n"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "'use strict';\n"},
      {"/i18n.json", 200, "application/json; charset=utf-8", std::string(testing::kTestCatalogue)},
      {"/img/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"/font.WOFF2", 200, "font/woff2", "wOF2"},
      {"/notes", 200, "application/octet-stream", "plain"},
      {"/x/../app.js", 200, "text/javascript; charset=utf-8", "'use strict';\n"},
      {"/../../app.js", 200, "text/javascript; charset=utf-8", "'use strict';\n"},
      {"//app.css", 200, "text/css; charset=utf-8", "body { margin: 0 }\n"},
      {"/app.css/", 200, "text/css; charset=utf-8", "body { margin: 0 }\n"},
      {"/%61pp.css?v=2", 200, "text/css; charset=utf-8", "body { margin: 0 }\n"},
      {"/APP.CSS", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/app.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/img", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/%2e%2e/index.html", 403, "text/html; charset=utf-8", std::string(kRefusal)},
  };
  for (const auto& c : cases) {
    auto r = h.Get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->header("Content-Type"), c.type) << c.target;
    if (c.body == kRefusal) {
      expectRefusalPage(*r, h.token(), c.target);
      continue;
    }
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_EQ(r->header("Content-Length"), std::to_string(c.body.size())) << c.target;
  }
}

// A page anywhere can ask the customer's browser to load "http://127.x.y.z:PORT/app.css" as a
// style sheet for every port, and tell the window's port by the one that loads. What the
// browser fetches for a page of another site, or of another port of the same address (the same
// site), is refused before anything is served; only a top-level navigation to the page or the
// launch route gets through, since that is how the window is opened. A client that sends no
// such header (an older browser, a program) is served as before.
TEST_F(ServerTest, WhatAnotherSiteAsksForIsRefused) {
  const std::string page = "/?t=" + h.token();
  const std::string launch = h.server->LaunchURL().substr(h.server->LaunchURL().find("/open/"));
  const struct {
    std::string site, mode, dest, target;
    int status;
  } cases[] = {
      {"cross-site", "no-cors", "style", "/app.css", 403},
      {"cross-site", "no-cors", "script", "/app.js", 403},
      {"cross-site", "cors", "empty", "/i18n.json", 403},
      {"cross-site", "no-cors", "image", "/favicon.ico", 403},
      {"same-site", "no-cors", "style", "/app.css", 403},
      {"same-site", "cors", "empty", "/api/state", 403},
      {"cross-site", "navigate", "iframe", page, 403},
      {"cross-site", "navigate", "document", "/app.js", 403},
      {"cross-site", "navigate", "document", "/api/state", 403},
      {"cross-site", "no-cors", "empty", launch, 403},
      {"cross-site", "navigate", "document", page, 200},
      {"same-site", "navigate", "", "/index.html" + page.substr(1), 200},
      {"cross-site", "navigate", "document", "/", 403},  // the refusal page, as without the header
      {"same-origin", "no-cors", "style", "/app.css", 200},
      {"none", "navigate", "document", page, 200},
      {"", "", "", "/app.js", 200},
      {"cross-site", "navigate", "document", launch, 303},
  };
  for (const auto& c : cases) {
    const std::string what = c.site + " " + c.mode + " " + c.dest + " " + c.target;
    Call call{.target = c.target};
    if (!c.site.empty()) call.headers["Sec-Fetch-Site"] = c.site;
    if (!c.mode.empty()) call.headers["Sec-Fetch-Mode"] = c.mode;
    if (!c.dest.empty()) call.headers["Sec-Fetch-Dest"] = c.dest;
    if (c.target.starts_with("/api/")) call.headers["X-Corvane-Token"] = h.token();
    auto r = Do(h.port(), call);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    expectSecurityHeaders(*r, what);
    if (c.status == 403 && c.target != "/" && !c.target.starts_with("/open/")) {
      EXPECT_EQ(r->body, "forbidden\n") << what;
    }
  }
  EXPECT_EQ(h.logger->CountOf("used a second time"), 0u) << "a refused load does not use the launch address";
}

// A 204 answer has no body by definition, and HTTP forbids a Content-Length on it, hence the count
// of 0 and not a length of "0".
TEST_F(ServerTest, FaviconIsNoContent) {
  auto r = h.Get("/favicon.ico");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->count("Content-Length"), 0u);
  EXPECT_EQ(r->body, "");
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  const std::string requests[] = {
      "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "NOT A REQUEST\r\n\r\n",
  };
  for (const auto& req : requests) {
    Client c(h.port());
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 400) << req;
    expectSecurityHeaders(*r, req);
    EXPECT_TRUE(c.WaitClosed(2s)) << req;
  }
}

// Browsers send the cookies of every program on 127.0.0.1, so a large head is still served;
// only one past the usual 1 MiB is refused.
TEST_F(ServerTest, LargeHeadIsServedAndOversizedHeadRefused) {
  // 60000 bytes pass. The second filler is 1048576 + 8192 = 1056768 bytes, so the head is over 1
  // MiB by the cookie alone and the result does not hang on the exact size of the other fields.
  const struct {
    std::size_t filler;
    int status;
  } cases[] = {{60000, 200}, {(1 << 20) + 8192, 431}};
  for (const auto& tc : cases) {
    Client c(h.port());
    std::string req = "GET /app.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) +
                      "\r\nCookie: a=" + std::string(tc.filler, 'a') + "\r\n\r\n";
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r) << tc.filler;
    EXPECT_EQ(r->status, tc.status) << tc.filler;
    // After 431 the rest of the head has no meaning for the server, so the connection cannot be
    // reused and has to end.
    if (tc.status == 431) {
      EXPECT_TRUE(c.WaitClosed(2s));
    }
  }
}

// What any local program may send. Each row is one request on its own connection: the answer
// it gets, and whether the connection ends after it. A refusal always ends it, so a stranger
// cannot keep descriptors by collecting refusals; a head may be as long as the head's limit in
// one field, which is what a browser carrying many cookies of 127.0.0.1 sends.
TEST_F(ServerTest, AbusiveHeadsGetAnAnswerAndNeverEndTheServer) {
  const std::string host = "127.0.0.1:" + std::to_string(h.port());
  const std::string page = "/?t=" + h.token();
  std::string cookies;
  for (int i = 0; i < 17; ++i) cookies += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(4000, 'v');
  std::string shortFields;
  while (shortFields.size() < (1u << 20) + 4096) shortFields += "A: b\r\n";
  const struct {
    std::string name;
    std::string request;
    int status;
    bool closes;
  } cases[] = {
      {"value over 64 KiB", "GET " + page + " HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n", 200, false},
      {"name over 64 KiB", "GET " + page + " HTTP/1.1\r\nHost: " + host + "\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", 200, false},
      {"17 cookies of 4 KB", "GET " + page + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookies + "\r\n\r\n", 200, false},
      {"one field of nearly 1 MiB", "GET /app.css HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + std::string((1 << 20) - 100, 'c') + "\r\n\r\n", 200, false},
      {"endless short fields", "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + shortFields, 431, true},
      {"wrong Host", "GET " + page + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, true},
      {"page without token", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403, true},
      {"no such file", "GET /nope.css HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404, true},
      {"wrong method", "DELETE /app.css HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405, true},
      {"API without token", "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403, true},
      {"bad target", "GET /%zz HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) {
    Client client(h.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    auto r = client.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    expectSecurityHeaders(*r, c.name);
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed(2s)) << c.name;
    } else {
      EXPECT_FALSE(client.WaitClosed(200ms)) << c.name << ": a served request keeps its connection";
    }
  }
  auto r = h.Get(page);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// At the cap a newcomer is served, and the connection active longest ago gives way.
TEST_F(ServerTest, AtTheConnectionCapTheLongestIdleGivesWay) {
  std::vector<std::unique_ptr<Client>> idle;
  // Fills the server exactly to its cap. The clients connect one after another, so index 0 is the
  // connection that has been idle longest, and the checks below rely on that order.
  for (std::size_t i = 0; i < limits::kWindowConnections; ++i) {
    idle.push_back(std::make_unique<Client>(h.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The newest of them becomes the most recently active one.
  ASSERT_TRUE(idle.back()->Send(testing::Format(h.port(), {.target = "/app.css"})));
  ASSERT_TRUE(idle.back()->Read());
  // Two newcomers, kept open: each is served, and each takes the place of the oldest idle one.
  Client first(h.port()), second(h.port());
  // Both newcomers are already connected when the first request is sent. They have to stay open
  // until the checks after the loop, or their places would be free again.
  for (Client* c : {&first, &second}) {
    ASSERT_TRUE(c->Send(testing::Format(h.port(), {.target = "/app.css"})));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(idle[0]->WaitClosed(2s));
  EXPECT_TRUE(idle[1]->WaitClosed(2s));
  // Two newcomers may cost two connections and no more. The third oldest staying open rules out a
  // server that clears a whole batch at once.
  EXPECT_FALSE(idle[2]->WaitClosed(100ms));
  ASSERT_TRUE(idle.back()->Send(testing::Format(h.port(), {.target = "/app.js"})));
  auto r = idle.back()->Read();
  ASSERT_TRUE(r) << "the active connection is kept";
  EXPECT_EQ(r->status, 200);
}

// A flood of newcomers does not push out the customer's kept-alive connection, even when it is
// the one active longest ago: strangers' connections give way first.
TEST_F(ServerTest, AtTheConnectionCapStrangersGiveWayBeforeTheCustomersConnection) {
  // The poll carries this run's token and is answered 200. That is all that sets the customer's
  // connection apart from the strangers, which send nothing.
  const testing::Call poll{.target = "/api/state", .headers = {{"X-Corvane-Token", h.token()}}};
  Client customer(h.port());
  ASSERT_TRUE(customer.Send(testing::Format(h.port(), poll)));
  auto first = customer.Read();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  std::vector<std::unique_ptr<Client>> strangers;
  // Counting starts at 1 because the customer's connection already takes one place; together they
  // reach the cap exactly, and the newcomer after them is the first that needs room.
  for (std::size_t i = 1; i < limits::kWindowConnections; ++i) {
    strangers.push_back(std::make_unique<Client>(h.port()));
    ASSERT_TRUE(strangers.back()->connected());
  }
  Client newcomer(h.port());
  ASSERT_TRUE(newcomer.Send(testing::Format(h.port(), {.target = "/app.css"})));
  auto served = newcomer.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // The customer connected and was active before any stranger, so by age alone its connection
  // would have been the one to go.
  EXPECT_TRUE(strangers[0]->WaitClosed(2s)) << "the oldest stranger makes room";
  ASSERT_TRUE(customer.Send(testing::Format(h.port(), poll)));
  auto again = customer.Read();
  ASSERT_TRUE(again) << "the customer's connection is kept";
  EXPECT_EQ(again->status, 200);
}

// Unfinished heads together may hold only the budget; past it the one holding the most goes.
// What the window's connections hold of the byte budget, read on the loop.
std::size_t heldOnLoop(Harness& h) {
  // The budget belongs to the loop, so it is read by a task posted there, and the caller waits for
  // the number. Capturing locals by reference works because get() does not return before the task
  // has set the value. The loop must be running, and calling this from the loop itself would wait
  // for ever.
  std::promise<std::size_t> held;
  boost::asio::post(h.runtime->Loop(), [&] { held.set_value(ByteBudget::Of(h.runtime->Loop()).Total()); });
  return held.get_future().get();
}

// The budget counts the room the buffers take, which grows by more than the bytes that came, so
// the limit is set from what the first two hold once their bytes are in.
TEST_F(ServerTest, PastTheByteBudgetTheBiggestUnfinishedHeadIsClosed) {
  auto total = [&] { return heldOnLoop(h); };
  const std::string host = "127.0.0.1:" + std::to_string(h.port());
  // Ends in the middle of the Cookie field, so whatever is appended belongs to a head that is
  // still unfinished, and its bytes stay in the buffer.
  const std::string start = "GET /app.css HTTP/1.1\r\nHost: " + host + "\r\nCookie: ";
  Client big(h.port()), small(h.port()), third(h.port());
  // 1000 KiB is the most prominent holder but stays under the head's own limit of 1 MiB. Otherwise
  // this connection would be refused with 431 and the budget would never come into play.
  ASSERT_TRUE(big.Send(start + std::string(1000 * 1024, 'b')));
  ASSERT_TRUE(small.Send(start + std::string(20 * 1024, 's')));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (total() < 1020 * 1024 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(total(), 1020u * 1024);
  // Leaves 100 KiB of room above what the first two hold. From at least 1020 KiB held, the limit
  // is at least 1120 KiB; the third client's 250 KiB would make 1270, which is over. Once the big
  // one is gone, roughly 270 KiB remain and both others fit.
  ByteBudget::Of(h.runtime->Loop()).SetLimit(total() + 100 * 1024);
  // Nothing is over the limit yet, so the big head has to survive until the newcomer's bytes
  // arrive; closing it already would mean the limit was not what decided.
  EXPECT_FALSE(big.WaitClosed(300ms));
  // The newcomer's 250 KiB take the total over; the biggest holder goes, not the newcomer.
  ASSERT_TRUE(third.Send(start + std::string(250 * 1024, 't')));
  EXPECT_TRUE(big.WaitClosed(10s));
  // The others finish their requests and are served.
  for (Client* c : {&small, &third}) {
    // The first line end closes the Cookie field and the second ends the head, so the requests
    // that were held back become complete.
    ASSERT_TRUE(c->Send("\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Served and waiting for their next request, they hold nothing.
  std::size_t held = 1;
  // The client can read its answer before the loop has given the buffers back, so the total is
  // asked for up to 50 times, 20 ms apart, before it is judged.
  for (int i = 0; i < 50 && held != 0; ++i) {
    held = heldOnLoop(h);
    if (held != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(held, 0u);
}

// The bytes the allocator has handed out and not had back, on every thread.
std::size_t memoryInUse() {
  // glibc counts large blocks, which it maps one by one, in hblkhd and not in uordblks. Both are
  // needed, because buffers near a megabyte are usually of the mapped kind.
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A connection that was answered and waits for its next request keeps nothing of the last one:
// not the request, not the buffer that grew for its long target. What the client already sent of
// its next request is kept in a buffer of that size, and the budget counts what that buffer takes.
TEST_F(ServerTest, AnAnsweredConnectionKeepsNoLargeBuffer) {
  auto total = [&] { return heldOnLoop(h); };
  struct Case {
    std::string next;  // sent right after the request, before its answer is read
    std::size_t most;  // what the connection may still hold once answered
  } cases[] = {{"", 0}, {"G", limits::kWindowKeptAnswerBytes}};
  for (const auto& c : cases) {
    Client client(h.port());
    std::string request = testing::Format(h.port(), {.target = "/app.css?q=" + std::string(1'000'000, 'q')}) + c.next;
    [[maybe_unused]] const std::size_t before = memoryInUse();  // compared below, outside AddressSanitizer
    ASSERT_TRUE(client.Send(request));
    std::string().swap(request);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::size_t held = total();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (held > c.most && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      held = total();
    }
    EXPECT_LE(held, c.most) << "pipelined: '" << c.next << "'";
#ifndef __SANITIZE_ADDRESS__  // which keeps freed memory aside
    // What the budget does not see is freed too: the request's texts.
    const std::size_t after = memoryInUse();
    EXPECT_LT(after > before ? after - before : 0, 256u * 1024) << "pipelined: '" << c.next << "'";
#endif
    EXPECT_FALSE(client.WaitClosed(100ms)) << "the connection is kept for its next request; pipelined: '" << c.next << "'";
  }
}

// A step that throws ends its own connection with one log line; the loop and the server go on.
TEST(ServerTestFaults, AThrowingStepClosesOnlyItsConnection) {
  Harness h;
  // Throws for one name and passes the others on to the test's files. The lookup is given names
  // with their folder, so a request for "/boom.css" arrives here as "web/boom.css".
  auto files = [](std::string_view name) -> std::optional<std::string_view> {
    if (name == "web/boom.css") throw std::runtime_error("planted fault");
    return testing::TestFiles(name);
  };
  // Built by hand instead of through the harness's Start, to give the server the throwing lookup.
  // The server is then stored in the harness, whose port and Get the rest of the test uses.
  auto s = Server::newWithIndex(testing::kTestPage, h.opts, files);
  ASSERT_TRUE(s.has_value());
  h.server = *s;
  ASSERT_TRUE(h.server->Start().has_value());
  Client c(h.port());
  ASSERT_TRUE(c.Send(testing::Format(h.port(), {.target = "/boom.css"})));
  EXPECT_TRUE(c.WaitClosed(2s));
  // The text of the exception ends the log line. Exactly one line is expected for the one failing
  // request.
  EXPECT_EQ(h.logger->CountOf("ui: connection closed after an internal error: planted fault"), 1u);
  auto r = h.Get("/app.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  (void)h.server->Shutdown(std::chrono::steady_clock::now() + 2s);
}

TEST_F(ServerTest, AnswerToAnUnreadBodyClosesTheConnection) {
  Client c(h.port());
  // The method is refused on the head alone, so 100000 bytes of body are under way that no handler
  // wants.
  std::string req = testing::Format(h.port(), {.method = "POST", .target = "/", .body = std::string(100000, 'x')});
  ASSERT_TRUE(c.Send(req));
  // Closing a TCP socket while received bytes are still unread makes the kernel send a reset, and
  // a reset can discard an answer the client has not read yet. The server therefore has to deal
  // with the rest of the body before it closes, and this read fails if it does not.
  auto r = c.Read();
  ASSERT_TRUE(r) << "the answer arrives whole, not cut off by a reset";
  EXPECT_EQ(r->status, 405);
  // The header announces the close, so a client does not send its next request on a connection
  // that is about to end.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(3s));
}

// 127.0.0.1 is where other accounts' programs listen and where they can leave files, workers
// and storage in the customer's browser for any port the window might take later. A window
// left to choose its own address takes one of 127.0.0.0/8 that nobody served before, and only
// that address counts as its host.
TEST(ServerTestAddress, EachRunListensOnAnAddressOfItsOwn) {
  std::vector<std::string> seen;
  for (int run = 0; run < 2; ++run) {
    Harness h;
    h.opts.Address.clear();
    h.Start();
    const std::string url = h.server->URL();
    ASSERT_TRUE(url.starts_with("http://127.")) << url;
    const std::string address = url.substr(7, url.find(':', 7) - 7);
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_NE(address, "127.0.1.1");
    const std::string host = address + ":" + std::to_string(h.port());
    EXPECT_EQ(url, "http://" + host + "/?t=" + h.token());
    EXPECT_TRUE(h.server->LaunchURL().starts_with("http://" + host + "/open/"));
    EXPECT_TRUE(h.logger->Has("ui: window served at http://" + host + "/"));
    for (const auto& [asked, want] : std::vector<std::pair<std::string, int>>{
             {host, 200}, {"127.0.0.1:" + std::to_string(h.port()), 403}, {address, 403}}) {
      Client c(h.port(), 5s, address);
      ASSERT_TRUE(c.connected()) << address;
      ASSERT_TRUE(c.Send(testing::Format(h.port(), {.target = "/?t=" + h.token(), .host = asked})));
      auto r = c.Read();
      ASSERT_TRUE(r) << asked;
      EXPECT_EQ(r->status, want) << asked;
    }
    seen.push_back(address);
  }
  EXPECT_NE(seen[0], seen[1]) << "two runs drew the same address";
}

// While the window listens, no program of another account can take its address and port, not
// with the socket options that share a port, nor through the wildcard address, so none can
// answer in its place.
TEST(ServerTestAddress, AnotherAccountCannotBindTheWindowsAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind as another account";
  Harness h;
  h.opts.Address.clear();
  h.Start();
  const std::string url = h.server->URL();
  const std::string address = url.substr(7, url.find(':', 7) - 7);
  for (const std::string& at : {address, std::string("0.0.0.0")}) {
    const int got = testing::RunAs(54322, [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return 100;
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(h.port()));
      ::inet_pton(AF_INET, at.c_str(), &sa.sin_addr);
      const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      return rc == 0 ? 0 : (errno == EADDRINUSE ? 1 : 101);
    });
    EXPECT_EQ(got, 1) << at << ": 0 bound, 1 refused as in use, 10x another failure";
  }
}

TEST(ServerTestAddress, RandomLoopbackAddressesStayInsideLoopback) {
  std::set<std::string> drawn;
  for (int i = 0; i < 2000; ++i) {
    auto a = RandomLoopbackAddress();
    ASSERT_TRUE(a.has_value());
    unsigned b1 = 0, b2 = 0, b3 = 0, b4 = 0;
    char end = 0;
    ASSERT_EQ(std::sscanf(a->c_str(), "%u.%u.%u.%u%c", &b1, &b2, &b3, &b4, &end), 4) << *a;
    EXPECT_EQ(b1, 127u) << *a;
    EXPECT_TRUE(b2 < 256 && b3 < 256 && b4 > 0 && b4 < 255) << *a;
    EXPECT_NE(*a, "127.0.0.1");
    EXPECT_NE(*a, "127.0.1.1");
    drawn.insert(*a);
  }
  EXPECT_GT(drawn.size(), 1900u) << "addresses repeat far more often than chance";
}

TEST_F(ServerTest, LogsWhereTheWindowIsServed) {
  EXPECT_TRUE(h.logger->Has("ui: window served at http://127.0.0.1:" + std::to_string(h.port()) +
                            "/ (token in the address the browser was given)"));
  // Anyone who can read the log would otherwise have the key to the window. Only URL() puts
  // address and token together.
  EXPECT_FALSE(h.logger->Has(h.token()));
  EXPECT_EQ(h.server->URL(), "http://127.0.0.1:" + std::to_string(h.port()) + "/?t=" + h.token());
}

TEST(ServerTestCreation, NewWithIndexErrors) {
  Harness h;
  // The page has a valid nonce placeholder and lacks only the token's. Without a place for the
  // token the page could never call the API, so building the server fails early instead of serving
  // it.
  auto noToken = Server::newWithIndex("<html><script nonce=\"%%NONCE%%\"></script>", h.opts, testing::TestFiles);
  ASSERT_FALSE(noToken.has_value());
  EXPECT_EQ(noToken.error().message(), "ui: index.html carries no %%TOKEN%% placeholder");

  Options noState = h.opts;
  noState.State = nullptr;
  auto missing = Server::newWithIndex(testing::kTestPage, noState, testing::TestFiles);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "ui: Options.State is required");

  // Unlike the state, the logger may be missing: the server must then discard its lines and not
  // fail or dereference null.
  Options noLogger = h.opts;
  noLogger.Logger = nullptr;
  EXPECT_TRUE(Server::newWithIndex(testing::kTestPage, noLogger, testing::TestFiles).has_value());
}

TEST(ServerTestCreation, PageWithoutNonceAttributeUsesThePolicyWithoutNonce) {
  // Unquoted, the placeholder is not the attribute and stays as it is.
  const std::string pages[] = {
      "<script>var t=\"%%TOKEN%%\";</script>",
      "<script nonce=%%NONCE%%>var t=\"%%TOKEN%%\";</script>",
  };
  for (const auto& page : pages) {
    // The page is fixed when the server is built, so each variant needs a harness and a server of
    // its own.
    Harness h;
    h.Start(page);
    auto r = h.Get("/?t=" + h.token());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Security-Policy"), kPolicyNoNonce) << page;
    std::string want = page;
    // 9 is the length of %%TOKEN%%. The rest of the page must come back unchanged, so in the
    // second variant the unquoted %%NONCE%% is expected in the body as it was written.
    want.replace(want.find("%%TOKEN%%"), 9, h.token());
    EXPECT_EQ(r->body, want);
    (void)h.server->Shutdown(std::chrono::steady_clock::now() + 1s);
  }
  {
    Harness h;
    // Single quotes around the placeholder make it an attribute just as double quotes do, so this
    // page gets a real nonce and the policy that names it.
    h.Start("<script nonce='%%NONCE%%'>var t='%%TOKEN%%';</script>");
    auto r = h.Get("/?t=" + h.token());
    ASSERT_TRUE(r);
    std::string nonce = pageNonce(r->body, '\'');
    ASSERT_EQ(nonce.size(), 22u);
    EXPECT_EQ(r->header("Content-Security-Policy"), policyWithNonce(nonce));
  }
}

TEST(ServerTestCreation, PersistedChoicesAreLoaded) {
  // A missing value means that the file is not written at all, which differs from an empty file;
  // both have to lead to the defaults.
  const struct {
    std::optional<std::string> lang;
    std::optional<std::string> terms;
    // White space around the language is dropped, so "  ta \r\n" gives ta, while a word such as
    // Hindi that is no language code leaves the default.
    std::string wantLang;
    // True needs a complete JSON object whose accepted member is the boolean true: the string
    // "true", a cut-off object or an array do not count. The member's name is matched without
    // regard to case, unknown members are ignored, and a record of an old terms version still
    // counts as accepted.
    bool wantTerms;
  } cases[] = {
      {"hi\n", std::nullopt, "hi", false},
      {"  ta \r\n", std::nullopt, "ta", false},
      {"zh-Hant-TW", std::nullopt, "zh-Hant-TW", false},
      {"EN\n", std::nullopt, "en", false},
      {"Hindi\n", std::nullopt, "en", false},
      {"", std::nullopt, "en", false},
      {std::nullopt, "{\"accepted\": true, \"accepted_at\": \"2020-01-01T00:00:00Z\", "
                     "\"agent_version\": \"0.9\", \"terms_version\": \"1999-01-01\", \"x\": [1]}",
       "en", true},
      {std::nullopt, "{\"accepted\": false}", "en", false},
      {std::nullopt, "{\"Accepted\": true}", "en", true},
      {std::nullopt, "null", "en", false},
      {std::nullopt, "{\"accepted\": \"true\"}", "en", false},
      {std::nullopt, "{\"accepted\": true", "en", false},
      {std::nullopt, "[true]", "en", false},
      {std::nullopt, "", "en", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    Harness h;
    h.opts.LangPath = dir.Join("lang");
    h.opts.TermsAcceptedPath = dir.Join("terms_accepted");
    if (c.lang) testing::WriteWhole(h.opts.LangPath, *c.lang);
    if (c.terms) testing::WriteWhole(h.opts.TermsAcceptedPath, *c.terms);
    // The files have to be written before this call, because building the server is what reads
    // them. It is never started: the state is already filled when newWithIndex returns.
    auto s = Server::newWithIndex(testing::kTestPage, h.opts, testing::TestFiles);
    ASSERT_TRUE(s.has_value());
    Snapshot snap = h.state->Snapshot();
    EXPECT_EQ(snap.Lang, c.wantLang) << c.lang.value_or("(no file)");
    EXPECT_EQ(snap.AcceptedTerms, c.wantTerms) << c.terms.value_or("(no file)");
  }
}

// What stands in the place of the language file or the terms record is used only when it is a
// small regular file of the agent's own: a pipe, a device, a link or a folder is passed over at
// once with one line saying why, and the window starts with its defaults.
TEST(ServerTestCreation, PersistedChoicesInPlantedFilesAreIgnoredAtOnce) {
  const struct {
    std::string name;
    // Returns nothing because the ASSERT macros inside leave the function with a plain return,
    // which only compiles in one without a result.
    std::function<void(const std::string& path, const std::string& dir)> plant;
    std::string why;
  } cases[] = {
      {"pipe", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const std::string& p, const std::string&) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "a symbolic link, not followed"},
      {"link to a good file",
       [](const std::string& p, const std::string& dir) {
         // The link's target holds a record that would be accepted if it were read, so the terms
         // staying unaccepted proves that the link was not followed.
         testing::WriteWhole(dir + "/elsewhere", "{\"accepted\": true}");
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), p.c_str()), 0);
       },
       "a symbolic link, not followed"},
      {"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "not a regular file"},
      {"over 64 KiB", [](const std::string& p, const std::string&) { testing::WriteWhole(p, std::string(70000, ' ')); },
       "more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Each object stands once in place of the language file and once in place of the terms record,
    // while the other file is simply missing.
    for (const std::string file : {"lang", "terms_accepted"}) {
      testing::TempDir dir;
      Harness h;
      h.opts.LangPath = dir.Join("lang");
      h.opts.TermsAcceptedPath = dir.Join("terms_accepted");
      const std::string path = dir.Join(file);
      c.plant(path, dir.Join(""));
      // Opening a pipe for reading normally blocks until someone writes to it, and /dev/zero never
      // ends. A reader that did not look at the kind of file first would hang in this call.
      auto s = Server::newWithIndex(testing::kTestPage, h.opts, testing::TestFiles);
      ASSERT_TRUE(s.has_value()) << c.name;
      EXPECT_EQ(h.state->Snapshot().Lang, "en") << c.name << " as " << file;
      EXPECT_FALSE(h.state->Snapshot().AcceptedTerms) << c.name << " as " << file;
      const auto lines = h.logger->lines();
      // One line for the planted file, and none for the other one: a file that does not exist is
      // the ordinary first run and is not worth a message.
      ASSERT_EQ(lines.size(), 1u) << c.name << " as " << file;
      EXPECT_TRUE(lines[0].starts_with("ui: the ")) << lines[0];
      EXPECT_NE(lines[0].find(path + " was not used ("), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    }
  }
}

TEST(ServerTestCreation, CompiledInPageMakesTheServer) {
  Harness h;
  auto s = Server::New(h.opts);
  // Passes in both kinds of build: with the page compiled in, the server must be made, and without
  // it the error must say so.
  if (EmbeddedFile("web/index.html")) {
    EXPECT_TRUE(s.has_value()) << s.error().message();
  } else {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("ui: the window's page is missing from this build: "));
  }
}

// The window's own page, served as the agent serves it: each request shows the view of the state
// of that moment, in the language the customer chose, else the browser's.
TEST(ServerTestPage, ThePageComesFilledForTheStateAndLanguageOfNow) {
  Harness h;
  auto page = EmbeddedFile("web/index.html");
  ASSERT_TRUE(page);
  auto created = Server::newWithIndex(*page, h.opts, EmbeddedFile);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  h.server = *created;
  ASSERT_TRUE(h.server->Start().has_value());
  const auto shown = [](const std::string& body, const std::string& id) {
    std::size_t at = body.find("id=\"" + id + "\"");
    std::string tag = body.substr(at, body.find('>', at) - at);
    return tag.find(" hidden") == std::string::npos;
  };
  const struct {
    std::string what;
    std::function<void()> before;  // what happens in the window or the agent first
    std::string acceptLanguage;
    std::string html;  // the root element as served
    std::string view;
  } steps[] = {
      {"a fresh agent and a Hindi browser", [] {}, "hi-IN,hi;q=0.9", "<html lang=\"hi\" dir=\"ltr\">", "view-terms"},
      {"English chosen in the window outweighs the browser",
       [&] { EXPECT_EQ(h.Api("POST", "lang", R"({"lang":"en"})")->status, 200); }, "hi-IN",
       "<html lang=\"en\" dir=\"ltr\">", "view-terms"},
      {"the terms accepted and Urdu chosen",
       [&] {
         EXPECT_EQ(h.Api("POST", "terms", R"({"accepted":true})")->status, 200);
         EXPECT_EQ(h.Api("POST", "lang", R"({"lang":"ur"})")->status, 200);
       },
       "", "<html lang=\"ur\" dir=\"rtl\">", "view-code"},
      {"a session running", [&] { h.state->SetSession("joining", "Waiting.", ""); }, "en",
       "<html lang=\"ur\" dir=\"rtl\">", "view-session"},
      {"a refused code", [&] { h.state->SetSession("refused", "No.", "refused"); }, "en",
       "<html lang=\"ur\" dir=\"rtl\">", "view-error"},
      // The portal's own sentence is shown in English as it came, even where it looks like the
      // page's placeholder for the nonce.
      {"a refusal in English that names the nonce's placeholder",
       [&] {
         EXPECT_EQ(h.Api("POST", "lang", R"({"lang":"en"})")->status, 200);
         h.state->SetSession("refused", "Code %%NONCE%% was refused.", "refused");
       },
       "", "<html lang=\"en\" dir=\"ltr\">", "view-error"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    Call call{.target = "/?t=" + h.token()};
    if (!step.acceptLanguage.empty()) call.headers["Accept-Language"] = step.acceptLanguage;
    auto r = Do(h.port(), call);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(step.html), std::string::npos);
    for (std::string v : {"loading", "terms", "code", "session", "error", "closed", "stopped"}) {
      EXPECT_EQ(shown(r->body, "view-" + v), "view-" + v == step.view) << v;
    }
    // The token, the nonce and the policy are as on any page.
    EXPECT_NE(r->body.find("window.CORVANE_TOKEN = \"" + h.token() + "\""), std::string::npos);
    const std::string nonce = pageNonce(r->body);
    EXPECT_EQ(r->header("Content-Security-Policy"), policyWithNonce(nonce));
    std::size_t uses = 0, attributes = 0;
    for (std::size_t at = r->body.find(nonce); at != std::string::npos; at = r->body.find(nonce, at + 1)) ++uses;
    for (std::size_t at = r->body.find("nonce=\"" + nonce + "\""); at != std::string::npos;
         at = r->body.find("nonce=\"" + nonce + "\"", at + 1)) {
      ++attributes;
    }
    EXPECT_EQ(uses, attributes) << "the nonce is in the page's nonce attributes only";
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
  }
  auto r = Do(h.port(), Call{.target = "/?t=" + h.token()});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(">Code %%NONCE%% was refused.</p>"), std::string::npos);
  (void)h.server->Shutdown(std::chrono::steady_clock::now() + 2s);
}

TEST(EmbeddedTest, CompiledInFilesAreTheWebFolder) {
  std::filesystem::path web = CORVANE_WEB_DIR;
  std::vector<std::string> onDisk;
  // A build without the folder is legal: the list then stays empty, and the comparison below
  // demands that nothing was compiled in either.
  if (std::filesystem::is_directory(web)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(web)) {
      if (!e.is_regular_file()) continue;
      std::string name = "web/" + std::filesystem::relative(e.path(), web).string();
      onDisk.push_back(name);
      auto embedded = EmbeddedFile(name);
      ASSERT_TRUE(embedded.has_value()) << name;
      EXPECT_EQ(*embedded, testing::ReadWhole(e.path().string())) << name;
    }
  }
  // A folder is walked in no particular order, while the lists are compared position by position.
  // The compiled-in names must come sorted, too.
  std::sort(onDisk.begin(), onDisk.end());
  std::vector<std::string> names;
  for (auto n : EmbeddedNames()) names.emplace_back(n);
  EXPECT_EQ(names, onDisk);
  // Only whole file names are found; the folder, with or without its slash, is not an entry.
  EXPECT_FALSE(EmbeddedFile("web").has_value());
  EXPECT_FALSE(EmbeddedFile("web/").has_value());
  EXPECT_FALSE(EmbeddedFile("web/no-such-file").has_value());
}

// The stored form of every file is its bytes on disk, compressed: a file edited after the
// build shows here.
TEST(EmbeddedTest, StoredFormsAreTheWebFolderCompressed) {
  std::filesystem::path web = CORVANE_WEB_DIR;
  ASSERT_FALSE(StoredFiles().empty());
  for (const StoredFile& f : StoredFiles()) {
    std::string onDisk = testing::ReadWhole((web / f.name.substr(4)).string());
    EXPECT_EQ(EmbeddedStored(f.name), &f) << f.name;
    EXPECT_EQ(f.size, onDisk.size()) << f.name;
    EXPECT_TRUE(f.gzip().starts_with("\x1f\x8b")) << f.name;
    EXPECT_LT(f.gzip().size(), onDisk.size()) << f.name;
    EXPECT_TRUE(Gunzip(f.gzip(), f.size) == onDisk) << f.name;
  }
  EXPECT_EQ(EmbeddedStored("web"), nullptr);
  EXPECT_EQ(EmbeddedStored("web/APP.CSS"), nullptr);
  EXPECT_EQ(EmbeddedStored("web/zzz"), nullptr);
  EXPECT_EQ(EmbeddedStored(""), nullptr);
}

TEST(EmbeddedTest, GunzipTakesOnlyOneWholeMemberOfTheRecordedSize) {
  const StoredFile* f = EmbeddedStored("web/app.js");
  ASSERT_NE(f, nullptr);
  const std::string good(f->gzip());
  ASSERT_TRUE(Gunzip(good, f->size));
  std::string flipped = good;
  // Flips a single bit in the middle, which is inside the compressed data and away from both
  // header and trailer.
  flipped[flipped.size() / 2] ^= 0x10;
  std::string badCheck = good;
  // The trailer is 8 bytes long: 4 of CRC-32, then 4 of length. The sixth byte from the end is
  // thus the third byte of the check sum, and the data before it remains intact.
  badCheck[badCheck.size() - 6] ^= 0x01;  // in the trailer's CRC-32
  // The recorded size has to match exactly, so one byte more and one byte less both fail. Each
  // other row changes one thing about a stream that was shown to unpack just above.
  const struct {
    std::string what;
    std::string gzip;
    std::size_t size;
  } cases[] = {
      {"a damaged stream", flipped, f->size},
      {"a wrong check sum", badCheck, f->size},
      {"cut short", good.substr(0, good.size() - 1), f->size},
      {"bytes after the member", good + "x", f->size},
      {"a longer recorded size", good, f->size + 1},
      {"a shorter recorded size", good, f->size - 1},
      {"nothing", "", f->size},
      {"not gzip", "plain text", 10},
  };
  for (const auto& c : cases) EXPECT_FALSE(Gunzip(c.gzip, c.size)) << c.what;
}

// A server around the compiled-in files, as the agent runs it.
class CompiledInServerTest : public ::testing::Test {
 protected:
  // Goes through New, so it takes the compiled-in page and the stored gzip forms with their
  // validators. In a build without the page the set-up fails here with the server's own message.
  void SetUp() override {
    auto s = Server::New(h.opts);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    h.server = *s;
    ASSERT_TRUE(h.server->Start().has_value());
  }
  void TearDown() override {
    if (h.server) (void)h.server->Shutdown(std::chrono::steady_clock::now() + 2s);
  }
  std::optional<HttpResponse> get(const std::string& target,
                                  std::map<std::string, std::string> headers,
                                  const std::string& method = "GET") {
    return Do(h.port(), Call{.method = method, .target = target, .headers = std::move(headers)});
  }
  // The reference for what the server sends is read from the folder and not from the compiled-in
  // table, so a mistake in the table cannot confirm itself.
  static std::string onDisk(std::string_view name) {
    return testing::ReadWhole(std::string(CORVANE_WEB_DIR) + "/" + std::string(name));
  }
  Harness h;
};

TEST_F(CompiledInServerTest, FilesTravelCompressedWhenTheBrowserAcceptsIt) {
  const struct {
    std::string acceptEncoding;  // "-": no Accept-Encoding header at all
    bool gzip;
  } encodings[] = {
      {"gzip, deflate, br, zstd", true},
      {"*", true},
      {"-", false},
      {"gzip;q=0, deflate", false},
      {"identity", false},
  };
  const struct {
    std::string name;
    std::string type;
  } files[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"i18n.json", "application/json; charset=utf-8"},
  };
  for (const auto& file : files) {
    const StoredFile* stored = EmbeddedStored("web/" + file.name);
    ASSERT_NE(stored, nullptr) << file.name;
    const std::string plain = onDisk(file.name);
    for (const auto& e : encodings) {
      const std::string what = file.name + " with " + e.acceptEncoding;
      std::map<std::string, std::string> headers;
      if (e.acceptEncoding != "-") headers["Accept-Encoding"] = e.acceptEncoding;
      auto r = get("/" + file.name, headers);
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, 200) << what;
      EXPECT_EQ(r->header("Content-Type"), file.type) << what;
      EXPECT_EQ(r->header("Vary"), "Accept-Encoding") << what;
      EXPECT_EQ(r->header("Cache-Control"), "no-store") << what;
      EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size())) << what;
      if (e.gzip) {
        EXPECT_EQ(r->header("Content-Encoding"), "gzip") << what;
        EXPECT_LT(r->body.size(), plain.size()) << what;
        EXPECT_TRUE(Gunzip(r->body, plain.size()) == plain) << what;
      } else {
        EXPECT_EQ(r->count("Content-Encoding"), 0u) << what;
        EXPECT_TRUE(r->body == plain) << what;
      }
    }
  }
}

// Every answer is "no-store", so a browser that revalidates holds a copy some other server gave
// it: one that served this address before the agent, with the agent's own files' validators
// copied (the first 32 hex digits of the file's SHA-256, and "-gzip"). It is always sent the
// whole file, and no answer carries a validator to copy.
TEST_F(CompiledInServerTest, ACopiedValidatorIsNeverConfirmed) {
  for (std::string name : {"app.css", "app.js", "i18n.json"}) {
    const std::string plain = onDisk(name);
    const std::string digits = HexLower(Sha256(plain)).substr(0, 32);
    for (const auto& [encoding, tag] : std::vector<std::pair<std::string, std::string>>{
             {"gzip", "\"" + digits + "-gzip\""}, {"gzip", "W/\"" + digits + "-gzip\""},
             {"identity", "\"" + digits + "\""}, {"gzip", "*"}}) {
      const std::string what = name + " " + tag;
      auto r = get("/" + name, {{"Accept-Encoding", encoding}, {"If-None-Match", tag}});
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, 200) << what;
      EXPECT_EQ(r->count("ETag"), 0u) << what;
      EXPECT_EQ(r->count("Last-Modified"), 0u) << what;
      EXPECT_EQ(r->header("Cache-Control"), "no-store") << what;
      EXPECT_TRUE((encoding == "gzip" ? Gunzip(r->body, plain.size()) : r->body) == plain) << what;
    }
  }
}

// The window's script and style sheet travel inside the page, under its nonce, and the policy
// lets nothing run or style the page from an address: a copy of "app.js" that some other
// server left in the browser's cache for this origin has no way in.
TEST_F(CompiledInServerTest, ThePageCarriesItsScriptAndStyleSheetInline) {
  auto r = get("/?t=" + h.token(), {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string nonce = pageNonce(r->body);
  ASSERT_EQ(nonce.size(), 22u);
  EXPECT_EQ(r->header("Content-Security-Policy"), policyWithNonce(nonce));
  for (const auto& [name, open, close] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"app.js", "<script type=\"module\" nonce=\"", "</script>"}, {"app.css", "<style nonce=\"", "</style>"}}) {
    EXPECT_NE(r->body.find(open + nonce + "\">" + onDisk(name) + close), std::string::npos) << name;
    EXPECT_EQ(r->body.find("\"" + name + "\""), std::string::npos) << name << " is still named";
  }
  EXPECT_EQ(r->body.find(" src="), std::string::npos);
  EXPECT_EQ(r->body.find("<link rel=\"stylesheet\""), std::string::npos);
}

TEST(ServerTestCreation, AFileThatWouldEndItsElementEarlyIsNotWrittenIn) {
  const struct {
    std::string what;
    std::string page;
    std::string name;
    std::string content;
    std::string error;
  } cases[] = {
      {"a script that ends itself", "<script src=app.js></script>%%TOKEN%%", "web/app.js",
       "var a = '</SCRIPT>';", "ui: web/app.js cannot be written into the page: it holds </script"},
      {"a script that opens a comment", "<script src=\"app.js\"></script>%%TOKEN%%", "web/app.js",
       "if (a <!--b) {}", "ui: web/app.js cannot be written into the page: it holds <!--"},
      {"a style sheet that ends itself", "<link rel=stylesheet href=app.css>%%TOKEN%%", "web/app.css",
       "a{}</style><script>", "ui: web/app.css cannot be written into the page: it holds </style"},
      {"a script with the token's placeholder", "<script src='app.js'></script>%%TOKEN%%", "web/app.js",
       "var t = '%%TOKEN%%';", "ui: web/app.js cannot be written into the page: it holds %%TOKEN%%"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto s = Server::newWithIndex(c.page, h.opts, [&](std::string_view name) -> std::optional<std::string_view> {
      if (name == c.name) return std::string_view(c.content);
      return testing::TestFiles(name);
    });
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
  }
}

TEST_F(CompiledInServerTest, HeadGetsTheHeadOfTheFormThatWouldBeSent) {
  const StoredFile* stored = EmbeddedStored("web/i18n.json");
  ASSERT_NE(stored, nullptr);
  auto gz = get("/i18n.json", {{"Accept-Encoding", "gzip"}}, "HEAD");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->status, 200);
  EXPECT_EQ(gz->header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz->header("Content-Length"), std::to_string(stored->gzipSize));
  auto plain = get("/i18n.json", {}, "HEAD");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->count("Content-Encoding"), 0u);
  EXPECT_EQ(plain->header("Content-Length"), std::to_string(stored->size));
  // A HEAD answer keeps the connection, so nothing of a body may follow it unasked.
  Client c(h.port());
  Call head{.method = "HEAD", .target = "/app.js", .headers = {{"Accept-Encoding", "gzip"}}};
  ASSERT_TRUE(c.Send(testing::Format(h.port(), head) + testing::Format(h.port(), {.target = "/favicon.ico"})));
  auto first = c.Read(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 204);
}

// Repeated list fields count as one list: a browser or proxy may split them.
TEST_F(CompiledInServerTest, RepeatedListFieldsAreReadAsOneList) {
  const StoredFile* stored = EmbeddedStored("web/app.js");
  ASSERT_NE(stored, nullptr);
  std::string request = testing::Format(h.port(), {.target = "/app.js"});
  request.insert(request.size() - 2, "Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n");
  Client c(h.port());
  ASSERT_TRUE(c.Send(request));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Encoding"), "gzip");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(stored->gzipSize));
}

TEST_F(CompiledInServerTest, OnlyStaticFilesAreCompressed) {
  const std::map<std::string, std::string> gzip = {{"Accept-Encoding", "gzip"}};
  auto page = get("/?t=" + h.token(), gzip);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page is filled in anew for each request, with a fresh nonce, so there is neither a stored
  // gzip form of it nor a validator that could hold.
  EXPECT_EQ(page->count("Content-Encoding"), 0u);
  EXPECT_EQ(page->count("ETag"), 0u);
  EXPECT_NE(page->body.find(h.token()), std::string::npos);
  const struct {
    std::string target;
    int status;
  } refused[] = {{"/index.html", 403}, {"/x/../index.html", 403}, {"/missing.js", 404},
                 {"/APP.JS", 404}, {"/web/app.js", 404}, {"/api/state", 403}};
  for (const auto& c : refused) {
    auto r = get(c.target, gzip);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->count("Content-Encoding"), 0u) << c.target;
    EXPECT_EQ(r->count("ETag"), 0u) << c.target;
    // These answers are the same whatever the browser accepts, so they must not claim to vary.
    EXPECT_EQ(r->count("Vary"), 0u) << c.target;
  }
}

TEST(ServerTestLifecycle, ShutdownWithoutStartReturnsAtOnce) {
  Harness h;
  auto s = Server::newWithIndex(testing::kTestPage, h.opts, testing::TestFiles);
  ASSERT_TRUE(s.has_value());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Shutdown(t0 + 30s).has_value());
  // The deadline lies 30 seconds ahead, so finishing in under 10 means that Shutdown saw there was
  // nothing to wait for. The wide gap keeps a slow machine from failing the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "it waited for the deadline";
  EXPECT_EQ((*s)->Port(), 0);
}

TEST(ServerTestLifecycle, ShutdownClosesIdleConnectionsWellBeforeTheDeadline) {
  Harness h;
  h.Start();
  Client fresh(h.port());  // connected, has sent nothing
  Client kept(h.port());   // kept alive after one answer
  ASSERT_TRUE(kept.Send(testing::Format(h.port(), {.target = "/app.css"})));
  ASSERT_TRUE(kept.Read());
  auto t0 = std::chrono::steady_clock::now();
  auto done = h.server->Shutdown(t0 + 30s);
  EXPECT_TRUE(done.has_value()) << done.error().message();
  // Neither connection has an answer in progress, so both can be closed at once; waiting on them
  // would use up the 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "it waited for the deadline";
  EXPECT_TRUE(fresh.WaitClosed(5s));
  EXPECT_TRUE(kept.WaitClosed(5s));
  Client late(h.port());
  EXPECT_FALSE(late.connected()) << "the listener is closed";
  // A second call finds the work done and reports success, so an owner may shut down again without
  // keeping track.
  EXPECT_TRUE(h.server->Shutdown(std::chrono::steady_clock::now() + 1s).has_value());
}

TEST(ServerTestLifecycle, ShutdownLetsAnAnswerInProgressFinish) {
  auto gate = std::make_shared<GatedJoin>();
  Harness h;
  h.opts.Join = gate->func();
  h.Start();
  h.state->SetAcceptedTerms(true);
  std::optional<HttpResponse> answer;
  // Needs a thread of its own because the call does not return before the answer, and that is held
  // back by the gate.
  std::thread client([&] { answer = h.Api("POST", "join", "{\"code\":\"123456789\"}"); });
  ASSERT_TRUE(gate->WaitEntered());
  // Opens the gate 200 ms later, while the test's own thread is waiting in Shutdown. The order is
  // what matters: the join must still be running when Shutdown begins.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    gate->Release();
  });
  auto done = h.server->Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(done.has_value());
  // Both threads are joined before the answer is looked at: it is written by the client's thread
  // without a lock, and the join is what makes it visible here.
  client.join();
  releaser.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"ok\":false,\"message\":\"No such code.\",\"reason\":\"refused\"}\n");
}

TEST(ServerTestLifecycle, ShutdownGivesUpAtTheDeadline) {
  auto gate = std::make_shared<GatedJoin>();
  Harness h;
  h.opts.Join = gate->func();
  h.Start();
  h.state->SetAcceptedTerms(true);
  // A bare client sends the request and returns at once, so no second thread is needed: this
  // answer is not expected to arrive.
  Client c(h.port());
  ASSERT_TRUE(c.Send(testing::Format(h.port(), {.method = "POST", .target = "/api/join",
                                                .body = "{\"code\":\"1\"}",
                                                .headers = {{"X-Corvane-Token", h.token()}}})));
  ASSERT_TRUE(gate->WaitEntered());
  auto t0 = std::chrono::steady_clock::now();
  // The gate stays shut throughout the call, so after 300 ms one connection is still busy and the
  // error is due. The lower bound of 290 ms allows for a little imprecision in the timers.
  auto done = h.server->Shutdown(t0 + 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "context deadline exceeded");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10s) << "the join is held until released: only the deadline ends the wait";
  EXPECT_TRUE(c.WaitClosed(5s));
  // The join ends on its own thread later and finds the server stopped; nothing breaks.
  gate->Release();
  // Once the test drops its own pointer, only the join that is still finishing on the pool can
  // keep the server alive. The loop below gives it up to 2 seconds, 100 times 20 ms.
  std::weak_ptr<Server> weak = h.server;
  h.server.reset();
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(weak.expired()) << "the finished join lets go of the server";
}

// Shutdown and the end of the loop leave nothing behind, whatever each connection was doing:
// idle between requests, in the middle of a head or a body, or waiting for the portal. The
// listener and every connection lead back to the logger, so its last owner going shows that
// none of them was kept.
TEST(ServerTestLifecycle, NothingOutlivesShutdownWhateverTheConnectionsDo) {
  auto gate = std::make_shared<GatedJoin>();
  std::weak_ptr<log::RecordingLogger> logger;
  {
    Harness h;
    h.opts.Join = gate->func();
    h.Start();
    h.state->SetAcceptedTerms(true);
    logger = h.logger;
    const auto join = [&](std::string_view body) {
      return testing::Format(h.port(), {.method = "POST", .target = "/api/join", .body = std::string(body),
                                        .headers = {{"X-Corvane-Token", h.token()}}});
    };
    const std::string code = "{\"code\":\"123456789\"}";
    // One connection for each situation. Their order of use matters only for the last: the test
    // goes on once the gate reports that the join is under way.
    Client idle(h.port()), head(h.port()), body(h.port()), joining(h.port());
    ASSERT_TRUE(idle.Send(testing::Format(h.port(), {.target = "/app.css"})));
    ASSERT_TRUE(idle.Read());
    ASSERT_TRUE(head.Send("GET /app.css HTTP/1.1\r\nHost: 127.0.0.1"));
    const std::string whole = join(code);
    // Holds back the last 5 bytes, which lie within the JSON body, so the head is complete and the
    // server is left waiting for the rest.
    ASSERT_TRUE(body.Send(whole.substr(0, whole.size() - 5)));
    ASSERT_TRUE(joining.Send(whole));
    ASSERT_TRUE(gate->WaitEntered());
    (void)h.server->Shutdown(std::chrono::steady_clock::now() + 300ms);
    // The join holds the server and the server holds the logger, so without this the last check
    // could never succeed.
    gate->Release();
  }
  // Stands after the inner block, so the harness and all four clients are gone and any owner left
  // would be one that the server forgot.
  EXPECT_TRUE(logger.expired()) << "a connection or the listener outlived the window";
}

TEST(ServerTestTimeouts, SlowClientsAreCutOff) {
  const struct {
    std::string name;
    ServerTimeouts timeouts;
    // In the trickling case ten pieces take about a second, well past the 400 ms for the head.
    // Each piece is progress, yet the connection must end: the time counts from the start of the
    // head and does not begin again with new bytes.
    std::vector<std::string> steps;  // sent 100 ms apart
  } cases[] = {
      {"head never finished", {.Head = 400ms}, {"GET /app.css HTTP/1.1\r\n"}},
      {"head trickled in", {.Head = 400ms},
       {"GET /app.css HTTP/1.1\r\n", "X-A: 1\r\n", "X-B: 1\r\n", "X-C: 1\r\n", "X-D: 1\r\n",
        "X-E: 1\r\n", "X-F: 1\r\n", "X-G: 1\r\n", "X-H: 1\r\n", "X-I: 1\r\n"}},
      {"nothing sent", {.Head = 400ms}, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.opts.Timeouts = c.timeouts;
    h.Start();
    Client client(h.port());
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (const auto& step : c.steps) {
      // A failed send means that the server has closed already; the loop ends, and the wait below
      // confirms it.
      if (!client.Send(step)) break;
      // Serves as the pause between two pieces and notices a close at the same time.
      if (client.WaitClosed(100ms)) {
        closed = true;
        break;
      }
    }
    if (!closed) closed = client.WaitClosed(15s);
    EXPECT_TRUE(closed) << c.name;
    auto took = std::chrono::steady_clock::now() - t0;
    // The bounds tell which time-out acted. 350 ms is a little under the head's 400 to allow for
    // measuring from the client's side, and 15 seconds lies below the next one, the 30 seconds for
    // a whole request.
    EXPECT_GE(took, 350ms) << c.name;
    EXPECT_LT(took, 15s) << c.name << ": closed by a later time-out, not the head's";
    (void)h.server->Shutdown(std::chrono::steady_clock::now() + 1s);
  }
}

TEST(ServerTestTimeouts, IdleKeptAliveConnectionIsClosed) {
  Harness h;
  // The two time-outs far apart, so that a busy machine cannot blur which one closed it.
  h.opts.Timeouts = {.Head = 200ms, .Idle = 4s};
  h.Start();
  Client c(h.port());
  ASSERT_TRUE(c.Send(testing::Format(h.port(), {.target = "/app.css"})));
  ASSERT_TRUE(c.Read());
  // Five times the head time-out: waiting for the next request is the idle time-out's job.
  EXPECT_FALSE(c.WaitClosed(1s));
  ASSERT_TRUE(c.Send(testing::Format(h.port(), {.target = "/app.js"})));
  ASSERT_TRUE(c.Read());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(20s));
  // The clock here starts only after the client has read the answer, slightly later than the
  // server's own, so a correct close can come a little before 4 seconds have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3900ms);
}

TEST(ServerTestTimeouts, BodyThatNeverArrivesEndsTheConnection) {
  Harness h;
  // The head's time-out stays at its default of 10 seconds and the head arrives complete, so what
  // ends the connection is the limit on the whole request.
  h.opts.Timeouts = {.Request = 500ms};
  h.Start();
  Client c(h.port());
  auto t0 = std::chrono::steady_clock::now();
  // Announces 100 bytes and sends 5, so the body remains incomplete for ever.
  ASSERT_TRUE(c.Send("POST /api/terms HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) +
                     "\r\nX-Corvane-Token: " + h.token() + "\r\nContent-Length: 100\r\n\r\n{\"acc"));
  EXPECT_TRUE(c.WaitClosed(15s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 15s) << "closed by a later time-out, not the request's";
  // A body that was cut off must not take effect, not even in part.
  EXPECT_FALSE(h.state->Snapshot().AcceptedTerms);
}

TEST(ServerTestLoad, IdleConnectionsCostNoThreads) {
  Harness h;
  h.Start();
  // Let the server's own threads settle before counting.
  ASSERT_TRUE(h.Get("/app.css"));
  // Taken after one request has been served, so threads that start late are already in the number.
  const int before = threadCount();
  // As many as the window keeps open, less the one for the last request.
  const int n = static_cast<int>(limits::kWindowConnections) - 1;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Client>(h.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // Half of them kept alive after a request, half never sending anything.
  for (int i = 0; i < n / 2; ++i) {
    ASSERT_TRUE(clients[i]->Send(testing::Format(h.port(), {.target = "/app.css"})));
  }
  // The requests were all sent before the first answer is read, so a server that gave each busy
  // connection a thread would also be caught.
  for (int i = 0; i < n / 2; ++i) ASSERT_TRUE(clients[i]->Read()) << i;
  auto r = h.Get("/app.js");  // accepted after all of them
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Fewer is fine, as an unrelated thread may end in the meantime; what must not happen is growth
  // with the number of connections.
  EXPECT_LE(threadCount(), before);
}

TEST(ServerTestBrowser, FailureShowsTheLaunchAddressNeverTheToken) {
  testing::TempDir dir;
  const struct {
    std::string what;
    std::string browser;
    std::string file;
    std::string why;
  } cases[] = {
      {"no browser", "/nonexistent/kest-test-browser", dir.Join("open.html"),
       "/nonexistent/kest-test-browser: No such file or directory"},
      {"no forwarding file", "true", dir.Join("no-such-folder/open.html"),
       "ui: the browser's forwarding file: write " + dir.Join("no-such-folder/open.html")},
      {"none configured", "true", "", "ui: the browser's forwarding file: none is configured"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.opts.Browser = c.browser;
    h.opts.LaunchFilePath = c.file;
    h.Start();
    ::testing::internal::CaptureStderr();
    h.server->OpenBrowser();
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string bare = "http://127.0.0.1:" + std::to_string(h.port()) + "/";
    EXPECT_NE(err.find(h.server->LaunchURL()), std::string::npos) << c.what << ": the customer can still open it by hand";
    EXPECT_EQ(err.find(h.token()), std::string::npos) << c.what;
    EXPECT_FALSE(h.logger->Has(h.token())) << c.what;
    EXPECT_FALSE(h.logger->Has(h.server->LaunchURL())) << c.what;
    EXPECT_TRUE(h.logger->Has("ui: could not open the browser (" + c.why)) << c.what;
    EXPECT_TRUE(h.logger->Has("). Open this address yourself: " + bare +
                              " (the full address, good for one use, is shown in the terminal)")) << c.what;
  }
}

// Every account can read a process's command line, for as long as the browser runs: the
// browser is given the name of a file that only the customer can read, which sends it on to the
// one-time launch address.
TEST(ServerTestBrowser, TheOpenerIsGivenAFileOnlyTheCustomerCanRead) {
  testing::TempDir dir;
  const std::string opener = dir.Join("opener");
  testing::WriteWhole(opener, "#!/bin/sh\nprintf '%s' \"$1\" >\"$0.tmp\" && mv \"$0.tmp\" \"$0.got\"\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0700), 0);
  Harness h;
  h.opts.Browser = opener;
  h.opts.LaunchFilePath = dir.Join("open.html");
  h.Start();
  const std::string before = h.server->LaunchURL();
  h.server->OpenBrowser();
  std::string got;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; got.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    got = testing::ReadWhole(opener + ".got");
  }
  EXPECT_EQ(got, h.opts.LaunchFilePath);
  struct stat st {};
  ASSERT_EQ(::stat(got.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string launch = h.server->LaunchURL();
  EXPECT_NE(launch, before) << "opening the browser mints a fresh launch address";
  EXPECT_THAT(launch, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/open/[A-Za-z0-9_-]{22}"));
  const std::string page = testing::ReadWhole(got);
  EXPECT_NE(page.find("<meta http-equiv=refresh content=\"0;url=" + launch + "\">"), std::string::npos) << page;
  EXPECT_EQ(page.find(h.token()), std::string::npos);
  EXPECT_TRUE(h.logger->Has("ui: browser opened at http://127.0.0.1:" + std::to_string(h.port()) +
                            "/ (through " + got + ")"));
  EXPECT_FALSE(h.logger->Has(h.token()));
  EXPECT_FALSE(h.logger->Has(launch));
}

// A fresh launch address (as a second start of the agent would ask for, to open the window
// again) puts an end to the one before, and opens the window once itself.
TEST(ServerTestBrowser, AFreshLaunchAddressEndsTheOneBefore) {
  testing::TempDir dir;
  Harness h;
  h.opts.LaunchFilePath = dir.Join("open.html");
  h.Start();
  const auto path = [](const std::string& url) { return url.substr(url.find("/open/")); };
  const std::string first = path(h.server->LaunchURL());
  auto minted = h.server->MintLaunch();
  ASSERT_TRUE(minted.has_value()) << minted.error().message();
  const std::string second = path(h.server->LaunchURL());
  ASSERT_NE(first, second);
  EXPECT_EQ(h.Get(first)->status, 403);
  EXPECT_EQ(h.Get(second)->status, 303);
  ASSERT_TRUE(h.server->MintLaunch().has_value());
  EXPECT_EQ(h.Get(path(h.server->LaunchURL()))->status, 303) << "each fresh address opens the window once";
  EXPECT_FALSE(h.logger->Has("used a second time")) << "an ended address is no alarm";
}

// The one-time address: the path after "/open/" of LaunchURL.
std::string launchPath(const Harness& h) {
  const std::string url = h.server->LaunchURL();
  return url.substr(url.find("/open/"));
}

TEST_F(ServerTest, LaunchAddressOpensTheWindowOnce) {
  const std::string launch = launchPath(h);
  // Its title is the catalogue's, escaped: never the live window's.
  const std::string used = "<!doctype html><html lang=en dir=ltr><meta charset=utf-8><meta name=color-scheme "
                           "content=\"light dark\"><title>Used &lt;once&gt;</title><style>p{font:1rem/1.6 "
                           "system-ui,sans-serif;margin:2em}</style><p>Opened once &amp; no more.</p>";
  const struct {
    std::string what;
    Call call;
    int status;
    std::string body;
  } cases[] = {
      // Neither a wrong method nor a guessed address uses up the real one.
      {"POST", {.method = "POST", .target = launch}, 405, "method not allowed\n"},
      {"HEAD", {.method = "HEAD", .target = launch}, 405, ""},
      {"unknown", {.target = "/open/AAAAAAAAAAAAAAAAAAAAAA"}, 403, used},
      {"one short", {.target = launch.substr(0, launch.size() - 1)}, 403, used},
      {"wrong host", {.target = launch, .host = "localhost:" + std::to_string(h.port())}, 403, "forbidden\n"},
      {"first", {.target = launch}, 303, ""},
      {"second", {.target = launch}, 403, used},
      {"with a query", {.target = launch + "?again=1"}, 403, used},
  };
  const std::string token = h.token();
  for (const auto& c : cases) {
    auto r = Do(h.port(), c.call);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.call.method != "HEAD") {
      EXPECT_EQ(r->body, c.body) << c.what;
    }
    EXPECT_EQ(r->header("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer") << c.what;
    EXPECT_EQ(r->header("Content-Security-Policy"), kPolicyNoNonce) << c.what;
    if (c.status == 303) {
      EXPECT_EQ(r->header("Location"), "/?t=" + token) << c.what;
      EXPECT_EQ(r->header("Clear-Site-Data"), "\"cache\", \"storage\"") << c.what;
    }
    if (c.status == 403 && c.what != "wrong host") {
      EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8") << c.what;
    }
  }
  // The customer's browser asks once, so the second use of the real address means that another
  // program has it: whatever was opened with it, the token it led to no longer works.
  EXPECT_NE(h.token(), token);
  EXPECT_EQ(h.token().size(), 32u);
  EXPECT_EQ(h.Get("/?t=" + token)->status, 403);
  EXPECT_EQ(Do(h.port(), {.target = "/api/state", .headers = {{"X-Corvane-Token", token}}})->status, 403);
  EXPECT_EQ(h.Get("/?t=" + h.token())->status, 200);
  EXPECT_EQ(h.Api("GET", "state")->status, 200);
  EXPECT_EQ(h.logger->CountOf("ui: the one-time launch address was used a second time, which the customer's "
                              "browser never does, so another program knows it; the window's token was "
                              "replaced and the window opened with the old one no longer works (starting the "
                              "agent again opens a new one)"),
            1u);
  // The refusals of guessed and spent addresses: one line, the first; the rest of the minute
  // only counted.
  EXPECT_EQ(h.logger->CountOf("ui: a launch address was asked for that this run never gave, or one used "
                              "already; answered that it opened the window once already (at most one such "
                              "line a minute)"),
            1u);
  EXPECT_EQ(h.logger->CountOf("ui: a launch address"), 1u);
  EXPECT_FALSE(h.logger->Has(token));
  EXPECT_FALSE(h.logger->Has(h.token()));
}

// The used launch address and an address of an earlier run (a tab left open) both answer in the
// language that the customer reads the window in.
TEST_F(ServerTest, SmallPagesAnswerInTheCustomersLanguage) {
  const std::string launch = launchPath(h);
  ASSERT_EQ(h.Get(launch)->status, 303);
  const struct {
    std::string chosen;          // the language the customer picked in the window
    std::string acceptLanguage;  // the browser's
    std::string want;            // what the page is written in
    std::string used, outdated;  // the two pages' texts
  } cases[] = {
      {"en", "", "<html lang=en dir=ltr>", "Opened once &amp; no more.", "Only the agent opens this window."},
      {"en", "hi-IN,hi;q=0.9,en;q=0.8", "<html lang=hi dir=ltr>", "hi: opened once", "hi: only the agent"},
      {"en", "fr, UR-pk;q=0.5", "<html lang=ur dir=rtl>", "ur: opened once", "ur: only the agent"},
      {"hi", "ur", "<html lang=hi dir=ltr>", "hi: opened once", "hi: only the agent"},
      {"ta", "fr", "<html lang=en dir=ltr>", "Opened once &amp; no more.", "Only the agent opens this window."},  // a choice the catalogue lacks
  };
  for (const auto& c : cases) {
    h.state->SetLang(c.chosen);
    for (const auto& [target, text] : {std::pair{launch, c.used}, std::pair{std::string("/?t=old"), c.outdated}}) {
      Call call{.target = target};
      if (!c.acceptLanguage.empty()) call.headers["Accept-Language"] = c.acceptLanguage;
      auto r = Do(h.port(), call);
      ASSERT_TRUE(r);
      const std::string what = target + ", " + c.chosen + " / " + c.acceptLanguage + ": " + r->body;
      EXPECT_EQ(r->status, 403) << what;
      EXPECT_NE(r->body.find(c.want), std::string::npos) << what;
      EXPECT_NE(r->body.find("<meta name=color-scheme content=\"light dark\">"), std::string::npos) << what;
      EXPECT_TRUE(r->body.ends_with(">" + text + "</p>")) << what;
    }
  }
}

// Any account on this computer can connect to 127.0.0.1; with the token, it could act as the
// customer. Only the agent's own account gets a byte of answer.
TEST(ServerTestAccounts, AnotherAccountIsRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  Harness h;
  h.Start();
  EXPECT_FALSE(h.logger->Has("cannot tell"));
  const std::string launch = launchPath(h);
  const Call calls[] = {
      {.target = "/?t=" + h.token()},
      {.target = launch},
      {.target = "/api/state", .headers = {{"X-Corvane-Token", h.token()}}},
      {.method = "POST", .target = "/api/quit", .headers = {{"X-Corvane-Token", h.token()}}},
      {.method = "POST", .target = "/reopen", .body = "{\"secret\":\"" + h.server->RendezvousSecret() + "\"}"},
  };
  for (const auto& call : calls) {
    const std::string request = testing::Format(h.port(), call);
    EXPECT_EQ(testing::RunAs(54321, [&] { return testing::SendAndWatch(h.port(), request); }),
              testing::kClosedUnanswered)
        << call.target;
  }
  EXPECT_EQ(h.logger->CountOf("ui: refused a connection from another account on this computer (uid 54321)"), 1u);
  // Nothing of it reached the window: the launch address still works (a new one was not made),
  // and nobody quit.
  auto r = h.Get(launch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_FALSE(h.logger->Has("ui: quit requested"));
  // The refusals not logged one by one are counted when the window stops.
  (void)h.server->Shutdown(std::chrono::steady_clock::now() + 2s);
  EXPECT_TRUE(h.logger->Has("ui: refused 4 more connections from uid 54321 in the minute after the last line about it"));
}

}  // namespace
}  // namespace corvane::ui
