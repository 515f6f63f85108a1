/*
 * Runs the LAN service over real loopback TCP and checks what the client reads back together with
 * the audit events behind it. A typical test configures a service on the fixture's Runtime, signs
 * a token with a generated key, sends it as one line and compares the reply. The service's
 * callbacks run on the loop thread and the assertions on the test thread, so what the callbacks
 * record is shared under a mutex. Many tests look at the last event right after the connection
 * closes, which relies on a refusal being audited before that close.
 */
#include "lan/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/budget.hpp"
#include "devportal/signer.hpp"
#include "testing/lan_sockets.hpp"
#include "testing/manual_clock.hpp"

namespace corvane::lan {
namespace {

using namespace std::chrono_literals;
using namespace corvane::lan::testing;
using corvane::devportal::SigningKey;
using corvane::devportal::TokenFields;
using corvane::testing::ManualClock;

// The manual clock starts here and the token times are computed from it, so expiry does not depend
// on the machine's clock.
const Time kNow{1800000000, 0};
// The one refusal line a client sees whatever the stage; the tests tell stages apart by the audit
// event.
const std::string kDenied = "{\"type\":\"denied\",\"reason\":\"denied\"}\n";

// An audit call copied out of the callback, which receives its arguments by reference.
struct Event {
  std::string name;
  AuditFields fields;
  std::string text(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string("<none>") : std::get<std::string>(it->second);
  }
};

// Members are destroyed in reverse order, so the services go before the clock their options point
// to and before the runtime they run on.
class ServiceTest : public ::testing::Test {
 protected:
  // Two unrelated key pairs: the service is configured with the public half of key_, so a token
  // signed by other_ must fail verification.
  ServiceTest() : key_(*SigningKey::Generate()), other_(*SigningKey::Generate()), clock_(kNow) {}

  void SetUp() override { ASSERT_TRUE(rt_.Start()); }
  // Stopping a service that a test has already stopped is harmless, because later calls to Stop do
  // nothing. The loop is joined while the members still exist, since the recording callbacks
  // capture this fixture.
  void TearDown() override {
    for (auto& s : services_) s->Stop();
    rt_.Join();
  }

  // The agent's configuration (not unattended, no prompt), recording what it is told.
  ServiceConfig Config() {
    ServiceConfig c;
    // The system picks a free port, so tests running side by side do not collide; Started reads it
    // back.
    c.Port = 0;
    c.PortalPublicKeyB64 = key_.PublicKeyB64();
    c.DeviceName = "Desk <1> & co";
    // Called on the loop. The event enters both lists under one lock, so they agree; order_ also
    // holds the indicator calls, which lets a test check how the two kinds interleave.
    c.Audit = [this](const std::string& event, const AuditFields& fields) {
      std::lock_guard lock(mu_);
      events_.push_back({event, fields});
      order_.push_back("audit " + event);
    };
    c.Indicator = [this](bool on) {
      std::lock_guard lock(mu_);
      order_.push_back(on ? "indicator true" : "indicator false");
    };
    return c;
  }
  // ReadTimeout runs in real time, while clock_ drives token expiry and the ledger. Advancing
  // clock_ therefore does not make a read time out.
  ServiceOptions Options() {
    ServiceOptions o;
    o.ListenAddress = "127.0.0.1";
    o.ReadTimeout = 2s;
    o.Clock = &clock_;
    return o;
  }

  // The service is put in services_ before Start, so TearDown stops it even if an assertion ends
  // the test early. port_ follows the latest service started, and Exchange connects there; earlier
  // services keep running on their own ports.
  std::shared_ptr<Service> Started(ServiceConfig c, ServiceOptions o) {
    auto s = NewService(rt_.Loop(), std::move(c), std::move(o));
    services_.push_back(s);
    auto r = s->Start();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    port_ = s->Addr() ? s->Addr()->port() : 0;
    return s;
  }
  std::shared_ptr<Service> Started() { return Started(Config(), Options()); }

