#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A planted link in the log's place is not followed: the log goes to standard error alone, which
// says why, and the link's target is left as it was.
TEST_F(SetupLogTest, PlantedLinkFallsBackToConsoleAndLeavesTheTarget) {
  const std::string target = dir_.Join("victim");
  std::ofstream(target) << "precious\n";
  fs::create_symlink(target, logPath());
  ::testing::internal::CaptureStderr();
  auto logger = setupLog(cfg_, false);
  logger->Printf("main: hello");
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(logger->HasFile());
  EXPECT_TRUE(shown.starts_with("main: could not open the log file " + logPath() + ": open " +
                                logPath() + ": a symbolic link, not followed\n"))
      << shown;
  EXPECT_TRUE(shown.ends_with(" main: hello\n")) << shown;
  EXPECT_EQ(testing::ReadWhole(target), "precious\n");
}

// Standard error on a pipe whose reader went away, as when the terminal or the service manager
// that started the agent is gone: a log line must not end the process.
TEST(BrokenPipeTest, ALogLineToAClosedStandardErrorIsSurvived) {
  const struct {
    bool ignored;
    int wantSignal;  // 0: the child exits normally
  } cases[] = {
      {true, 0},
      {false, SIGPIPE},  // the fault itself, so that the fixture is known to show it
  };
  for (const auto& tc : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (tc.ignored) {
        ignoreBrokenPipe();
      } else {
        ::signal(SIGPIPE, SIG_DFL);
      }
      auto logger = log::ProcessLogger::Console(fds[1]);
      logger->Printf("lan message from 127.0.0.2:4000: hello");
      logger->Printf("main: still here");
      ::_exit(7);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (tc.wantSignal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == tc.wantSignal) << "status " << status;
    }
  }
}

}  // namespace
}  // namespace corvane::app
