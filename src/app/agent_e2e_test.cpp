// The kest-corvane executable run as a customer would run it: each case in its own home
// folder, without a network of its own (a fresh network namespace with only loopback up).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef CORVANE_AGENT_PATH
#error "CORVANE_AGENT_PATH names the executable under test"
#endif

#include "app/flags.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The agent's lines, less the one a kernel without Landlock adds at start; what the cases
// count is the same on every kernel.
std::vector<std::string> agentLines(std::string_view text) {
  std::vector<std::string> lines = corvane::testing::SplitLines(text);
  // The private network namespace has no route for beacons; the node says so once, at a moment
  // of its own that may come before or after the stop.
  std::erase_if(lines, [](const std::string& l) {
    return l.find("offers no Landlock") != std::string::npos || l.find(" lan: beacons stopped: ") != std::string::npos;
  });
  return lines;
}

struct Exit {
  int code = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;   // the killing signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// One run of the agent inside `unshare -n`, with a controlled environment.
class AgentProcess {
 public:
  // `inherit`, when given, is open in the agent as descriptor 9, as a shell's open file would be.
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, int inherit = -1) {
    std::vector<std::string> argv = {"unshare", "-n", "sh", "-c",
                                     "ip link set lo up && exec \"$0\" \"$@\"", CORVANE_AGENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (inherit >= 0) posix_spawn_file_actions_adddup2(&actions, inherit, 9);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    if (posix_spawnp(&pid_, "unshare", &actions, nullptr, cargv.data(), cenv.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // True once the agent itself runs and blocks SIGINT and SIGTERM, from which moment a signal
  // is taken as a stop request instead of killing it.
  bool WaitUntilStoppable(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string proc = "/proc/" + std::to_string(pid_);
    while (std::chrono::steady_clock::now() < deadline) {
      if (corvane::testing::ReadWhole(proc + "/comm") == "kest-corvane\n") {
        for (const std::string& line : corvane::testing::SplitLines(corvane::testing::ReadWhole(proc + "/status"))) {
          if (!line.starts_with("SigBlk:")) continue;
          const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
          if ((mask & want) == want) return true;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Where each of the agent's descriptors leads.
  std::vector<std::string> OpenFiles() const {
    std::vector<std::string> targets;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      targets.push_back(fs::read_symlink(entry.path(), ec).string());
    }
    return targets;
  }

  // Closes our end of the agent's standard error, as a terminal that went away would.
  void CloseStandardError() {
    ::close(err_fd_);
    err_fd_ = -1;
  }

  // True once every one of `lines` stands in the agent's /proc status.
  bool WaitForStatus(const std::vector<std::string>& lines, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto status = corvane::testing::SplitLines(
          corvane::testing::ReadWhole("/proc/" + std::to_string(pid_) + "/status"));
      if (std::all_of(lines.begin(), lines.end(), [&](const std::string& want) {
            return std::find(status.begin(), status.end(), want) != status.end();
          })) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Collects the output and the exit; a process still running after `limit` is killed.
  Exit Wait(std::chrono::milliseconds limit = 20s) {
    Exit result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = err_fd_ >= 0;
    while (out_open || err_open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        ::kill(pid_, SIGKILL);
        break;
      }
      pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
      char buf[4096];
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n > 0) result.out.append(buf, static_cast<std::size_t>(n)); else out_open = false;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n > 0) result.err.append(buf, static_cast<std::size_t>(n)); else err_open = false;
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no permission for a private network namespace";
    }
    std::string tmpl = (fs::temp_directory_path() / "agent_e2e.XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  std::vector<std::string> env() const {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home_,
            "TZ=UTC"};
  }
  std::string stateDir() const { return home_ + "/.config/kest-corvane"; }
  std::string logPath() const { return stateDir() + "/corvane.log"; }

  // Runs to completion without any signal.
  Exit runToEnd(const std::vector<std::string>& args) {
    AgentProcess agent(args, env());
    return agent.Wait();
  }

  // Runs until the agent is stoppable, then sends `sig`.
  Exit runAndStop(const std::vector<std::string>& args, int sig = SIGTERM) {
    AgentProcess agent(args, env());
    EXPECT_TRUE(agent.WaitUntilStoppable());
    agent.Signal(sig);
    return agent.Wait();
  }

  std::string home_;
};

// The usage text itself is checked word for word beside the flag parser.
const std::string kUsage = corvane::app::Usage();

TEST_F(AgentTest, VersionPrintsLineAndCreatesOnlyTheStateFolder) {
  const Exit e = runToEnd({"--version"});
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, "KEST Corvane Remote 1.1.0\n");
  EXPECT_EQ(e.err, "");
  EXPECT_TRUE(fs::is_directory(stateDir()));
  EXPECT_TRUE(fs::is_empty(stateDir()));  // no log file, no machine identifier
}

TEST_F(AgentTest, BadCommandLineExitsTwoBeforeCreatingAnything) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-h"}, kUsage},
      {{"--help"}, kUsage},
      {{"--install=maybe"},
       std::string("invalid boolean value \"maybe\" for -install: parse error\n") + kUsage},
      {{"--bogus", "--version"}, std::string("flag provided but not defined: -bogus\n") + kUsage},
  };
  for (const auto& tc : cases) {
    const Exit e = runToEnd(tc.args);
    EXPECT_EQ(e.code, 2) << tc.args[0];
    EXPECT_EQ(e.out, "") << tc.args[0];
    EXPECT_EQ(e.err, tc.err) << tc.args[0];
    EXPECT_FALSE(fs::exists(home_ + "/.config")) << tc.args[0];
  }
}

TEST_F(AgentTest, HeadlessRunStopsCleanlyOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    fs::remove_all(stateDir());
    const Exit e = runAndStop({"--headless"}, sig);
    EXPECT_EQ(e.code, 0) << "signal " << sig << " killed by " << e.signal << "\n" << e.err;
    EXPECT_EQ(e.out, "");

    const std::string log = corvane::testing::ReadWhole(logPath());
    EXPECT_EQ(log, e.err) << "every line goes to the file and to standard error";
    const auto lines = agentLines(log);
    ASSERT_EQ(lines.size(), 5u) << log;
    EXPECT_THAT(lines[0],
                MatchesRegex(std::string(kStamp) + "installer: running in portable mode \\(nothing installed\\)"));
    EXPECT_THAT(lines[1], MatchesRegex(std::string(kStamp) +
                                       "KEST Corvane Remote v1\\.1\\.0 starting \u2014 device=KEST-[0-9A-F]{4}-"
                                       "[0-9A-F]{4}-[0-9A-F]{4} profile=full host=.* portal=https://\\S+"));
    EXPECT_THAT(lines[2], MatchesRegex(std::string(kStamp) + "main: no portal public key is set.*"));
    EXPECT_THAT(lines[3], MatchesRegex(std::string(kStamp) + "main: LAN discovery \\+ messaging active on :45889"));
    EXPECT_THAT(lines[4], MatchesRegex(std::string(kStamp) + "main: shutdown requested; stopping agent"));

    struct stat st {};
    ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(corvane::testing::ReadWhole(stateDir() + "/machine_id"), MatchesRegex("[0-9a-f]{32}"));
  }
}

TEST_F(AgentTest, MachineIdentifierSurvivesRestarts) {
  runAndStop({"--headless"});
  const std::string first = corvane::testing::ReadWhole(stateDir() + "/machine_id");
  const std::size_t oneRun = agentLines(corvane::testing::ReadWhole(logPath())).size();
  runAndStop({"--headless"});
  EXPECT_EQ(corvane::testing::ReadWhole(stateDir() + "/machine_id"), first);
  EXPECT_EQ(agentLines(corvane::testing::ReadWhole(logPath())).size(), 2 * oneRun)
      << "the log is appended to";
}

// The raw test sees flags the parser never reaches: the log then stays on standard error.
TEST_F(AgentTest, ConsoleOnlyLogsToStandardErrorWithoutLogFile) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless", "--console"},
        std::vector<std::string>{"--headless", "positional", "--version"},
        std::vector<std::string>{"--headless", "positional", "--console"}}) {
    const Exit e = runAndStop(args);
    EXPECT_EQ(e.code, 0) << args.back();
    EXPECT_EQ(e.out, "") << "the parser stopped before --version";
    EXPECT_THAT(e.err, HasSubstr("main: shutdown requested; stopping agent")) << args.back();
    EXPECT_FALSE(fs::exists(logPath())) << args.back();
  }
  const Exit e = runAndStop({"--headless", "--console=F"});
  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(fs::exists(logPath())) << "console=F asks for the log file";
}

