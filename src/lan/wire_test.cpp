#include "lan/wire.hpp"

#include <gtest/gtest.h>

#include "lan/ledger.hpp"

namespace corvane::lan {
namespace {

using namespace std::chrono_literals;

const Clock::SteadyTime kT0{std::chrono::hours(1000)};

Peer self() {
  return Peer{"desk-1", "asha", "full", "KEST-AAAA-BBBB-CCCC", 45889, "", {}};
}

// A beacon text as another agent might write it.
std::string beaconText(std::string_view code, std::string_view extra = "") {
  return std::string(R"({"name":"pc","user":"u","role":"service","device_code":")") + std::string(code) +
         R"(","service_port":45889,"magic":"KEST-CORVANE-LAN/1")" + std::string(extra) + "}";
}

TEST(BeaconTest, EncodedOnceInTheWireOrderWithHtmlEscapes) {
  Peer p = self();
  p.Name = "a<b>&c";
  EXPECT_EQ(EncodeBeacon(p),
            R"({"name":"a\u003cb\u003e\u0026c","user":"asha","role":"full","device_code":"KEST-AAAA-BBBB-CCCC",)"
            R"("service_port":45889,"magic":"KEST-CORVANE-LAN/1"})");
  // Empty texts are written too.
  EXPECT_EQ(EncodeBeacon(Peer{}),
            R"({"name":"","user":"","role":"","device_code":"","service_port":0,"magic":"KEST-CORVANE-LAN/1"})");
}

TEST(BeaconTest, MagicMustBeExact) {
  EXPECT_TRUE(DecodeBeacon(beaconText("X")));
  for (std::string_view magic : {"KEST-CORVANE-LAN/2", "kest-corvane-lan/1", "KEST-CORVANE-LAN/1 ", "KEST-CORVANE-LAN/",
                                 "KEST-CORVANE-LAN/10", ""}) {
    std::string text = R"({"device_code":"X","magic":")" + std::string(magic) + "\"}";
    EXPECT_FALSE(DecodeBeacon(text)) << magic;
  }
  EXPECT_FALSE(DecodeBeacon(R"({"device_code":"X"})")) << "no magic";
}

