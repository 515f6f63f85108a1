/*
 * Exercises the session registry through its public operations, with fake transports and capturers
 * in place of real ones. The factories and fakes append to one shared log of calls, and comparing
 * that log as a whole proves both what was called and in which order, including that nothing else
 * was. State is read back through the copies that Add and List return. Tests that depend on time
 * or identifiers put in their own clock or random source before the first Add, as the manager
 * requires.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/manual_clock.hpp"
#include "testing/session_fakes.hpp"

namespace corvane::session {
namespace {

// googletest builds a new fixture for each test, so the manager, the log and the chosen errors
// start fresh. Without the two helpers below there are no factories, and going live only sets a
// flag.
class ManagerTest : public ::testing::Test {
 protected:
  // Plugs in a transport factory; a set `transportError` makes it fail instead.
  void withTransport() {
    // The error is looked up when the factory runs, so a test may set it before or after plugging
    // the factory in, as long as that is before Add.
    mgr.NewTransport = [this](std::string_view code) -> Result<std::unique_ptr<Transport>> {
      // Logged before the failure check, so a refused attempt leaves its trace too.
      calls->push_back("open " + std::string(code));
      if (transportError) return Fail(*transportError);
      return std::make_unique<FakeTransport>(calls, std::string(code));
    };
  }
  // Plugs in a capturer factory; a set `capturerError` makes it fail instead.
  void withCapturer() {
    mgr.NewCapturer = [this]() -> Result<std::unique_ptr<Capturer>> {
      calls->push_back("start capturer");
      if (capturerError) return Fail(*capturerError);
      return std::make_unique<FakeCapturer>(calls);
    };
  }
  // Searches copies from List, so the result is a snapshot and must be fetched again after a
  // change. An unknown identifier fails the test but still returns a blank session.
  Session find(const std::string& id) {
    for (const auto& s : mgr.List()) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no session " << id;
    return {};
  }
  // Keeps List's order, which is the order of registration; comparisons with it therefore check
  // order as well as membership.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : mgr.List()) out.push_back(s.ID);
    return out;
  }

  Manager mgr;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  // Empty means that the factory succeeds.
  std::optional<Error> transportError;
  std::optional<Error> capturerError;
};

TEST_F(ManagerTest, FirstSessionIsActiveAndLaterOnesRunInTheBackground) {
  auto first = mgr.Add("111222333");
  ASSERT_FALSE(first.error);
  EXPECT_TRUE(first.session.Active);
  EXPECT_EQ(first.session.FPS, 30);
  EXPECT_FALSE(first.session.Paused);
  EXPECT_TRUE(first.session.Live);  // no factories: going live only marks it
  EXPECT_EQ(first.session.Name, "111222333");
  EXPECT_EQ(first.session.Code, "111222333");
  EXPECT_EQ(first.session.Mode, Mode::kView);

  auto second = mgr.Add("444555666");
  ASSERT_FALSE(second.error);
  EXPECT_FALSE(second.session.Active);
  // The background rate is 2; as a session is paused only at a rate of 0 or less, it still runs.
  EXPECT_EQ(second.session.FPS, 2);
  EXPECT_FALSE(second.session.Paused);
  EXPECT_TRUE(second.session.Live);

  EXPECT_EQ(mgr.ActiveID(), first.session.ID);
  // Read back from the manager, because the first copy was taken before the second session existed
  // and could not show a change.
  EXPECT_TRUE(find(first.session.ID).Active);
  EXPECT_EQ(ids(), (std::vector<std::string>{first.session.ID, second.session.ID}));
}

TEST_F(ManagerTest, AddStampsCreationTimeFromTheClock) {
  testing::ManualClock clock(Time{1790000000, 42});
  // The manager keeps only this pointer, so the clock has to live as long as Add may be called.
  mgr.Clock = &clock;
  auto added = mgr.Add("1");
  EXPECT_EQ(added.session.CreatedAt, (Time{1790000000, 42}));
}

TEST_F(ManagerTest, FullControlFollowsTheModeOnALiveTransport) {
  withTransport();
  auto added = mgr.Add("123456789");
  ASSERT_FALSE(added.error);
  // Going live announces the mode even when it is the default, so the engineer's side starts from
  // a stated "off".
  EXPECT_EQ(*calls, (Calls{"open 123456789", "123456789 full_control off"}));

  calls->clear();
  ASSERT_TRUE(mgr.SetMode(added.session.ID, Mode::kControl));
  ASSERT_TRUE(mgr.SetMode(added.session.ID, Mode::kView));
  EXPECT_EQ(*calls, (Calls{"123456789 full_control on", "123456789 full_control off"}));
}

TEST_F(ManagerTest, GoingLiveOpensTransportThenCapturerThenSendsControl) {
  withTransport();
  withCapturer();
  auto added = mgr.Add("9");
  ASSERT_FALSE(added.error);
  EXPECT_TRUE(added.session.Live);
  // The control message comes last because it is sent only after both factories have succeeded.
  EXPECT_EQ(*calls, (Calls{"open 9", "start capturer", "9 full_control off"}));
}

TEST_F(ManagerTest, FailedTransportLeavesSessionRegisteredButNotLive) {
  const Error cause = Error::Fixed("dial refused");
  transportError = cause;
  withTransport();
  // The capturer factory is present on purpose: its absence from the log then shows that Add gave
  // up after the transport failed.
  withCapturer();

  auto added = mgr.Add("123");
  ASSERT_TRUE(added.error);
  EXPECT_EQ(added.error->message(), "session " + added.session.ID + ": transport: dial refused");
  EXPECT_TRUE(added.error->Is(cause));
  EXPECT_FALSE(added.session.Live);
  EXPECT_FALSE(added.session.ID.empty());
  EXPECT_EQ(*calls, (Calls{"open 123"}));  // no capturer is started without a transport

  // Add records the session before trying to go live, so the failure leaves it in the list and its
  // identifier remains usable.
  EXPECT_EQ(ids(), (std::vector<std::string>{added.session.ID}));
  EXPECT_FALSE(find(added.session.ID).Live);

  // A session that is not live only stores its mode; nothing is sent anywhere.
  ASSERT_TRUE(mgr.SetMode(added.session.ID, Mode::kControl));
  EXPECT_EQ(find(added.session.ID).Mode, Mode::kControl);
  EXPECT_EQ(*calls, (Calls{"open 123"}));

  // Teardown skips a transport and a capturer that were never stored, so a session that failed to
  // go live closes like any other.
  EXPECT_TRUE(mgr.Close(added.session.ID));
  EXPECT_TRUE(mgr.List().empty());
}

TEST_F(ManagerTest, FailedCapturerClosesTheTransportItOpened) {
  const Error cause = Error::Fixed("no screen");
  capturerError = cause;
  withTransport();
  withCapturer();

  auto added = mgr.Add("77");
  ASSERT_TRUE(added.error);
  EXPECT_EQ(added.error->message(), "session " + added.session.ID + ": capturer: no screen");
  EXPECT_TRUE(added.error->Is(cause));
  EXPECT_FALSE(added.session.Live);
  // No full_control appears: the capturer failed before the point where controls are sent, and the
  // transport was closed at once.
  EXPECT_EQ(*calls, (Calls{"open 77", "start capturer", "close 77"}));

  // The transport was dropped with its close, so closing the session closes nothing twice.
  calls->clear();
  ASSERT_TRUE(mgr.Close(added.session.ID));
  EXPECT_TRUE(calls->empty());
}

TEST_F(ManagerTest, CloseStopsCapturerBeforeClosingTransport) {
  withTransport();
  withCapturer();
  auto added = mgr.Add("5");
  ASSERT_FALSE(added.error);
  // Drops the entries from going live, so the comparison below sees teardown alone.
  calls->clear();

  ASSERT_TRUE(mgr.Close(added.session.ID));
  // The capturer's stop fails; the transport is closed all the same.
  EXPECT_EQ(*calls, (Calls{"stop capturer", "close 5"}));
  EXPECT_TRUE(mgr.List().empty());
}

TEST_F(ManagerTest, ClosingPassesTheActiveRoleToTheOldestRemaining) {
  withTransport();
  auto a = mgr.Add("a").session;
  auto b = mgr.Add("b").session;
  auto c = mgr.Add("c").session;
  auto d = mgr.Add("d").session;
  // The starting order is a, b, c, d, with a active and the rest in the background.
  ASSERT_EQ(mgr.ActiveID(), a.ID);

  // A background session goes without touching the active one.
  ASSERT_TRUE(mgr.Close(c.ID));
  EXPECT_EQ(mgr.ActiveID(), a.ID);
  EXPECT_EQ(find(b.ID).FPS, 2);

  calls->clear();
  // With c gone the order is a, b, d, so removing a leaves b at the front and b takes over.
  ASSERT_TRUE(mgr.Close(a.ID));
  EXPECT_EQ(mgr.ActiveID(), b.ID);
  Session next = find(b.ID);
  EXPECT_TRUE(next.Active);
  // The rate is worked out again on promotion, from 2 to 30; a changed Active flag alone would
  // leave the old rate in place.
  EXPECT_EQ(next.FPS, 30);
  EXPECT_FALSE(next.Paused);
  // It was live already and stays so, without a second transport being opened.
  EXPECT_TRUE(next.Live);
  EXPECT_FALSE(find(d.ID).Active);
  EXPECT_EQ(find(d.ID).FPS, 2);
  // Only the closed session's transport hears anything; the new active one is not told.
  EXPECT_EQ(*calls, (Calls{"close a"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{b.ID, d.ID}));

  ASSERT_TRUE(mgr.Close(b.ID));
  EXPECT_EQ(mgr.ActiveID(), d.ID);
  ASSERT_TRUE(mgr.Close(d.ID));
  // With no session left to promote, the active identifier must be cleared, since Add activates a
  // new session only when it finds it empty.
  EXPECT_EQ(mgr.ActiveID(), "");
  EXPECT_TRUE(mgr.List().empty());

  // An empty manager hands the role to the next session again.
  auto e = mgr.Add("e").session;
  EXPECT_TRUE(e.Active);
  EXPECT_EQ(mgr.ActiveID(), e.ID);
}

TEST_F(ManagerTest, UnknownIdentifiersAreNotFound) {
  auto kept = mgr.Add("1").session;
  auto gone = mgr.Add("2").session;
  ASSERT_TRUE(mgr.Close(gone.ID));

  // Covers an identifier that was never issued, the empty one and one that was valid until its
  // session closed. The explicit std::string elements give the braced list a single type to loop
  // over.
  for (const std::string& id : {std::string("no-such-id"), std::string(""), gone.ID}) {
    SCOPED_TRACE("id=\"" + id + "\"");
    auto closed = mgr.Close(id);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrNotFound));
    EXPECT_EQ(closed.error().message(), "session: not found");
    auto set = mgr.SetMode(id, Mode::kControl);
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(ErrNotFound));
  }
  // Nothing else changed.
  EXPECT_EQ(ids(), (std::vector<std::string>{kept.ID}));
  // The failed SetMode calls asked for control, so a stray write to the remaining session would
  // show here.
  EXPECT_EQ(find(kept.ID).Mode, Mode::kView);
}

TEST_F(ManagerTest, ReturnedCopyDoesNotFollowTheManager) {
  auto added = mgr.Add("1").session;
  ASSERT_TRUE(mgr.SetMode(added.ID, Mode::kControl));
  // The copy was taken at Add and keeps the mode of that moment, while a fresh lookup sees the new
  // one.
  EXPECT_EQ(added.Mode, Mode::kView);
  EXPECT_EQ(find(added.ID).Mode, Mode::kControl);

  // Any integer is stored as it is.
  ASSERT_TRUE(mgr.SetMode(added.ID, static_cast<Mode>(7)));
  // The manager stores the number without checking it against the named modes.
  EXPECT_EQ(static_cast<int>(find(added.ID).Mode), 7);
}

TEST_F(ManagerTest, IdentifiersAreHexOfSixteenRandomBytes) {
  mgr.Random = [](std::size_t n) -> Result<Bytes> {
    Bytes b(n);
    // 17 is 0x11, so byte 1 is 11, byte 2 is 22 and byte 15 is 255, or ff. The expected text thus
    // also shows that 16 bytes were asked for, that leading zeros are kept and that the digits are
    // lower case.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 17);
    return b;
  };
  EXPECT_EQ(mgr.Add("1").session.ID, "00112233445566778899aabbccddeeff");
}

TEST_F(ManagerTest, SystemRandomGivesDistinctHexIdentifiers) {
  auto a = mgr.Add("1").session.ID;
  auto b = mgr.Add("2").session.ID;
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    // Two hex digits for each of 16 bytes.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST_F(ManagerTest, FailedRandomSourceFallsBackToTimeIdentifiers) {
  struct Case {
    const char* name;
    Manager::RandomSource random;
  };
  // A source can fail outright or succeed with too few bytes; 3 instead of 16 must not yield a
  // shortened identifier.
  const Case cases[] = {
      {"error", [](std::size_t) -> Result<Bytes> { return Fail("entropy: unavailable"); }},
      {"short read", [](std::size_t) -> Result<Bytes> { return Bytes(3); }},
  };
  testing::ManualClock clock(Time{1790000000, 123456789});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager per case matters: a second fall-back in the same manager at the same clock
    // reading would be one higher and end in 790.
    Manager m;
    m.Random = c.random;
    m.Clock = &clock;
    auto id = m.Add("1").session.ID;
    // 1790000000 seconds times 10^9 plus 123456789 nanoseconds, after the letter "t".
    EXPECT_EQ(id, "t1790000000123456789");
  }
}

// Regression: with a failing random source and a clock that did not move between two joins,
// both sessions got the same key; the second replaced the first's record (and its open
// transport) while `order` listed the key twice.
TEST_F(ManagerTest, FallbackIdentifiersStayUniqueWithinOneClockTick) {
  mgr.Random = [](std::size_t) -> Result<Bytes> { return Fail("entropy: unavailable"); };
  testing::ManualClock clock(Time{1790000000, 0});
  mgr.Clock = &clock;
  withTransport();
  auto a = mgr.Add("a").session;
  auto b = mgr.Add("b").session;
  // The clock stands still, so the first number is 1790000000000000000 and the second is raised by
  // one to 1790000000000000001.
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(ids(), (std::vector<std::string>{a.ID, b.ID}));
  for (const auto& id : {a.ID, b.ID}) {
    // Guards the index below and makes sure that at least one digit follows the "t"; an empty rest
    // would pass the digit search.
    ASSERT_GE(id.size(), 2u);
    EXPECT_EQ(id[0], 't');
    EXPECT_EQ(id.find_first_not_of("0123456789", 1), std::string::npos) << id;
  }
  calls->clear();
  ASSERT_TRUE(mgr.Close(a.ID));
  ASSERT_TRUE(mgr.Close(b.ID));
  // Each transport is closed once and under its own code, so neither record had replaced the
  // other.
  EXPECT_EQ(*calls, (Calls{"close a", "close b"}));
}

TEST(NewManagerTest, StartsEmptyWithoutFactories) {
  auto mgr = NewManager();
  ASSERT_NE(mgr, nullptr);
  // An empty std::function tests false, which is how the manager decides to skip a factory.
  EXPECT_FALSE(mgr->NewTransport);
  EXPECT_FALSE(mgr->NewCapturer);
  EXPECT_TRUE(mgr->List().empty());
  EXPECT_EQ(mgr->ActiveID(), "");
}

}  // namespace
}  // namespace corvane::session