// Something that is not a regular file in the log's place: the log goes to standard error alone,
// which says why, and a planted link's target is not written.
TEST_F(AgentTest, UnopenableLogFileFallsBackToStandardError) {
  const std::string target = home_ + "/victim";
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(logPath()); }, "Is a directory"},
      {"a link", [&] { fs::create_symlink(target, logPath()); }, "a symbolic link, not followed"},
  };
  for (const auto& tc : cases) {
    fs::remove_all(stateDir());
    fs::create_directories(stateDir());
    std::ofstream(target) << "precious\n";
    tc.plant();
    const Exit e = runAndStop({"--headless"});
    EXPECT_EQ(e.code, 0) << tc.what;
    const auto lines = agentLines(e.err);
    ASSERT_EQ(lines.size(), 6u) << e.err;
    EXPECT_EQ(lines[0], "main: could not open the log file " + logPath() + ": open " + logPath() +
                            ": " + tc.reason) << tc.what;
    EXPECT_THAT(lines.back(), MatchesRegex(std::string(kStamp) + "main: shutdown requested; stopping agent"));
    EXPECT_EQ(corvane::testing::ReadWhole(target), "precious\n") << tc.what;
  }
}

// Standard error whose reader went away at once: the agent runs, confined, and stops as asked,
// with every line in its log file.
TEST_F(AgentTest, ClosedStandardErrorNeitherKillsNorSilencesTheAgent) {
  AgentProcess agent({"--headless"}, env());
  agent.CloseStandardError();
  ASSERT_TRUE(agent.WaitUntilStoppable());
  EXPECT_TRUE(agent.WaitForStatus({"NoNewPrivs:\t1", "Seccomp:\t2"}))
      << "the running agent is not confined";
  agent.Signal(SIGTERM);
  const Exit e = agent.Wait();
  EXPECT_EQ(e.signal, 0) << "killed by a signal";
  EXPECT_EQ(e.code, 0);
  const auto lines = agentLines(corvane::testing::ReadWhole(logPath()));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines.back(), MatchesRegex(std::string(kStamp) + "main: shutdown requested; stopping agent"));
}