TEST(BeaconTest, ExtraMembersAndUpperCaseNamesAreAccepted) {
  auto b = DecodeBeacon(beaconText("X", R"(,"version":"9.9","caps":[1,2,{"a":null}])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ServicePort, 45889);
  b = DecodeBeacon(R"({"NAME":"pc","User":"u","ROLE":"full","Device_Code":"Y","SERVICE_PORT":7,"MAGIC":"KEST-CORVANE-LAN/1"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "pc");
  EXPECT_EQ(b->User, "u");
  EXPECT_EQ(b->Role, "full");
  EXPECT_EQ(b->DeviceCode, "Y");
  EXPECT_EQ(b->ServicePort, 7);
}

TEST(BeaconTest, WrongTypesDropTheWholeBeacon) {
  EXPECT_FALSE(DecodeBeacon(R"({"service_port":"45889","device_code":"X","magic":"KEST-CORVANE-LAN/1"})"));
  EXPECT_FALSE(DecodeBeacon(R"({"service_port":45889.5,"device_code":"X","magic":"KEST-CORVANE-LAN/1"})"));
  EXPECT_FALSE(DecodeBeacon(R"({"name":7,"device_code":"X","magic":"KEST-CORVANE-LAN/1"})"));
  EXPECT_FALSE(DecodeBeacon(R"({"device_code":true,"magic":"KEST-CORVANE-LAN/1"})"));
  EXPECT_FALSE(DecodeBeacon(R"(["KEST-CORVANE-LAN/1"])"));
  EXPECT_FALSE(DecodeBeacon("KEST-CORVANE-LAN/1"));
  EXPECT_FALSE(DecodeBeacon(beaconText("X") + "\n{}")) << "one object per datagram";
  EXPECT_FALSE(DecodeBeacon(beaconText("X").substr(0, 40))) << "cut short";
  EXPECT_FALSE(DecodeBeacon(""));
}

TEST(DiscoveryTest, OwnBeaconIsDropped) {
  EXPECT_FALSE(PeerFromDatagram(EncodeBeacon(self()), "10.0.0.2", self().DeviceCode, kT0));
  // A device code that differs only in case is another agent.
  EXPECT_TRUE(PeerFromDatagram(beaconText("kest-aaaa-bbbb-cccc"), "10.0.0.2", self().DeviceCode, kT0));
}

TEST(DiscoveryTest, EmptyOwnCodeDropsEveryBeaconWithAnEmptyCode) {
  EXPECT_FALSE(PeerFromDatagram(beaconText(""), "10.0.0.2", "", kT0));
  EXPECT_TRUE(PeerFromDatagram(beaconText("X"), "10.0.0.2", "", kT0));
}

TEST(DiscoveryTest, KeyIsTheDeviceCodeElseTheSenderAddress) {
  auto withCode = PeerFromDatagram(beaconText("X"), "10.0.0.2", "ME", kT0);
  ASSERT_TRUE(withCode);
  EXPECT_EQ(withCode->first, "X");
  EXPECT_EQ(withCode->second.IP, "10.0.0.2");
  EXPECT_EQ(withCode->second.LastSeen, kT0);
  EXPECT_EQ(withCode->second.Role, "service");

  auto noCode = PeerFromDatagram(beaconText(""), "10.0.0.2", "ME", kT0);
  ASSERT_TRUE(noCode);
  EXPECT_EQ(noCode->first, "10.0.0.2");
  EXPECT_EQ(noCode->second.DeviceCode, "");
}

TEST(PeerTableTest, RecordsAreReplacedWhole) {
  PeerTable t;
  // Two peers without a code behind one address share an entry; the later beacon wins.
  auto a = PeerFromDatagram(R"({"name":"first","user":"x","magic":"KEST-CORVANE-LAN/1"})", "10.0.0.2", "ME", kT0);
  auto b = PeerFromDatagram(R"({"name":"second","magic":"KEST-CORVANE-LAN/1"})", "10.0.0.2", "ME", kT0 + 1s);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(t.Store(a->first, a->second));
  EXPECT_TRUE(t.Store(b->first, b->second));
  auto peers = t.Snapshot();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "second");
  EXPECT_EQ(peers[0].User, "") << "nothing of the earlier record survives";
  EXPECT_EQ(peers[0].LastSeen, kT0 + 1s);
}

TEST(PeerTableTest, CapDropsNewPeersUntilTheReaperMakesRoom) {
  PeerTable t;  // the real cap
  for (std::size_t i = 0; i < kMaxPeers; ++i) {
    ASSERT_TRUE(t.Store("P" + std::to_string(i), Peer{.LastSeen = kT0}));
  }
  EXPECT_FALSE(t.Store("new", Peer{.LastSeen = kT0 + 1s}));
  EXPECT_EQ(t.size(), kMaxPeers);
  // A known peer still refreshes.
  EXPECT_TRUE(t.Store("P7", Peer{.Name = "again", .LastSeen = kT0 + 10s}));
  EXPECT_EQ(t.size(), kMaxPeers);
  // 15 s after kT0 every peer but P7 goes, and there is room again.
  EXPECT_EQ(t.Reap(kT0 + 15s), kMaxPeers - 1);
  EXPECT_TRUE(t.Store("new", Peer{.LastSeen = kT0 + 15s}));
  EXPECT_EQ(t.size(), 2u);
}

TEST(PeerTableTest, OnlineForFifteenSecondsOnTheMonotonicClock) {
  Peer p{.LastSeen = kT0};
  EXPECT_TRUE(p.Online(kT0));
  EXPECT_TRUE(p.Online(kT0 + 15s - 1ns));
  EXPECT_FALSE(p.Online(kT0 + 15s));
}

// The reaper ticks every 15 s; a peer heard once at any moment between two ticks leaves the
// table between 15 and 30 s after its beacon.
TEST(PeerTableTest, SilentPeerLeavesBetweenFifteenAndThirtySeconds) {
  const Clock::SteadyTime start = kT0;
  for (auto phase = 0ms; phase < 15s; phase += 250ms) {
    PeerTable t;
    const auto heard = start + phase;
    t.Store("X", Peer{.LastSeen = heard});
    Clock::SteadyTime tick = start;
    while (t.size() == 1) {
      tick += 15s;
      t.Reap(tick);
      ASSERT_LT(tick - start, 60s);
    }
    EXPECT_GE(tick - heard, 15s) << "phase " << phase.count();
    EXPECT_LE(tick - heard, 30s) << "phase " << phase.count();
  }
}

TEST(LineAssemblerTest, TakesBytesUpToTheFirstLineFeed) {
  LineAssembler a(100);
  EXPECT_EQ(a.Feed("{\"te"), LineAssembler::Status::kNeedMore);
  EXPECT_EQ(a.Feed("xt\":1}\n{\"second\":2}\n"), LineAssembler::Status::kLine);
  EXPECT_EQ(a.line(), "{\"text\":1}\n");
  EXPECT_EQ(a.Feed("more\n"), LineAssembler::Status::kLine) << "final";
  EXPECT_EQ(a.line(), "{\"text\":1}\n");
}

TEST(LineAssemblerTest, BoundCountsTheLineFeed) {
  LineAssembler ok(8);
  EXPECT_EQ(ok.Feed("1234567\n"), LineAssembler::Status::kLine);
  LineAssembler over(8);
  EXPECT_EQ(over.Feed("1234567"), LineAssembler::Status::kNeedMore);
  EXPECT_EQ(over.Feed("8\n"), LineAssembler::Status::kTooLong);
  // Full without a line feed: hopeless at once, before another byte comes.
  LineAssembler full(8);
  EXPECT_EQ(full.Feed("12345678"), LineAssembler::Status::kTooLong);
  EXPECT_EQ(full.Feed("\n"), LineAssembler::Status::kTooLong) << "final";
  EXPECT_TRUE(full.line().empty());
  LineAssembler real;
  EXPECT_EQ(real.Feed(std::string(kMaxLine - 1, 'x')), LineAssembler::Status::kNeedMore);
  EXPECT_EQ(real.Feed("\n"), LineAssembler::Status::kLine);
}

TEST(MessageTest, DecodesTheRecordLeniently) {
  auto m = DecodeMessage(R"({"FROM":"x","Text":"hi","at":"now","extra":[1]})" "\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->From, "x");
  EXPECT_EQ(m->Text, "hi");
  EXPECT_EQ(m->At, "now");
  EXPECT_FALSE(DecodeMessage(R"({"text":5})" "\n"));
  EXPECT_FALSE(DecodeMessage("hello\n"));
  EXPECT_FALSE(DecodeMessage("\n"));
  EXPECT_FALSE(DecodeMessage(R"({"text":"a"}{"text":"b"})" "\n"));
  // A line of null is a message with nothing in it, as the Part's JSON reader has it.
  auto empty = DecodeMessage("null\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text, "");
}

TEST(AuthLineTest, EveryMalformedRequestIsNoAuthToken) {
  for (std::string_view line :
       {"not json\n", R"({"type":"Auth","token":{}})" "\n", R"({"type":"auth"})" "\n",
        R"({"type":"auth","token":null})" "\n", "\n", "", "null\n", R"({"token":{}})" "\n",
        R"({"type":"auth","token":"abc"})" "\n", R"({"type":"auth","token":{"data":{"role":5}}})" "\n",
        R"({"type":7,"token":{}})" "\n", R"([{"type":"auth","token":{}}])" "\n",
        R"({"type":"auth","token":{},"Token":null})" "\n"}) {
    auto r = DecodeAuthRequest(line);
    ASSERT_FALSE(r) << line;
    EXPECT_TRUE(r.error().Is(ErrNoAuthToken)) << line;
    EXPECT_EQ(r.error().message(), "no auth token");
  }
}

TEST(AuthLineTest, ReadsTheTokenSpacedAndOrderedFreely) {
  auto r = DecodeAuthRequest(
      R"(  { "TOKEN" : { "Signature" : "c2ln", "DATA" : { "nonce":"n1", "role":"md" } } , "type" : "auth", "x":1 } )"
      "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Signature, "c2ln");
  EXPECT_EQ(r->Data.Nonce, "n1");
  EXPECT_EQ(r->Data.Role, "md");
  // An empty token object is present: it goes on to verification.
  EXPECT_TRUE(DecodeAuthRequest(R"({"type":"auth","token":{}})"));
}

TEST(AuthLineTest, ReplyLinesByteForByte) {
  EXPECT_EQ(DeniedReply(), "{\"type\":\"denied\",\"reason\":\"denied\"}\n");
  EXPECT_EQ(EncodeAuthReply("ok", "Desk <1> & co", ""), "{\"type\":\"ok\",\"device\":\"Desk \\u003c1\\u003e \\u0026 co\"}\n");
  EXPECT_EQ(EncodeAuthReply("ok", "", ""), "{\"type\":\"ok\"}\n");
  EXPECT_EQ(EncodeAuthReply("ok", "a\"b\n", ""), "{\"type\":\"ok\",\"device\":\"a\\\"b\\n\"}\n");
}

TEST(AuditTest, FieldsPrintInKeyOrder) {
  EXPECT_EQ(FormatAuditFields({}), "map[]");
  EXPECT_EQ(FormatAuditFields({{"stage", "replay"}, {"remote", "10.0.0.2:5000"}, {"error", "x y"}}),
            "map[error:x y remote:10.0.0.2:5000 stage:replay]");
  EXPECT_EQ(FormatAuditFields({{"unattended", false}, {"role", "md"}}), "map[role:md unattended:false]");
  EXPECT_EQ(FormatAuditFields({{"unattended", true}}), "map[unattended:true]");
}

}  // namespace
}  // namespace corvane::lan
