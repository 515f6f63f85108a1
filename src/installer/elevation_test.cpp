#include "installer/elevation.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/recording_logger.hpp"

namespace corvane::elevation {
namespace {

const std::string kWarning =
    "elevation: not running as root; some remote-control features may be limited. Re-run with "
    "sudo for full functionality.";

// What the gate does for the user this process runs as: false either way, the warning only
// without root.
void expectGate(bool root) {
  log::RecordingLogger logger;
  EXPECT_EQ(IsAdmin(), root);
  EXPECT_FALSE(RelaunchAsAdmin(logger));
  EXPECT_EQ(logger.lines(), root ? std::vector<std::string>{} : std::vector<std::string>{kWarning});
}

TEST(ElevationTest, WarnsOnlyWithoutRootAndNeverRelaunches) {
  if (::geteuid() != 0) {
    expectGate(false);
    GTEST_SKIP() << "the root side needs root";
  }
  expectGate(true);

  // The other side in a child that gives up root; its verdict comes back as the exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    log::RecordingLogger logger;
    const bool ok = !IsAdmin() && !RelaunchAsAdmin(logger) &&
                    logger.lines() == std::vector<std::string>{kWarning};
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "as an ordinary user the gate warns once and says false";
}

}  // namespace
}  // namespace corvane::elevation