// A descriptor that whoever started the agent left open (here a file of the customer's) is closed
// at start, so that nothing running in the agent can read it.
TEST_F(AgentTest, InheritedDescriptorsAreClosedAtStart) {
  const std::string leftOpen = home_ + "/left-open";
  std::ofstream(leftOpen) << "the customer's\n";
  const int fd = ::open(leftOpen.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  AgentProcess agent({"--headless"}, env(), fd);
  ::close(fd);
  ASSERT_TRUE(agent.WaitUntilStoppable());
  const std::vector<std::string> open = agent.OpenFiles();
  EXPECT_FALSE(open.empty()) << "the agent's descriptors cannot be listed";
  EXPECT_THAT(open, ::testing::Not(::testing::Contains(leftOpen)));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().code, 0);
}

// Temporary files a killed run left in the state folder go at the next start; files that only
// look like them stay.
TEST_F(AgentTest, LeftoverTemporaryFilesAreRemovedAtStart) {
  fs::create_directories(stateDir());
  const std::vector<std::string> leftovers = {".terms_accepted.0123456789abcdef.tmp",
                                              ".lang.fedcba9876543210.tmp"};
  const std::vector<std::string> kept = {"lang.0123456789abcdef.tmp", ".lang.tmp"};
  for (const auto& name : leftovers) std::ofstream(stateDir() + "/" + name) << "{";
  for (const auto& name : kept) std::ofstream(stateDir() + "/" + name) << "{";
  const Exit e = runAndStop({"--headless"});
  EXPECT_EQ(e.code, 0);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(stateDir() + "/" + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(stateDir() + "/" + name)) << name;
  EXPECT_THAT(e.err, HasSubstr("main: removed 2 temporary files that an earlier run left in " + stateDir()));
}

// Uninstalling ends the run, also when install is asked for too. A failing uninstall (exit 1)
// needs a folder that root cannot remove; tests/e2e_install.sh makes one in a mount namespace.
TEST_F(AgentTest, UninstallExitsWithoutRunning) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--uninstall", "--no-elevate"},
        std::vector<std::string>{"--install", "--uninstall", "--no-elevate"}}) {
    const Exit e = runToEnd(args);
    EXPECT_EQ(e.code, 0) << args.size();
    const auto lines = agentLines(corvane::testing::ReadWhole(logPath()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex(std::string(kStamp) + "installer: uninstalled KEST Corvane Remote"));
    EXPECT_FALSE(fs::exists(home_ + "/.local/share/kest-corvane")) << "nothing was installed";
    EXPECT_FALSE(fs::exists(stateDir() + "/machine_id")) << "the agent never started";
    fs::remove(logPath());
  }
}

TEST_F(AgentTest, FailedInstallStillRunsTheAgent) {
  const std::string install_dir = home_ + "/.local/share/kest-corvane";
  fs::create_directories(home_ + "/.local/share");
  std::ofstream(install_dir) << "in the way";
  const Exit e = runAndStop({"--install", "--headless", "--no-elevate"});
  EXPECT_EQ(e.code, 0);
  const auto lines = agentLines(corvane::testing::ReadWhole(logPath()));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kStamp) +
                                     "main: install failed, continuing in portable mode: "
                                     "create install dir: mkdir " + install_dir + ": Not a directory"));
  EXPECT_THAT(lines.back(), MatchesRegex(std::string(kStamp) + "main: shutdown requested; stopping agent"));
}

}  // namespace
