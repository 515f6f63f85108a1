#include "lan/line.hpp"

#include <gtest/gtest.h>

namespace corvane::lan {
namespace {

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

}  // namespace
}  // namespace corvane::lan
