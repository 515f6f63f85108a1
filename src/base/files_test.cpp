#include "base/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(FilesTest, WriteThenReadWholeWithTheGivenModeAndTruncation) {
  char dir_template[] = "/tmp/corvane-files-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/f";
  const std::string big(100000, 'x');  // more than one read's worth

  ASSERT_TRUE(WriteFile(path, big, 0600).has_value());
  ASSERT_TRUE(WriteFile(path, "short", 0644).has_value());  // truncates; the mode stays
  auto read = ReadFile(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

TEST(FilesTest, FailuresNameTheOperationThePathAndKeepErrno) {
  auto missing = ReadFile("/nonexistent-corvane/f");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_TRUE(missing.error().message().starts_with("open /nonexistent-corvane/f: "));

  auto unwritable = WriteFile("/nonexistent-corvane/f", "x", 0600);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace corvane
