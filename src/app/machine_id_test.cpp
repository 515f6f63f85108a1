#include "app/machine_id.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support.hpp"
#include "testing/recording_logger.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

using log::RecordingLogger;

class MachineIDTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.StateDir = dir_.path(); }
  std::string idPath() const { return dir_.Join("machine_id"); }
  void writeID(const std::string& content) { std::ofstream(idPath(), std::ios::binary) << content; }
  std::string readID() const {
    std::ifstream in(idPath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing::TempDir dir_;
  config::Config cfg_;
  RecordingLogger logger_;
};

TEST_F(MachineIDTest, ExistingContentIsTrimmedAndKept) {
  const struct {
    const char* content;
    const char* want;
  } cases[] = {
      {"abc\n", "abc"},
      {"  spaced id \t\r\n", "spaced id"},
      {"NOT-HEX-AT-ALL", "NOT-HEX-AT-ALL"},  // whatever its form
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& tc : cases) {
    writeID(tc.content);
    EXPECT_EQ(loadOrCreateMachineID(logger_, cfg_), tc.want) << tc.content;
    EXPECT_EQ(readID(), tc.content) << "an existing file is never rewritten";
  }
  EXPECT_THAT(logger_.lines(), ::testing::IsEmpty());
}

TEST_F(MachineIDTest, MissingOrBlankFileGetsNewIdentifierWrittenBack) {
  for (std::optional<std::string> content :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \n\t ")}) {
    fs::remove(idPath());
    if (content) writeID(*content);
    const std::string id = loadOrCreateMachineID(logger_, cfg_);
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(readID(), id);  // no line end
    EXPECT_EQ(loadOrCreateMachineID(logger_, cfg_), id) << "stable once written";
  }
  struct stat st {};
  fs::remove(idPath());
  loadOrCreateMachineID(logger_, cfg_);
  ASSERT_EQ(::stat(idPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(logger_.lines(), ::testing::IsEmpty());
}

// The state folder cannot hold files (here it is a plain file, which stops root as well as
// anyone else): each start makes a new identifier and says that it could not keep it.
TEST_F(MachineIDTest, UnwritableStateFolderGivesNewIdentifierEachTime) {
  const std::string blocker = dir_.Join("not-a-folder");
  std::ofstream(blocker) << "x";
  cfg_.StateDir = blocker;
  const std::string first = loadOrCreateMachineID(logger_, cfg_);
  const std::string second = loadOrCreateMachineID(logger_, cfg_);
  EXPECT_THAT(first, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(second, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(first, second);
  const std::string line = "main: could not persist machine id: write " + blocker +
                           "/machine_id: Not a directory";
  EXPECT_THAT(logger_.lines(), ::testing::ElementsAre(line, line));
}

TEST_F(MachineIDTest, ReadOnlyStateFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  const std::string first = loadOrCreateMachineID(logger_, cfg_);
  const std::string second = loadOrCreateMachineID(logger_, cfg_);
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_NE(first, second);
  const std::string line =
      "main: could not persist machine id: write " + idPath() + ": Permission denied";
  EXPECT_THAT(logger_.lines(), ::testing::ElementsAre(line, line));
}

}  // namespace
}  // namespace corvane::app
