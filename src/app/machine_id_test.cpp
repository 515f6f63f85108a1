#include "app/machine_id.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// What the agent writes, and the same with the line end an editor adds, is read back as it is.
TEST_F(MachineIDTest, AnIdentifierOfTheAgentsFormIsKept) {
  for (const std::string content :
       {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef\n"}) {
    writeID(content);
    EXPECT_EQ(loadOrCreateMachineID(logger_, cfg_), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(readID(), content) << "an identifier in the agent's form is never rewritten";
  }
  EXPECT_THAT(logger_.lines(), ::testing::IsEmpty());
}

// Anything else is not believed: a fresh identifier replaces it, and the log says why.
TEST_F(MachineIDTest, ContentOfAnotherFormIsReplaced) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string content;
    std::string reason;
  } cases[] = {
      {"abc\n", "not 32 lower-case hexadecimal digits"},
      {"NOT-HEX-AT-ALL", "not 32 lower-case hexadecimal digits"},
      {"0123456789ABCDEF0123456789ABCDEF", "not 32 lower-case hexadecimal digits"},
      {hex.substr(1), "not 32 lower-case hexadecimal digits"},
      {" " + hex, "not 32 lower-case hexadecimal digits"},
      {hex + "\r\n", "read " + idPath() + ": more than 33 bytes"},
      {hex + "0", "not 32 lower-case hexadecimal digits"},
      {"", "not 32 lower-case hexadecimal digits"},
      {" \n\t ", "not 32 lower-case hexadecimal digits"},
      {hex + "\n\n", "read " + idPath() + ": more than 33 bytes"},
      {std::string(4096, 'a'), "read " + idPath() + ": more than 33 bytes"},
  };
  for (const auto& tc : cases) {
    writeID(tc.content);
    RecordingLogger logger;
    const std::string id = loadOrCreateMachineID(logger, cfg_);
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}")) << tc.content;
    EXPECT_NE(id + "\n", tc.content);
    EXPECT_EQ(readID(), id) << "written back, no line end";
    EXPECT_EQ(loadOrCreateMachineID(logger, cfg_), id) << "stable once written";
    EXPECT_THAT(logger.lines(),
                ::testing::ElementsAre("main: the machine id file " + idPath() + " was not used (" +
                                       tc.reason + "); a new one replaces it"))
        << tc.content;
  }
}

// Whatever stands in the file's place, the start goes on at once with a new identifier, and the
// log says why the old one was not used.
TEST_F(MachineIDTest, HostileFilesAreNotWaitedFor) {
  for (const testing::Hostile h : testing::kHostileFiles) {
    fs::remove_all(idPath());
    ASSERT_TRUE(testing::PlantHostile(idPath(), h)) << testing::HostileName(h);
    RecordingLogger logger;
    EXPECT_THAT(loadOrCreateMachineID(logger, cfg_), MatchesRegex("[0-9a-f]{32}")) << testing::HostileName(h);
    ASSERT_FALSE(logger.lines().empty()) << testing::HostileName(h);
    EXPECT_THAT(logger.lines()[0], ::testing::StartsWith("main: the machine id file " + idPath() + " was not used ("))
        << testing::HostileName(h);
  }
}

TEST_F(MachineIDTest, MissingFileGetsNewIdentifierWrittenBackSilently) {
  const std::string id = loadOrCreateMachineID(logger_, cfg_);
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(readID(), id);  // no line end
  EXPECT_EQ(loadOrCreateMachineID(logger_, cfg_), id) << "stable once written";
  struct stat st {};
  ASSERT_EQ(::stat(idPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(logger_.lines(), ::testing::IsEmpty());
}

// A link planted in the identifier's place is neither read nor written through: the identifier
// becomes a fresh file of its own, and what the link pointed to stays as it was.
// Copies started at once on a fresh folder: the first to write wins, and every other one takes
// the winner's identifier, so that all of them show the device code the file gives.
TEST_F(MachineIDTest, CopiesStartedAtOnceAgreeOnTheFirstOnesIdentifier) {
  constexpr int kCopies = 4;
  for (int round = 0; round < 50; ++round) {
    fs::remove(idPath());
    std::vector<std::string> got(kCopies);
    std::vector<std::thread> copies;
    std::atomic<int> ready{0};
    for (int i = 0; i < kCopies; ++i) {
      copies.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kCopies) {
        }
        RecordingLogger logger;
        got[i] = loadOrCreateMachineID(logger, cfg_);
        EXPECT_TRUE(logger.lines().empty()) << logger.lines()[0];
      });
    }
    for (auto& t : copies) t.join();
    const std::string kept = readID();
    for (int i = 0; i < kCopies; ++i) ASSERT_EQ(got[i], kept) << "round " << round << ", copy " << i;
  }
}

TEST_F(MachineIDTest, PlantedLinkIsReplacedAndItsTargetUntouched) {
  const std::string target = dir_.Join("elsewhere");
  const std::string chosen = "fedcba9876543210fedcba9876543210";
  std::ofstream(target) << chosen;
  ASSERT_EQ(::symlink(target.c_str(), idPath().c_str()), 0);
  const std::string id = loadOrCreateMachineID(logger_, cfg_);
  EXPECT_NE(id, chosen) << "the link's target was taken as the identifier";
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_FALSE(fs::is_symlink(idPath()));
  EXPECT_EQ(readID(), id);
  EXPECT_EQ(corvane::testing::ReadWhole(target), chosen);
  EXPECT_THAT(logger_.lines(),
              ::testing::ElementsAre("main: the machine id file " + idPath() + " was not used (open " +
                                     idPath() + ": a symbolic link, not followed); a new one replaces it"));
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