  // The two times are kNow minus 60 s and kNow plus 3600 s, given in nanoseconds and taken from
  // kNow rather than from the advanced clock. An empty `nonce` means a fresh one ("nonce-1",
  // "nonce-2" and so on), so a test that wants an empty nonce has to clear the field afterwards.
  TokenFields Fields(std::string role = "md", std::string nonce = "") {
    if (nonce.empty()) nonce = "nonce-" + std::to_string(++nonces_);
    return TokenFields{"tech@example", std::move(role), FormatRFC3339(AddNanos(kNow, -60'000'000'000)),
                       FormatRFC3339(AddNanos(kNow, 3600'000'000'000)), "view", std::move(nonce)};
  }
  // SignToken's result goes in without quotes, as a JSON value of its own. A null `key` selects
  // key_, the one the service accepts.
  std::string Line(const TokenFields& f, const SigningKey* key = nullptr) {
    return R"({"type":"auth","token":)" + devportal::SignToken(f, key ? *key : key_) + "}\n";
  }

  // One handshake: sends `line`, returns everything the service wrote before it closed.
  std::string Exchange(std::string_view line, std::string* local = nullptr) {
    Client c;
    EXPECT_TRUE(c.Connect(port_));
    // The client's local address is what the service reports as "remote"; it is taken here because
    // the socket is gone once this returns.
    if (local) *local = c.LocalAddr();
    c.Send(line);
    // Reads up to the close, so comparing with kDenied also proves that nothing follows the
    // refusal. An admitted connection stays open and would use up the 20 s; tests of admission use
    // ReadLine instead.
    return c.ReadAll(20s);
  }

  // Returns a copy, so the caller can walk it without the lock while the loop goes on appending.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Takes no lock itself: Events() locks the mutex, which is not recursive, and holding it here
  // would deadlock.
  std::vector<Event> Events(std::string_view name) {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // With nothing recorded this is an empty Event, so the comparison fails instead of reading past
  // an empty vector.
  Event Last() {
    std::lock_guard lock(mu_);
    return events_.empty() ? Event{} : events_.back();
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

  Runtime rt_;
  SigningKey key_;
  SigningKey other_;
  ManualClock clock_;
  std::vector<std::shared_ptr<Service>> services_;
  std::uint16_t port_ = 0;
  int nonces_ = 0;
  // Guards events_ and order_, written on the loop and read by the test.
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> order_;
};

TEST_F(ServiceTest, EveryBadRequestGetsTheSameRefusalLine) {
  Started();
  // In turn: no JSON, a valid token under a type in the wrong case, no token, a null token, and an
  // empty line. The second shows that the type is compared exactly and that a good token does not
  // make up for it.
  const std::vector<std::string> lines = {
      "not json\n",
      R"({"type":"Auth","token":)" + devportal::SignToken(Fields(), key_) + "}\n",
      R"({"type":"auth"})" "\n",
      R"({"type":"auth","token":null})" "\n",
      "\n",
  };
  for (const auto& line : lines) {
    std::string local;
    EXPECT_EQ(Exchange(line, &local), kDenied) << line;
    Event e = Last();
    EXPECT_EQ(e.name, "auth_denied");
    EXPECT_EQ(e.text("stage"), "bad_request") << line;
    EXPECT_EQ(e.text("error"), "no auth token");
    EXPECT_EQ(e.text("remote"), local);
  }
  // One event per request, five in all: no line is audited twice.
  EXPECT_EQ(Events().size(), lines.size());
}

TEST_F(ServiceTest, ReadErrorsAreRefusedAndTheLineIsStillAttempted) {
  ServiceOptions o = Options();
  o.ReadTimeout = 150ms;
  Started(Config(), o);
  {
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    c.Close();  // no data at all
  }
  // This client has closed and has no reply to wait for, so the test polls until the event
  // arrives.
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 1; }));
  EXPECT_EQ(Last().text("stage"), "read_error");
  EXPECT_EQ(Last().text("error"), "EOF");

  // No line feed within the deadline: the refusal line still comes.
  std::string local;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(R"({"type":"auth")", &local), kDenied);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Last().text("stage"), "read_error");
  // The service's own address comes first and the client's second, as seen from the reading side.
  EXPECT_EQ(Last().text("error"), "read tcp 127.0.0.1:" + std::to_string(port_) + "->" + local + ": i/o timeout");

  // Over the bound: unreadable at once, long before the deadline would pass.
  o.ReadTimeout = 60s;
  Started(Config(), o);
  const auto start2 = std::chrono::steady_clock::now();
  // No line feed is sent, so the size alone must end the read. With the deadline now at 60 s, a
  // refusal within 20 s cannot be a timeout.
  EXPECT_EQ(Exchange(std::string(kMaxLine + 10, ' ')), kDenied);
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 20s);
  EXPECT_EQ(Last().text("stage"), "read_error");
  EXPECT_NE(Last().text("error").find("line longer than 65536 bytes"), std::string::npos) << Last().text("error");
}

TEST_F(ServiceTest, VerificationFailures) {
  Started();
  // The fields are valid and only the signature is wrong, so the refusal can come from nothing
  // else.
  EXPECT_EQ(Exchange(Line(Fields(), &other_)), kDenied);
  EXPECT_EQ(Last().text("stage"), "verify_failed");
  EXPECT_EQ(Last().text("error"), "rbac: token signature invalid");

  // Signed with the right key, so it passes the signature test and fails on the role.
  EXPECT_EQ(Exchange(Line(Fields("service"))), kDenied);
  EXPECT_EQ(Last().text("stage"), "verify_failed");
  EXPECT_EQ(Last().text("error"), "rbac: role not permitted to view");

  // Verified at the clock's wall time: an hour on, the token has expired.
  TokenFields f = Fields();
  // The token ends at kNow plus 3600 s; 3601 s puts the clock one second past it before the line
  // is sent.
  clock_.Advance(3601s);
  EXPECT_EQ(Exchange(Line(f)), kDenied);
  EXPECT_EQ(Last().text("error"), "rbac: token expired");
}

TEST_F(ServiceTest, TheAgentsConfigurationRefusesAtPromptDeniedAndSpendsTheNonce) {
  Started();
  const std::string line = Line(Fields());
  // The configuration has neither OnConnect nor unattended mode, so a valid token gets as far as
  // the consent step and is refused there.
  EXPECT_EQ(Exchange(line), kDenied);
  EXPECT_EQ(Last().text("stage"), "prompt_denied");
  EXPECT_EQ(Last().text("error"), "operator denied");
  // The same token again: the nonce was used up at prompt_denied.
  EXPECT_EQ(Exchange(line), kDenied);
  EXPECT_EQ(Last().text("stage"), "replay");
  EXPECT_EQ(Last().text("error"), "token nonce already used or missing");
  // An empty nonce: the same stage and text.
  TokenFields empty = Fields();
  // Cleared after Fields(), which would replace an empty argument with a fresh nonce.
  empty.nonce = "";
  EXPECT_EQ(Exchange(Line(empty)), kDenied);
  EXPECT_EQ(Last().text("stage"), "replay");
  EXPECT_EQ(Last().text("error"), "token nonce already used or missing");
  EXPECT_EQ(Order(), (std::vector<std::string>(3, "audit auth_denied"))) << "no indicator, no session_start";
}

TEST_F(ServiceTest, StagesComeInTheirOrder) {
  Started();
  TokenFields f = Fields();
  // A used nonce behind a bad signature is refused for the signature: verify comes first.
  EXPECT_EQ(Exchange(Line(f)), kDenied);
  // The first exchange has spent this nonce. Were the replay test run before verification, the
  // stage here would be "replay".
  EXPECT_EQ(Exchange(Line(f, &other_)), kDenied);
  EXPECT_EQ(Last().text("stage"), "verify_failed");
  // A bad request that carries a used token never reaches verification.
  EXPECT_EQ(Exchange(R"({"type":"AUTH","token":)" + devportal::SignToken(f, key_) + "}\n"), kDenied);
  EXPECT_EQ(Last().text("stage"), "bad_request");
  std::vector<std::string> stages;
  for (const auto& e : Events()) stages.push_back(e.text("stage"));
  EXPECT_EQ(stages, (std::vector<std::string>{"prompt_denied", "verify_failed", "bad_request"}));
}

TEST_F(ServiceTest, UnattendedAdmitsIndicatorThenAuditThenTheOkLine) {
  ServiceConfig c = Config();
  c.Unattended = true;
  auto s = Started(c, Options());
  Client client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send(Line(Fields())));
  // ReadLine, not ReadAll, because an admitted connection stays open. The order is then checked
  // without polling, which holds only if both callbacks run before the line is written.
  const std::string reply = client.ReadLine(5s);
  // By the time the line has arrived both came, in this order.
  EXPECT_EQ(Order(), (std::vector<std::string>{"indicator true", "audit session_start"}));
  EXPECT_EQ(reply, "{\"type\":\"ok\",\"device\":\"Desk \\u003c1\\u003e \\u0026 co\"}\n");
  Event e = Last();
  EXPECT_EQ(e.fields.size(), 4u);
  EXPECT_EQ(e.text("role"), "md");
  EXPECT_EQ(e.text("subject"), "tech@example");
  EXPECT_EQ(e.text("remote"), client.LocalAddr());
  EXPECT_EQ(std::get<bool>(e.fields.at("unattended")), true);
  EXPECT_EQ(FormatAuditFields(e.fields),
            "map[remote:" + client.LocalAddr() + " role:md subject:tech@example unattended:true]");
  // The admitted connection stays open with no deadline, waiting for a taker.
  bool closed = false;
  // 300 ms of silence with the connection still open: nothing follows the "ok" line.
  EXPECT_EQ(client.ReadAll(300ms, &closed), "");
  EXPECT_FALSE(closed);
  // Stop closes a session nobody took.
  s->Stop();
  client.ReadAll(3s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(ServiceTest, EmptyDeviceNameSendsTheTypeAlone) {
  ServiceConfig c = Config();
  c.Unattended = true;
  c.DeviceName = "";
  Started(c, Options());
  Client client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send(Line(Fields())));
  // An empty name leaves the "device" key out altogether rather than sending it as an empty
  // string.
  EXPECT_EQ(client.ReadLine(5s), "{\"type\":\"ok\"}\n");
}

TEST_F(ServiceTest, OnConnectAnswersLaterThroughItsCallback) {
  ServiceConfig c = Config();
  std::mutex m;
  std::vector<std::function<void(bool)>> pending;
  std::vector<std::pair<std::string, std::string>> asked;
  // Runs on the loop, so it only stores the answer and returns. The stored callback keeps the
  // handshake waiting.
  c.OnConnect = [&](const rbac::Role& role, const std::string& remote, std::function<void(bool)> answer) {
    std::lock_guard lock(m);
    asked.emplace_back(role, remote);
    pending.push_back(std::move(answer));
  };
  auto s = Started(c, Options());
  std::vector<Session> sessions;
  std::mutex sm;
  // Registered before anyone is admitted, so it waits in the queue and receives the next admitted
  // session.
  s->TakeSession([&](Session session) {
    std::lock_guard lock(sm);
    sessions.push_back(std::move(session));
  });

  Client yes, no, dropped;
  ASSERT_TRUE(yes.Connect(port_));
  ASSERT_TRUE(yes.Send(Line(Fields("admin"))));
  // Each client's prompt must be pending before the next client connects; that fixes which index
  // in `pending` belongs to which client.
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(m); return pending.size() == 1; }));
  ASSERT_TRUE(no.Connect(port_));
  ASSERT_TRUE(no.Send(Line(Fields("hr"))));
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(m); return pending.size() == 2; }));
  ASSERT_TRUE(dropped.Connect(port_));
  ASSERT_TRUE(dropped.Send(Line(Fields("md"))));
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(m); return pending.size() == 3; }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"admin", yes.LocalAddr()}));
    EXPECT_EQ(asked[1].first, "hr");
  }
  // While the operator thinks, the clients wait and the loop serves others.
  EXPECT_EQ(Exchange("\n"), kDenied);

  // Answered from another thread, later; a second answer is ignored.
  std::thread([&] {
    std::lock_guard lock(m);
    pending[0](true);
    pending[0](false);
    pending[1](false);
    pending[2] = nullptr;  // dropped without an answer: refused
  }).join();
  EXPECT_EQ(yes.ReadLine(5s), "{\"type\":\"ok\",\"device\":\"Desk \\u003c1\\u003e \\u0026 co\"}\n");
  EXPECT_EQ(no.ReadAll(5s), kDenied);
  EXPECT_EQ(dropped.ReadAll(5s), kDenied);
  auto denied = Events("auth_denied");
  // The first is the bad request sent while the prompts were open; the other two are the explicit
  // no and the dropped callback.
  ASSERT_EQ(denied.size(), 3u);
  EXPECT_EQ(denied[1].text("stage"), "prompt_denied");
  EXPECT_EQ(denied[2].text("stage"), "prompt_denied");
  auto started = Events("session_start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(std::get<bool>(started[0].fields.at("unattended")), false);

  // The taker got the admitted connection, which still works.
  ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(sm); return sessions.size() == 1; }));
  std::promise<void> wrote;
  // The session's socket belongs to the loop, so it is used there. The test waits on `wrote`
  // before going on, which keeps the locals captured by reference alive.
  boost::asio::post(rt_.Loop(), [&] {
    std::lock_guard lock(sm);
    Session& session = sessions[0];
    EXPECT_EQ(session.Role, "admin");
    EXPECT_EQ(session.Token.Subject, "tech@example");
    EXPECT_EQ(session.Remote, yes.LocalAddr());
    boost::system::error_code ec;
    boost::asio::write(session.Conn, boost::asio::buffer(std::string_view("hello\n")), ec);
    EXPECT_FALSE(ec);
    wrote.set_value();
  });
  wrote.get_future().wait();
  EXPECT_EQ(yes.ReadLine(2s), "hello\n");
  // The sockets are also closed on the loop, and the drain lets this run before `sessions` and
  // `sm` go out of scope.
  boost::asio::post(rt_.Loop(), [&] {
    std::lock_guard lock(sm);
    sessions.clear();
  });
  Drain(rt_);
}

