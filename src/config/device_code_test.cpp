/*
 * Pins the device code in two ways: fixed identifiers must keep their exact codes, and varied ones
 * must keep the shape.
 */
#include "config/device_code.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

namespace corvane::config {
namespace {

// A change to the prefix, the hash or the grouping breaks these values.
TEST(DeviceCodeTest, KnownIdentifiers) {
  const struct {
    std::string id;
    std::string code;
  } cases[] = {
      {"unknown-machine", "KEST-C5E5-1489-AA75"},
      {std::string(32, '0'), "KEST-A564-91A1-A3BD"},
      {"", "KEST-CD17-0F1A-C82B"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceCode(c.id), c.code) << "id " << c.id;
}

TEST(DeviceCodeTest, ShapeHoldsForAnyIdentifier) {
  const std::string ids[] = {"", "a", "abc\n", "0123456789abcdef0123456789abcdef", "ünïcödé",
                             std::string(1000, 'x')};
  for (const std::string& id : ids) {
    const std::string code = DeviceCode(id);
    // Five for "KEST-", twelve digits and two dashes make 19.
    EXPECT_EQ(code.size(), 19u) << id;
    EXPECT_THAT(code, ::testing::MatchesRegex("KEST-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}")) << id;
  }
}

}  // namespace
}  // namespace corvane::config
