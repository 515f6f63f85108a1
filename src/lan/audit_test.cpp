/*
 * Compares the log text with exact strings: no fields, keys given out of order, both booleans, and
 * texts with a space or colon, which print unquoted.
 */
#include "lan/audit.hpp"

#include <gtest/gtest.h>

namespace corvane::lan {
namespace {

TEST(AuditTest, FieldsPrintInKeyOrder) {
  EXPECT_EQ(FormatAuditFields({}), "map[]");
  EXPECT_EQ(FormatAuditFields({{"stage", "replay"}, {"remote", "10.0.0.2:5000"}, {"error", "x y"}}),
            "map[error:x y remote:10.0.0.2:5000 stage:replay]");
  EXPECT_EQ(FormatAuditFields({{"unattended", false}, {"role", "md"}}), "map[role:md unattended:false]");
  EXPECT_EQ(FormatAuditFields({{"unattended", true}}), "map[unattended:true]");
}

}  // namespace
}  // namespace corvane::lan
