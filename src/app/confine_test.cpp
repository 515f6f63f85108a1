#include "app/confine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "testing/support.hpp"

extern char** environ;

namespace corvane::app {
namespace {

// Everything the child writes to `fd` until it closes its end; closes `fd`.
std::string readToEnd(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// What a confined child saw: for each probe, the errno it ended with (0: it worked).
using Probes = std::map<std::string, int>;

// Runs `body` in a child process, which confinement would otherwise bind for the rest of the
// test run, and returns the probes it reported ("name errno" lines). The child's first line is
// "confine <0 or error text>".
Probes inConfinedChild(const std::string& stateDir, std::function<void(Probes&)> body,
                       std::string* confineResult) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto confined = Confine(stateDir);
    std::string out = "confine " + (confined ? std::to_string(confined->landlockABI)
                                             : "error: " + confined.error().message()) + "\n";
    Probes probes;
    if (confined) body(probes);
    for (const auto& [name, err] : probes) out += name + " " + std::to_string(err) + "\n";
    (void)fs::WriteAll(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string text = readToEnd(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the confined child was killed (status " << status << "): a refused call must fail, not kill";
  Probes probes;
  for (const std::string& line : testing::SplitLines(text)) {
    const std::size_t space = line.rfind(' ');
    if (line.starts_with("confine ")) {
      *confineResult = line.substr(8);
    } else if (space != std::string::npos) {
      probes[line.substr(0, space)] = std::stoi(line.substr(space + 1));
    }
  }
  return probes;
}

int errnoOf(bool ok) { return ok ? 0 : errno; }

// Starting a program fails, the way the agent would start one and the plain way alike; so do
// tracing and the calls the agent never needs. The process is marked in /proc as confined.
TEST(ConfineTest, FilterRefusesStartingProgramsAndCallsNeverNeeded) {
  testing::TempDir state;
  std::string confined;
  const Probes got = inConfinedChild(state.path(), [](Probes& p) {
    pid_t child = 0;
    char prog[] = "/bin/true";
    char* argv[] = {prog, nullptr};
    p["posix_spawn /bin/true"] = ::posix_spawn(&child, prog, nullptr, nullptr, argv, environ);
    if (p["posix_spawn /bin/true"] == 0) ::waitpid(child, nullptr, 0);
    p["execv /bin/true"] = errnoOf(::execv(prog, argv) == 0);  // returns only when refused
    p["ptrace"] = errnoOf(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
    p["personality"] = errnoOf(::personality(0xffffffff) != -1);
    p["unshare"] = errnoOf(::unshare(CLONE_NEWUSER) == 0);
    const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) ::_exit(0);
    p["clone into a user namespace"] = errnoOf(pid > 0);
    if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    p["clone3"] = errnoOf(::syscall(SYS_clone3, nullptr, 0) == 0);
    std::thread t([] {});
    t.join();
    p["a thread"] = 0;
    const std::string status = testing::ReadWhole("/proc/self/status");
    p["status NoNewPrivs: 1"] = status.find("NoNewPrivs:\t1\n") != std::string::npos ? 0 : -1;
    p["status Seccomp: 2"] = status.find("Seccomp:\t2\n") != std::string::npos ? 0 : -1;
    p["getpid"] = errnoOf(::getpid() > 0);
  }, &confined);
  ASSERT_FALSE(confined.starts_with("error")) << confined;
  const struct {
    const char* probe;
    int want;
  } cases[] = {
      {"posix_spawn /bin/true", EPERM},
      {"execv /bin/true", EPERM},
#if !defined(__SANITIZE_ADDRESS__)
      {"ptrace", EPERM},  // allowed under AddressSanitizer, whose leak check needs it
#endif
      {"personality", EPERM},
      {"unshare", EPERM},
      {"clone into a user namespace", EPERM},
      {"clone3", ENOSYS},
      {"a thread", 0},  // threads still start, through clone
      {"status NoNewPrivs: 1", 0},
      {"status Seccomp: 2", 0},
      {"getpid", 0},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(got.contains(tc.probe)) << tc.probe;
    EXPECT_EQ(got.at(tc.probe), tc.want) << tc.probe;
  }
}

// Beneath the state folder everything the agent does to its files still works: whole writes,
// the log's rotation, removal. Elsewhere nothing is created or opened for writing, while reading
// stays open and a file opened before stays writable.
TEST(ConfineTest, LandlockLeavesOnlyTheStateFolderWritable) {
  if (LandlockABI() == 0) {
    GTEST_SKIP() << "this kernel offers no Landlock; the agent then runs with the filter alone";
  }
  testing::TempDir root;
  const std::string state = root.Join("state"), outside = root.Join("outside");
  ASSERT_TRUE(fs::MakeDirs(state, 0755).has_value());
  ASSERT_TRUE(fs::MakeDirs(outside, 0755).has_value());
  ASSERT_TRUE(fs::WriteWhole(outside + "/existing", "before").has_value());
  ASSERT_TRUE(fs::WriteWhole(state + "/corvane.log", "old lines\n").has_value());
  const int openedBefore = ::open((outside + "/existing").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(openedBefore, 0);

  std::string confined;
  const Probes got = inConfinedChild(state, [&](Probes& p) {
    auto errOf = [](const Result<void>& r) { return r ? 0 : r.error().Errno(); };
    p["inside: write whole"] = errOf(fs::WriteWhole(state + "/terms_accepted", "{}"));
    p["inside: rotate"] = errnoOf(::rename((state + "/corvane.log").c_str(),
                                           (state + "/corvane.log.1").c_str()) == 0);
    auto reopened = fs::OpenRegular(state + "/corvane.log", O_WRONLY | O_CREAT | O_APPEND);
    p["inside: reopen"] = reopened ? 0 : reopened.error().Errno();
    p["inside: remove"] = errnoOf(::unlink((state + "/corvane.log.1").c_str()) == 0);
    p["inside: folder"] = errnoOf(::mkdir((state + "/sub").c_str(), 0755) == 0);
    p["outside: write whole"] = errOf(fs::WriteWhole(outside + "/new", "x"));
    p["outside: open existing"] =
        errnoOf(::open((outside + "/existing").c_str(), O_WRONLY | O_CLOEXEC) >= 0);
    p["outside: remove"] = errnoOf(::unlink((outside + "/existing").c_str()) == 0);
    p["outside: folder"] = errnoOf(::mkdir((outside + "/sub").c_str(), 0755) == 0);
    p["outside: rename into state"] =
        errnoOf(::rename((outside + "/existing").c_str(), (state + "/stolen").c_str()) == 0);
    p["outside: read"] = fs::ReadFile(outside + "/existing").value_or("") == "before" ? 0 : -1;
    p["outside: opened before"] = errOf(fs::WriteAll(openedBefore, " after"));
  }, &confined);
  ::close(openedBefore);
  ASSERT_FALSE(confined.starts_with("error")) << confined;
  EXPECT_EQ(confined, std::to_string(LandlockABI()));
  const struct {
    const char* probe;
    int want;
  } cases[] = {
      {"inside: write whole", 0},
      {"inside: rotate", 0},
      {"inside: reopen", 0},
      {"inside: remove", 0},
      {"inside: folder", 0},
      {"outside: write whole", EACCES},
      {"outside: open existing", EACCES},
      {"outside: remove", EACCES},
      {"outside: folder", EACCES},
      // The folder it comes from may not lose it; the first Landlock refuses any move between
      // folders with its own error.
      {"outside: rename into state", LandlockABI() < 2 ? EXDEV : EACCES},
      {"outside: read", 0},
      {"outside: opened before", 0},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(got.contains(tc.probe)) << tc.probe;
    EXPECT_EQ(got.at(tc.probe), tc.want) << tc.probe;
  }
  EXPECT_EQ(testing::ReadWhole(outside + "/existing"), "before after");
  EXPECT_FALSE(std::filesystem::exists(outside + "/new"));
}

// Landlock would bind only the calling thread: with a second one running, nothing is done and
// the process is left as it was.
TEST(ConfineTest, RefusesWhileAnotherThreadRuns) {
  testing::TempDir state;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int hold[2];
    if (::pipe(hold) != 0) ::_exit(1);
    std::thread other([&] {
      char c;
      if (::read(hold[0], &c, 1) < 0) return;
    });
    auto confined = Confine(state.path());
    std::string out = confined ? "confined" : confined.error().message();
    const std::string status = testing::ReadWhole("/proc/self/status");
    out += status.find("NoNewPrivs:\t0\n") != std::string::npos ? "|nnp 0" : "|nnp set";
    out += status.find("Seccomp:\t0\n") != std::string::npos ? "|seccomp 0" : "|seccomp set";
    ::close(hold[1]);
    other.join();
    (void)fs::WriteAll(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string text = readToEnd(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(text, "confine: 2 threads are running; confinement needs exactly one|nnp 0|seccomp 0");
}

}  // namespace
}  // namespace corvane::app
