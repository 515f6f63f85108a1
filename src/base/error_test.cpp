/*
 * Pins down the identity rules of `Error`: copies match, equal texts do not, and the kind and
 * errno stay reachable through wrapping.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvane {
namespace {

const Error kNotFound = Error::Fixed("session: not found");
constexpr ErrorKind kTestKind{"test"};

TEST(ErrorTest, FixedErrorsCompareByIdentityNotText) {
  Error copy = kNotFound;
  EXPECT_TRUE(copy.Is(kNotFound));
  EXPECT_FALSE(Error("session: not found").Is(kNotFound));
}

TEST(ErrorTest, WrappingKeepsCauseAndKindReachable) {
  Error cause = Error::OfKind(kTestKind, "bad");
  // There are two layers around `cause`, so the checks below pass only if the walk goes past the
  // direct cause.
  Error wrapped = Error::Wrap("outer: ", Error::WithCause(cause.message() + ": more", cause));
  EXPECT_EQ(wrapped.message(), "outer: bad: more");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_TRUE(wrapped.HasKind(kTestKind));
  EXPECT_FALSE(kNotFound.HasKind(kTestKind));
}

TEST(ErrorTest, SystemErrorKeepsErrnoThroughWraps) {
  Error e = Error::Wrap("lan: udp listen: ", Error::FromErrno("bind: ", EADDRINUSE));
  EXPECT_EQ(e.Errno(), EADDRINUSE);
  EXPECT_NE(e.message().find("lan: udp listen: bind: "), std::string::npos);
  // An error made without an errno reports 0.
  EXPECT_EQ(kNotFound.Errno(), 0);
}

}  // namespace
}  // namespace corvane