TEST_F(ServiceTest, AFailedAdmissionWriteIsAuditedAndKeepsTheNonceSpent) {
  ServiceConfig c = Config();
  // Can be set once only. The second use of the token below does not reach the prompt, since its
  // nonce is refused first.
  std::promise<std::function<void(bool)>> asked;
  c.OnConnect = [&](const rbac::Role&, const std::string&, std::function<void(bool)> answer) {
    asked.set_value(std::move(answer));
  };
  Started(c, Options());
  const std::string line = Line(Fields());
  std::string local;
  {
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    local = client.LocalAddr();
    ASSERT_TRUE(client.Send(line));
    auto answer = asked.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    // The client gives up with a reset while the operator thinks; then the operator says yes.
    client.Reset();
    // Gives the reset time to reach the service's socket; otherwise the write could still succeed
    // and no error would be audited.
    std::this_thread::sleep_for(50ms);
    answer.get()(true);
  }
  ASSERT_TRUE(WaitFor([&] { return Events("session_write_error").size() == 1; }));
  Event e = Events("session_write_error")[0];
  EXPECT_EQ(e.text("remote"), local);
  EXPECT_EQ(e.text("error").rfind("write tcp 127.0.0.1:", 0), 0u) << e.text("error");
  // The indicator and session_start are reported before the write, so a failed write adds an event
  // and takes neither back.
  EXPECT_EQ(Order(), (std::vector<std::string>{"indicator true", "audit session_start", "audit session_write_error"}));
  EXPECT_EQ(Exchange(line), kDenied);
  EXPECT_EQ(Last().text("stage"), "replay");
}

