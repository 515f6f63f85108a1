/*
 * Drives the link with a real session manager whose transports are fakes, and checks what a join
 * leaves behind in the manager, the window's state and the log. A join runs from a made-up portal
 * outcome through the link into the manager, which opens a transport through the fixture's
 * factory. The factory and the fake transports append to one shared call list, so a test can check
 * the order of opens, mode changes and closes across sessions.
 */
#include "app/session_link.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/recording_logger.hpp"
#include "testing/session_fakes.hpp"

namespace corvane::app {
namespace {

using log::RecordingLogger;
using session::Calls;
using session::FakeTransport;

portal::Outcome accepted(std::string code, std::string capability = "view") {
  portal::Outcome o;
  o.OK = true;
  o.Code = std::move(code);
  // Built from o.Code because `code` has been moved from by now; "111111111" gives
  // "CASE-111111111", which the failure test expects in the log.
  o.Case = "CASE-" + o.Code;
  o.SessionID = "portal-session";
  o.Company = "Acme Support";
  o.Capability = std::move(capability);
  return o;
}

class SessionLinkTest : public ::testing::Test {
 protected:
  SessionLinkTest() {
    // The open is recorded before the failure check, so a refused open shows up in `calls` too.
    mgr.NewTransport = [this](std::string_view code) -> Result<std::unique_ptr<session::Transport>> {
      calls->push_back("open " + std::string(code));
      if (failNextOpen) {
        // Cleared before failing, so just one open is refused and the next join can succeed.
        failNextOpen = false;
        return Fail(Error::Fixed("dial refused"));
      }
      return std::make_unique<FakeTransport>(calls, std::string(code));
    };
  }

  std::vector<session::Session> sessions() { return mgr.List(); }

  session::Manager mgr;
  ui::State state{"1.1.0", "KEST-0000-0000-0000", "https://portal.invalid", ""};
  RecordingLogger logger;
  // Declared after the manager, state and logger it holds references to, so it is built after them
  // and destroyed before them.
  sessionLink link{mgr, state, logger};
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  bool failNextOpen = false;
};

TEST_F(SessionLinkTest, SecondJoinClosesTheFirstSessionBeforeAddingItsOwn) {
  link.joined(accepted("111111111"));
  link.joined(accepted("222222222"));

  // The close of the first session must stand before the second open; the other way round, two
  // sessions would be registered for a moment.
  EXPECT_EQ(*calls, (Calls{"open 111111111", "111111111 full_control off", "close 111111111",
                           "open 222222222", "222222222 full_control off"}));
  auto held = sessions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Code, "222222222");
  EXPECT_TRUE(held[0].Live);
  // The second session became active once the first one was gone.
  EXPECT_TRUE(held[0].Active);
}

TEST_F(SessionLinkTest, OnlyTheExactCapabilityControlGrantsControl) {
  struct Case {
    const char* capability;
    session::Mode want;
  };
  const Case cases[] = {
      {"control", session::Mode::kControl},
      {"Control", session::Mode::kView},
      {"CONTROL", session::Mode::kView},
      {" control", session::Mode::kView},
      {"view", session::Mode::kView},
      {"", session::Mode::kView},
  };
  // The cases share one link, so each join also closes the session of the case before. A control
  // grant therefore cannot carry over from the first case into the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("capability \"") + c.capability + "\"");
    link.joined(accepted("123456789", c.capability));
    auto held = sessions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Mode, c.want);
    const std::string sent = std::string("123456789 full_control ") +
                             (c.want == session::Mode::kControl ? "on" : "off");
    // The last call is the one that counts: a mode change for this join comes after the close of
    // the previous session and after its own open.
    EXPECT_EQ(calls->back(), sent);
  }
}

TEST_F(SessionLinkTest, FailedAddShowsLocalErrorAndNextJoinClosesTheLeftover) {
  state.SetSession("joining", "Your engineer has been told. Waiting for them to connect.", "");
  failNextOpen = true;
  // Asks for control on purpose: the link returns on the failed add before it reaches the grant,
  // so the leftover must still be in view mode.
  link.joined(accepted("111111111", "control"));

  auto snap = state.Snapshot();
  EXPECT_EQ(snap.Session, "error");
  EXPECT_EQ(snap.Reason, "local");
  EXPECT_EQ(snap.Message,
            "The session could not be started on this computer. Try the code once more; if it "
            "fails again, tell your engineer.");

  auto held = sessions();
  ASSERT_EQ(held.size(), 1u);  // registered, not live
  const std::string leftover = held[0].ID;
  EXPECT_FALSE(held[0].Live);
  EXPECT_EQ(held[0].Mode, session::Mode::kView);  // no control for a session that failed
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0], "main: session for case CASE-111111111 could not be brought up: "
                               "session " + leftover + ": transport: dial refused");

  link.joined(accepted("222222222"));
  held = sessions();
  ASSERT_EQ(held.size(), 1u);
  // The codes differ anyway; comparing IDs shows that the failed session itself was closed and not
  // brought up again.
  EXPECT_NE(held[0].ID, leftover);
  EXPECT_EQ(held[0].Code, "222222222");
  EXPECT_TRUE(held[0].Live);
  // A successful join leaves the window's word to the window itself.
  EXPECT_EQ(state.Session(), "error");
}

TEST_F(SessionLinkTest, SuccessLogNamesSessionThenCaseThenCompany) {
  state.SetSession("joining", "Your engineer has been told. Waiting for them to connect.", "");
  portal::Outcome o = accepted("123456789");
  o.Case = "KST-42";
  o.Company = "Northwind IT";
  link.joined(o);

  auto held = sessions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(logger.lines(),
            (std::vector<std::string>{"main: session " + held[0].ID +
                                      " registered for case KST-42 (Northwind IT); waiting for "
                                      "the engineer's side"}));
  // On success the link does not touch the state, so the "joining" set above must survive the
  // join.
  auto snap = state.Snapshot();
  EXPECT_EQ(snap.Session, "joining");
  EXPECT_EQ(snap.Reason, "");
}

TEST_F(SessionLinkTest, PortalTextInTheLogIsEscaped) {
  portal::Outcome o = accepted("123456789");
  // The newline would otherwise start what looks like a log entry of its own; escaped, it becomes
  // a backslash and an "n", and the text stays in one entry.
  o.Case = "KST-42\n2027/01/03 01:00:00 main: shutdown requested";
  o.Company = "\x1b[31mNorthwind";
  link.joined(o);
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_TRUE(logger.lines()[0].ends_with(
      " registered for case KST-42\\n2027/01/03 01:00:00 main: shutdown requested "
      "(\\x1b[31mNorthwind); waiting for the engineer's side"))
      << logger.lines()[0];
}

TEST_F(SessionLinkTest, SessionClosedBehindTheLinksBackIsIgnored) {
  link.joined(accepted("111111111"));
  ASSERT_EQ(sessions().size(), 1u);
  // The link is not told of this close and still holds the old ID, so its next join asks the
  // manager to close a session that is gone and must carry on past the error.
  ASSERT_TRUE(mgr.Close(sessions()[0].ID));

  link.joined(accepted("222222222"));
  auto held = sessions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Code, "222222222");
  EXPECT_EQ(state.Session(), "idle");
}

}  // namespace
}  // namespace corvane::app
