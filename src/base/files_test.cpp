/*
 * Exercises the file helpers in a temporary folder and on a path whose folder does not exist,
 * checking content, permission bits and error details.
 */
#include "base/files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/test_support.hpp"

namespace corvane {
namespace {

TEST(FilesTest, WriteThenReadWholeWithTheGivenModeAndTruncation) {
  testing::TempDir dir;
  const std::string path = dir.Join("f");
  const std::string big(100000, 'x');  // more than one read's worth

  ASSERT_TRUE(WriteFile(path, big, 0600).has_value());
  ASSERT_TRUE(WriteFile(path, "short", 0644).has_value());  // truncates; the mode stays
  auto read = ReadFile(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also holds. 0600 comes from the first write,
  // as `open` ignores the mode for a file that already exists.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