TEST_F(ServiceTest, OnSessionReceivesEachAdmittedSession) {
  ServiceConfig c = Config();
  c.Unattended = true;
  // Built by hand because Started() also calls Start, and OnSession has to be set before that.
  auto s = NewService(rt_.Loop(), c, Options());
  services_.push_back(s);
  std::promise<std::string> remote;
  s->OnSession = [&](Session session) {
    remote.set_value(session.Remote + " " + session.Role);
    boost::system::error_code ec;
    session.Conn.close(ec);
  };
  ASSERT_TRUE(s->Start());
  port_ = s->Addr()->port();
  Client client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send(Line(Fields())));
  EXPECT_EQ(client.ReadLine(5s), "{\"type\":\"ok\",\"device\":\"Desk \\u003c1\\u003e \\u0026 co\"}\n");
  auto f = remote.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), client.LocalAddr() + " md");
}

TEST_F(ServiceTest, AddrReportsTheChosenPort) {
  auto s = NewService(rt_.Loop(), Config(), Options());
  services_.push_back(s);
  EXPECT_FALSE(s->Addr()) << "no address before Start";
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Addr());
  EXPECT_NE(s->Addr()->port(), 0);
  EXPECT_EQ(s->Addr()->address().to_string(), "127.0.0.1");
  EXPECT_FALSE(s->Start()) << "Start is called once";
}

