#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/build_settings.hpp"

#include "testing/support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

TEST(ChooseModeTest, Table) {
  const struct {
    bool install, run, headless;
    const char* buildDefault;
    const char* want;
  } cases[] = {
      {false, false, false, "run", "run"},
      {true, false, false, "run", "install"},
      {true, true, true, "run", "install"},  // install wins over run and headless
      {false, true, false, "install", "run"},
      {false, false, true, "install", "run"},
      {false, false, false, "install", "install"},
      {true, false, true, "install", "install"},
      {false, false, false, "Install", "run"},  // only the exact word counts
      {false, false, false, "", "run"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(chooseMode(tc.install, tc.run, tc.headless, tc.buildDefault), tc.want)
        << tc.install << tc.run << tc.headless << " default " << tc.buildDefault;
  }
}

class SetupLogTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.StateDir = dir_.path(); }
  std::string logPath() const { return dir_.Join("corvane.log"); }

  testing::TempDir dir_;
  config::Config cfg_;
};

TEST_F(SetupLogTest, FileAndConsole) {
  auto logger = setupLog(cfg_, false);
  EXPECT_TRUE(logger->HasFile());
  ::testing::internal::CaptureStderr();
  logger->Printf("main: hello");
  const std::string shown = ::testing::internal::GetCapturedStderr();
  logger->Close();
  std::ifstream in(logPath());
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), shown);
  EXPECT_TRUE(shown.ends_with(" main: hello\n")) << shown;
}

TEST_F(SetupLogTest, ConsoleOnlyCreatesNoFile) {
  auto logger = setupLog(cfg_, true);
  EXPECT_FALSE(logger->HasFile());
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(SetupLogTest, UnopenableFileFallsBackToConsoleWithOneLine) {
  fs::create_directory(logPath());  // a folder where the log file should be
  ::testing::internal::CaptureStderr();
  auto logger = setupLog(cfg_, false);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(logger->HasFile());
  EXPECT_EQ(shown, "main: could not open the log file " + logPath() + ": open " + logPath() +
                       ": Is a directory\n");
}

}  // namespace
}  // namespace corvane::app
