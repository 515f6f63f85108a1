#include "lan/slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvane::lan {
namespace {

// Steps of connections arriving and leaving, each with what the table must answer.
struct Step {
  const char* source;
  bool close = false;  // the connection `id` closes instead of a new one arriving
  std::uint64_t id = 0;
  bool admitted = true;
  std::optional<std::uint64_t> evict = std::nullopt;
};

void Play(const char* name, ConnectionSlots& slots, const std::vector<Step>& steps) {
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.close) {
      slots.Release(s.source, s.id);
      continue;
    }
    const auto got = slots.Admit(s.source, ++next);
    EXPECT_EQ(got.admitted, s.admitted) << name << " step " << i << " (id " << next << ")";
    EXPECT_EQ(got.evict, s.evict) << name << " step " << i << " (id " << next << ")";
  }
}

TEST(ConnectionSlotsTest, BoundsPerSourceAndInAllWithFairEviction) {
  {
    // Per source: the third from A is refused while B still gets in; a closed one makes room.
    ConnectionSlots slots(2, 100);
    Play("per source", slots,
         {{"A"}, {"A"}, {"A", false, 0, false}, {"B"}, {"A", true, 1}, {"A"}, {"A", false, 0, false}});
    EXPECT_EQ(slots.OpenFrom("A"), 2u);
    EXPECT_EQ(slots.Open(), 3u);
  }
  {
    // In all: a flooding source gives up its oldest for each quieter newcomer, never its own
    // newcomer, and the quieter ones never lose theirs to it.
    ConnectionSlots slots(16, 4);
    Play("fair", slots,
         {{"A"}, {"A"}, {"A"}, {"A"},                  // ids 1-4: A holds the bound in all
          {"B", false, 0, true, 1},                    // id 5: B holds 0 < 4: A's oldest goes
          {"A", false, 0, false},                      // id 6: A holds 3, the most: refused
          {"C", false, 0, true, 2},                    // id 7: C in, A's next oldest goes
          {"B", false, 0, true, 3},                    // id 8: B holds 1 < A's 2
          {"B", false, 0, false},                      // id 9: B holds 2, the most (tied): refused
          {"D", false, 0, true, 5}});                  // id 10: D in, B (now the busiest) gives way
    EXPECT_EQ(slots.Open(), 4u);
    EXPECT_EQ(slots.OpenFrom("C"), 1u);
    EXPECT_EQ(slots.OpenFrom("D"), 1u);
    EXPECT_EQ(slots.OpenFrom("A"), 1u);
    EXPECT_EQ(slots.OpenFrom("B"), 1u);
  }
  {
    // Unknown and repeated releases change nothing.
    ConnectionSlots slots(16, 2);
    Play("releases", slots, {{"A"}, {"A", true, 7}, {"Z", true, 1}, {"A", true, 1}, {"A", true, 1}, {"B"}, {"B"}});
    EXPECT_EQ(slots.Open(), 2u);
    EXPECT_EQ(slots.OpenFrom("A"), 0u);
  }
}

}  // namespace
}  // namespace corvane::lan