TEST_F(ServiceTest, StopTwiceAndBeforeStart) {
  auto idle = NewService(rt_.Loop(), Config(), Options());
  idle->Stop();
  idle->Stop();
  // A Stop before Start is final: the service can no longer be started.
  EXPECT_FALSE(idle->Start());

  auto s = Started();
  const auto port = port_;
  s->Stop();
  s->Stop();
  // Stop returns at once and the listener is closed on the loop, so the port is checked only after
  // the loop has caught up.
  Drain(rt_);
  EXPECT_TRUE(PortFree(SOCK_STREAM, port));
  EXPECT_TRUE(s->Addr()) << "the address stays known";
}

TEST_F(ServiceTest, PortInUse) {
  const std::uint16_t port = FreePort(SOCK_STREAM);
  // Occupies the port first, so that Start has to fail with EADDRINUSE.
  const int held = Hold(SOCK_STREAM, port);
  ASSERT_GE(held, 0);
  ServiceConfig c = Config();
  c.Port = port;
  auto s = NewService(rt_.Loop(), c, Options());
  auto r = s->Start();
  ::close(held);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("lan: service listen: listen tcp 127.0.0.1:")) << r.error().message();
  // The errno survives the wrapping, so a caller can test it without parsing the message.
  EXPECT_EQ(r.error().Errno(), EADDRINUSE);
}

