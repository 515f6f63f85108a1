#include "lan/peers.hpp"

#include <gtest/gtest.h>

namespace corvane::lan {
namespace {

using namespace std::chrono_literals;

const Clock::SteadyTime kT0{std::chrono::hours(1000)};

const std::string kSelfCode = "KEST-AAAA-BBBB-CCCC";

// Another agent's beacon.
std::string beacon(std::string code) {
  return EncodeBeacon(Peer{.Name = "pc", .User = "u", .Role = "service", .DeviceCode = std::move(code)});
}

TEST(DiscoveryTest, OwnBeaconIsDropped) {
  EXPECT_FALSE(PeerFromDatagram(beacon(kSelfCode), "10.0.0.2", kSelfCode, kT0));
  // A device code that differs only in case is another agent.
  EXPECT_TRUE(PeerFromDatagram(beacon("kest-aaaa-bbbb-cccc"), "10.0.0.2", kSelfCode, kT0));
}

TEST(DiscoveryTest, EmptyOwnCodeDropsEveryBeaconWithAnEmptyCode) {
  EXPECT_FALSE(PeerFromDatagram(beacon(""), "10.0.0.2", "", kT0));
  EXPECT_TRUE(PeerFromDatagram(beacon("X"), "10.0.0.2", "", kT0));
}

TEST(DiscoveryTest, KeyIsTheDeviceCodeElseTheSenderAddress) {
  auto withCode = PeerFromDatagram(beacon("X"), "10.0.0.2", "ME", kT0);
  ASSERT_TRUE(withCode);
  EXPECT_EQ(withCode->first, "X");
  EXPECT_EQ(withCode->second.IP, "10.0.0.2");
  EXPECT_EQ(withCode->second.LastSeen, kT0);
  EXPECT_EQ(withCode->second.Role, "service");

  auto noCode = PeerFromDatagram(beacon(""), "10.0.0.2", "ME", kT0);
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

}  // namespace
}  // namespace corvane::lan
