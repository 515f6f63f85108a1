#include "ui/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"

namespace corvane::ui {
namespace {

TEST(StateTest, FreshStateSnapshot) {
  auto s = NewState("1.1.0", "KEST-0A1B-2C3D-4E5F", "https://portal.example", "https://t.example/terms");
  Snapshot snap = s->Snapshot();
  EXPECT_EQ(snap.Version, "1.1.0");
  EXPECT_EQ(snap.Device, "KEST-0A1B-2C3D-4E5F");
  EXPECT_EQ(snap.Portal, "https://portal.example");
  EXPECT_EQ(snap.TermsURL, "https://t.example/terms");
  EXPECT_EQ(snap.Session, "idle");
  EXPECT_EQ(snap.Message, "");
  EXPECT_EQ(snap.Reason, "");
  EXPECT_EQ(snap.Capability, "view");
  EXPECT_EQ(snap.Lang, "en");
  EXPECT_FALSE(snap.AcceptedTerms);
  EXPECT_FALSE(snap.Checking);
  EXPECT_EQ(snap.Company, "");
  EXPECT_EQ(snap.Case, "");
  EXPECT_EQ(snap.Support, "");
  EXPECT_EQ(s->Session(), "idle");
  EXPECT_EQ(NewState("v", "d", "p", "t", "Call 0800 123.")->Snapshot().Support, "Call 0800 123.");
}

TEST(StateTest, SnapshotJSONHasEveryKeyInOrder) {
  auto s = NewState("1.1.0", "KEST-0A1B-2C3D-4E5F", "https://p.example/?a=1&b=<2>", "", "Call us.");
  s->SetAcceptedTerms(true);
  s->SetCase("Acme <Field> Service", "C-2042");
  EXPECT_EQ(json::Write(ToJSON(s->Snapshot())),
            "{\"version\":\"1.1.0\",\"device\":\"KEST-0A1B-2C3D-4E5F\",\"session\":\"idle\","
            "\"message\":\"\",\"reason\":\"\",\"portal\":\"https://p.example/?a=1\\u0026b=\\u003c2\\u003e\","
            "\"lang\":\"en\",\"acceptedTerms\":true,\"termsUrl\":\"\",\"capability\":\"view\","
            "\"checking\":false,\"company\":\"Acme \\u003cField\\u003e Service\",\"case\":\"C-2042\","
            "\"support\":\"Call us.\"}");
}

TEST(StateTest, SetCapabilityStoresControlOnlyForTheExactWord) {
  // Wrong case, a blank on either side, an empty text and an unrelated word must each fall back to
  // "view".
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"control", "control"}, {"Control", "view"}, {"CONTROL", "view"}, {" control", "view"},
      {"control ", "view"},   {"view", "view"},    {"", "view"},        {"admin", "view"},
  };
  auto s = NewState("v", "d", "p", "t");
  for (const auto& c : cases) {
    s->SetCapability("control");  // so that a stored "view" is a real change
    s->SetCapability(c.in);
    EXPECT_EQ(s->Snapshot().Capability, c.want) << "capability " << c.in;
  }
}

TEST(StateTest, EmptyLanguageLeavesTheChosenOne) {
  auto s = NewState("v", "d", "p", "t");
  s->SetLang("hi");
  s->SetLang("");
  EXPECT_EQ(s->Snapshot().Lang, "hi");
  s->SetLang("zh-Hant-TW");  // the form is the caller's business
  EXPECT_EQ(s->Snapshot().Lang, "zh-Hant-TW");
}

TEST(StateTest, NewSessionWordReplacesReasonAndMessage) {
  auto s = NewState("v", "d", "p", "t");
  s->SetSession("error", "The portal could not be reached.", "unreachable");
  // The empty reason must wipe out "unreachable" from the call before, not leave it standing.
  s->SetSession("joining", "Checking the code with KEST...", "");
  Snapshot snap = s->Snapshot();
  EXPECT_EQ(snap.Session, "joining");
  EXPECT_EQ(snap.Message, "Checking the code with KEST...");
  EXPECT_EQ(snap.Reason, "");
  s->SetSession("expired", "", "");  // any word is stored
  EXPECT_EQ(s->Session(), "expired");
}

// A check runs from BeginCheck to the next SetSession, whatever its word; the company and case
// of the code before are gone from the moment the next one is being checked.
TEST(StateTest, ACheckRunsUntilTheNextSessionWordAndForgetsTheLastCase) {
  auto s = NewState("v", "d", "p", "t");
  s->SetCase("Acme", "C-1");
  s->SetSession("error", "Earlier.", "unreachable");
  s->BeginCheck("Checking the code with KEST...");
  Snapshot during = s->Snapshot();
  EXPECT_TRUE(during.Checking);
  EXPECT_EQ(during.Session, "joining");
  EXPECT_EQ(during.Message, "Checking the code with KEST...");
  EXPECT_EQ(during.Reason, "");
  EXPECT_EQ(during.Company, "");
  EXPECT_EQ(during.Case, "");
  s->SetCase("Acme Field Service", "C-2042");
  EXPECT_TRUE(s->Snapshot().Checking) << "the case alone does not end the check";
  s->SetSession("joining", "Told.", "");
  Snapshot after = s->Snapshot();
  EXPECT_FALSE(after.Checking);
  EXPECT_EQ(after.Company, "Acme Field Service");
  EXPECT_EQ(after.Case, "C-2042");
  s->BeginCheck("Again.");
  s->SetSession("refused", "No.", "refused");
  EXPECT_FALSE(s->Snapshot().Checking);
  EXPECT_EQ(s->Snapshot().Company, "");
}

// Each writer stores three texts that share one suffix, so a snapshot taken between two of the
// assignments would show suffixes that differ.
TEST(StateTest, ConcurrentSetSessionAndSnapshotNeverMixTriples) {
  auto s = NewState("v", "d", "p", "t");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        // Writer 2 at i = 117 makes "2-17"; the writer's number keeps the suffixes of different
        // threads apart.
        std::string n = std::to_string(w) + "-" + std::to_string(i % 50);
        s->SetSession("word" + n, "message" + n, "reason" + n);
      }
    });
  }
  int checked = 0;
  // The time limit ends the loop even when the writers make no progress.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (checked < 20000 && std::chrono::steady_clock::now() < until) {
    Snapshot snap = s->Snapshot();
    if (snap.Session == "idle") continue;  // the writers have not started yet
    // Drops the four letters of "word": "word2-17" leaves "2-17", which the message and the reason
    // must carry too.
    std::string n = snap.Session.substr(4);
    ASSERT_EQ(snap.Message, "message" + n);
    ASSERT_EQ(snap.Reason, "reason" + n);
    ++checked;
  }
  // Must come before the joins, since the writers loop until they see it.
  stop = true;
  for (auto& t : writers) t.join();
  // Fails when time ran out first, so a run that checked too little does not pass.
  EXPECT_EQ(checked, 20000);
}

}  // namespace
}  // namespace corvane::ui