TEST_F(ServiceTest, FailedAcceptsAreAuditedOncePerStreakAndDoNotSpin) {
  Started();
  // Lets the loop settle into accepting before the descriptors run out.
  Drain(rt_);
  {
    // Client and service share one process and so one descriptor limit. One is left and the client
    // takes it, so the service's accept fails.
    FdExhaustion fds(1);
    Client c;
    // Connecting still works because the kernel completes it in the listen queue, without an
    // accept by the service.
    ASSERT_TRUE(c.Connect(port_)) << "the client takes the last descriptor";
    ASSERT_TRUE(c.Send("\n"));
    // Processor time, not elapsed time, shows a busy retry: a spinning loop would use close to the
    // whole 600 ms, against the 150 ms allowed.
    const auto cpu0 = CpuTime();
    std::this_thread::sleep_for(600ms);
    const auto cpu = CpuTime() - cpu0;
    EXPECT_LT(cpu, 150ms) << "the loop spun on the failing accept";
    auto errors = Events("accept_error");
    ASSERT_EQ(errors.size(), 1u) << "one audit for the streak";
    EXPECT_NE(errors[0].text("error").find("too many open files"), std::string::npos) << errors[0].text("error");
    fds.Release(4);
    // The waiting connection is still queued with its line, so it gets its normal refusal once an
    // accept succeeds; 3 s bounds the retry delay.
    ASSERT_TRUE(WaitFor([&] { return Events("auth_denied").size() == 1; }, 3s)) << "accepting resumed";
    EXPECT_EQ(c.ReadAll(2s), kDenied);
  }
  EXPECT_EQ(Events("accept_error").size(), 1u);
}

TEST_F(ServiceTest, ConcurrentHandshakesWithOneNonceAdmitOnce) {
  ServiceConfig c = Config();
  c.Unattended = true;
  Started(c, Options());
  const std::string line = Line(Fields());
  std::vector<std::unique_ptr<Client>> clients;
  // Eight stays under the sixteen a single source may hold. They all connect before any sends, so
  // the handshakes overlap and compete for the one nonce.
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->Connect(port_));
  }
  for (auto& cl : clients) cl->Send(line);
  int ok = 0, denied = 0;
  for (auto& cl : clients) {
    const std::string reply = cl->ReadLine(5s);
    ok += reply.starts_with("{\"type\":\"ok\"");
    denied += reply == kDenied;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(denied, 7);
  EXPECT_EQ(Events("auth_denied").size(), 7u);
}

// Stop forgets every handshake, whatever it is doing, even when the loop ends before it can run
// the close: afterwards nothing keeps the service alive. An admitted handshake waiting for a
// taker once held the service that held it, and every stopped service leaked.
TEST_F(ServiceTest, StopLeavesNothingHoldingTheServiceInAnyState) {
  // Weak, so that the test itself does not keep the services alive.
  std::weak_ptr<Service> prompting, taking;
  std::mutex answersMu;
  std::vector<std::function<void(bool)>> answers;  // the operator's, still unanswered
  {
    // A runtime of its own, because this test ends the loop in the middle of its work.
    Runtime rt;
    ASSERT_TRUE(rt.Start());
    ServiceConfig c = Config();
    c.OnConnect = [&](const rbac::Role& role, const std::string&, std::function<void(bool)> answer) {
      // Answers from inside the prompt call, so this role is admitted at once; other roles stay
      // unanswered and leave their handshake asking.
      if (role == "md") return answer(true);
      std::lock_guard lock(answersMu);
      answers.push_back(std::move(answer));
    };
    auto a = NewService(rt.Loop(), c, Options());
    auto b = NewService(rt.Loop(), Config(), Options());
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(b->Start());
    prompting = a;
    taking = b;
    b->TakeSession([](Session) {});  // a taker with nothing to take

    Client reading, admitted, asking, readingToo;
    // Puts service `a` in three states (half a line read, admitted without a taker, waiting for
    // the operator), and `b` in a read with a taker queued.
    for (auto [client, service] : {std::pair{&reading, a}, std::pair{&admitted, a}, std::pair{&asking, a},
                                   std::pair{&readingToo, b}}) {
      ASSERT_TRUE(client->Connect(service->Addr()->port()));
    }
    ASSERT_TRUE(reading.Send(R"({"type":)"));
    ASSERT_TRUE(readingToo.Send(R"({"type":)"));
    ASSERT_TRUE(admitted.Send(Line(Fields("md"))));
    ASSERT_TRUE(asking.Send(Line(Fields("hr"))));
    ASSERT_TRUE(admitted.ReadLine(5s).starts_with(R"({"type":"ok")"));
    // The reply's completion was queued before the client could read it; once it has run, the
    // session waits in the hand-over queue.
    Drain(rt);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(answersMu);
      return answers.size() == 1;
    }));

    StopAndEndTheLoop(rt, [&] {
      a->Stop();
      b->Stop();
    });
    std::lock_guard lock(answersMu);
    // An unanswered callback may keep its handshake alive, so these are dropped before the check
    // for expiry.
    answers.clear();  // the operator's answers are theirs to drop
  }
  // The block has released the test's own pointers and the runtime, so a pointer that is still
  // alive means that something the service held refers back to it.
  EXPECT_TRUE(prompting.expired()) << "a stopped service is still held";
  EXPECT_TRUE(taking.expired()) << "a stopped service is still held by its taker";
}

// The port's bounds and the peer's address, as the audit sees them: the 17th connection of a
// source is closed unread and audits nothing; a peer that resets at once is still named.
TEST_F(ServiceTest, ConnectionsAreCountedPerSourceAndNamedFromTheAccept) {
  ServiceOptions o = Options();
  // Long enough that the sixteen silent connections do not time out, which would free places and
  // add events before the checks.
  o.ReadTimeout = 10s;
  Started(Config(), o);
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 16; ++i) {
    flood.push_back(std::make_unique<Client>());
    ASSERT_TRUE(flood.back()->ConnectFrom("127.0.0.2", port_));
  }
  Client extra;
  ASSERT_TRUE(extra.ConnectFrom("127.0.0.2", port_));
  // Had this connection been read, the empty line would have brought a refusal and an audit event;
  // their absence proves it was not.
  extra.Send("\n");
  bool closed = false;
  EXPECT_EQ(extra.ReadAll(2s, &closed), "") << "no refusal line: it was never read";
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Events().empty());

  // The loop is held while a neighbour connects, asks and resets, so that the accept comes
  // after the reset.
  std::promise<void> release;
  // Blocks the loop thread itself. If an assertion ends the test early, destroying the promise
  // also makes the future ready, so the loop is not left stuck.
  boost::asio::post(rt_.Loop(), [f = release.get_future().share()] { f.wait(); });
  Client gone;
  ASSERT_TRUE(gone.ConnectFrom("127.0.0.3", port_));
  const std::string local = gone.LocalAddr();
  ASSERT_TRUE(gone.Send("\n"));
  gone.Reset();
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 1; }));
  EXPECT_EQ(Last().text("stage"), "bad_request");
  // After a reset the socket can no longer be asked for its peer, so the address has to come from
  // the accept.
  EXPECT_EQ(Last().text("remote"), local);
  EXPECT_TRUE(local.starts_with("127.0.0.3:")) << local;
}

TEST_F(ServiceTest, TheBiggestUnfinishedRequestIsRefusedWhenTheBudgetRunsOver) {
  ServiceOptions o = Options();
  o.ReadTimeout = 10s;
  Started(Config(), o);
  Client big, small;
  ASSERT_TRUE(big.ConnectFrom("127.0.0.2", port_));
  ASSERT_TRUE(small.ConnectFrom("127.0.0.3", port_));
  ASSERT_TRUE(big.Send(std::string(30000, ' ')));
  ASSERT_TRUE(small.Send("  "));
  // The budget belongs to the loop, so it is read and changed there. Capturing by reference works
  // because get() waits for the posted call.
  auto onLoop = [&](auto f) {
    std::promise<std::size_t> done;
    boost::asio::post(rt_.Loop(), [&] { done.set_value(f(ByteBudget::Of(rt_.Loop()))); });
    return done.get_future().get();
  };
  // 30000 bytes from `big` and 2 from `small`. The limit is lowered only after both are counted,
  // so that the next arrival is what exceeds it.
  ASSERT_TRUE(WaitFor([&] { return onLoop([](ByteBudget& b) { return b.Total(); }) >= 30002; }));
  onLoop([](ByteBudget& b) {
    b.SetLimit(b.Total() + 1000);
    return std::size_t{0};
  });
  Client late;
  ASSERT_TRUE(late.ConnectFrom("127.0.0.4", port_));
  // With a total of 30002 the limit is 31002, and these 3000 bytes bring it to 33002. The biggest
  // holder, `big`, is evicted, not the newcomer that tipped it over; the 3002 bytes left fit
  // again.
  ASSERT_TRUE(late.Send(std::string(3000, ' ')));
  EXPECT_EQ(big.ReadAll(3s), kDenied);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Last().text("stage"), "read_error");
  EXPECT_EQ(Last().text("remote"), big.LocalAddr());
  EXPECT_NE(Last().text("error").find("unfinished lines over the memory budget"), std::string::npos)
      << Last().text("error");
  // The others go on to their own refusals.
  ASSERT_TRUE(small.Send("\n"));
  ASSERT_TRUE(late.Send("\n"));
  EXPECT_EQ(small.ReadAll(3s), kDenied);
  EXPECT_EQ(late.ReadAll(3s), kDenied);
  EXPECT_EQ(Events("auth_denied").size(), 3u);
}

// Whatever a handler throws (here the operator prompt) is audited once, the connection is
// closed without a reply, and the service goes on.
TEST_F(ServiceTest, AHandlerThatThrowsIsAuditedAndClosesItsConnection) {
  ServiceConfig c = Config();
  c.OnConnect = [](const rbac::Role& role, const std::string&, std::function<void(bool)>) {
    if (role == "md") throw std::runtime_error("prompt broke");
    // Not a std::exception, so it has no text to report and is audited as "unknown exception".
    throw 42;
  };
  Started(c, Options());
  for (const auto& [role, want] : {std::pair<std::string, std::string>{"md", "prompt broke"},
                                   std::pair<std::string, std::string>{"hr", "unknown exception"}}) {
    std::string local;
    // Empty, not kDenied: the connection is closed without a refusal line.
    EXPECT_EQ(Exchange(Line(Fields(role)), &local), "") << role;
    Event e = Last();
    EXPECT_EQ(e.name, "handler_error") << role;
    EXPECT_EQ(e.text("remote"), local);
    EXPECT_EQ(e.text("error"), want);
  }
  EXPECT_EQ(Exchange("\n"), kDenied);
  EXPECT_EQ(Last().text("stage"), "bad_request");
  // The throw also drops the answer callback, which would normally refuse at prompt_denied.
  // Draining gives such a late event time to show up before the count; the one expected comes from
  // the empty line.
  Drain(rt_);
  EXPECT_EQ(Events("auth_denied").size(), 1u) << "a closed handshake says nothing more";
}

}  // namespace
}  // namespace corvane::lan
