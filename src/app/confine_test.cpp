#include "app/confine.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/random.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>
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
// "confine <ABI>", then " <why the state folder is unwritable>" when it is, or "confine error:
// <text>".
Probes inConfinedChild(const Rules& rules, std::function<void(Probes&)> body,
                       std::string* confineResult) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto confined = Confine(rules);
    std::string out = "confine ";
    if (!confined) {
      out += "error: " + confined.error().message();
    } else {
      out += std::to_string(confined->landlockABI);
      if (confined->stateDirUnwritable) out += " " + confined->stateDirUnwritable->message();
    }
    out += "\n";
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

Probes inConfinedChild(const std::string& stateDir, std::function<void(Probes&)> body,
                       std::string* confineResult) {
  return inConfinedChild(Rules{.stateDir = stateDir}, std::move(body), confineResult);
}

struct Want {
  const char* probe;
  int want;  // the errno the probe must end with; 0: it worked
};

void expectProbes(const Probes& got, const std::vector<Want>& cases) {
  for (const Want& tc : cases) {
    ASSERT_TRUE(got.contains(tc.probe)) << tc.probe;
    EXPECT_EQ(got.at(tc.probe), tc.want) << tc.probe << ": " << std::strerror(got.at(tc.probe));
  }
}

// Skips a test whose rows need a Landlock feature this kernel lacks.
#define SKIP_BELOW_LANDLOCK_ABI(abi, feature)                                                   \
  if (LandlockABI() < (abi)) {                                                                  \
    GTEST_SKIP() << "this kernel's Landlock (ABI " << LandlockABI() << ") lacks " << (feature) \
                 << ", which needs ABI " << (abi);                                             \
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

// What the issue showed a subverted agent doing to the desktop: a Unix socket to the session bus
// or ssh-agent, a line pushed into the terminal it was started from, keys made readable by all
// (also through a descriptor opened only for reading). Each is refused by the filter, on every
// kernel; what the agent does itself (socketpair, owner-only modes, ordinary ioctls) still works.
TEST(ConfineTest, FilterRefusesUnixSocketsTerminalInputAndPermissionChanges) {
  testing::TempDir root;
  const std::string state = root.Join("state"), key = root.Join("state/id_ed25519");
  ASSERT_TRUE(fs::MakeDirs(state, 0755).has_value());
  ASSERT_TRUE(fs::WriteWhole(key, "secret").has_value());
  const int terminal = ::open("/dev/null", O_RDWR | O_CLOEXEC);  // stands in for the terminal
  const int readOnly = ::open(key.c_str(), O_RDONLY | O_CLOEXEC);
  const int writable = ::open(key.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(terminal >= 0 && readOnly >= 0 && writable >= 0);

  std::string confined;
  const Probes got = inConfinedChild(state, [&](Probes& p) {
    auto socketOf = [](long family) {
      const long fd = ::syscall(SYS_socket, family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) ::close(static_cast<int>(fd));
      return errnoOf(fd >= 0);
    };
    p["socket AF_UNIX"] = socketOf(AF_UNIX);
    p["socket AF_UNIX, a high bit set"] = socketOf((1L << 32) | AF_UNIX);
    p["socket AF_INET"] = socketOf(AF_INET);
    int pair[2];
    p["socketpair AF_UNIX"] = errnoOf(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    char c = 'x';
    p["ioctl TIOCSTI"] = errnoOf(::ioctl(terminal, TIOCSTI, &c) == 0);
    p["ioctl TIOCSTI, a high bit set"] =
        errnoOf(::syscall(SYS_ioctl, terminal, (1UL << 32) | TIOCSTI, &c) == 0);
    char sub = 0;
    p["ioctl TIOCLINUX"] = errnoOf(::ioctl(terminal, TIOCLINUX, &sub) == 0);
    termios tio{};
    p["ioctl TCGETS"] = errnoOf(::ioctl(terminal, TCGETS, &tio) == 0);
    p["chmod"] = errnoOf(::chmod(key.c_str(), 0644) == 0);
    p["fchmodat"] = errnoOf(::syscall(SYS_fchmodat, AT_FDCWD, key.c_str(), 0644) == 0);
    p["fchmodat2"] = errnoOf(::syscall(452, AT_FDCWD, key.c_str(), 0644, 0) == 0);
    p["fchmod 0644"] = errnoOf(::fchmod(writable, 0644) == 0);
    p["fchmod 0604"] = errnoOf(::fchmod(writable, 0604) == 0);
    p["fchmod 0666 through a read-only descriptor"] = errnoOf(::fchmod(readOnly, 0666) == 0);
    p["fchmod 0700"] = errnoOf(::fchmod(writable, 0700) == 0);
    p["fchmod 0600"] = errnoOf(::fchmod(writable, 0600) == 0);
    p["chown"] = errnoOf(::chown(key.c_str(), -1, -1) == 0);
    p["lchown"] = errnoOf(::lchown(key.c_str(), -1, -1) == 0);
    p["fchown"] = errnoOf(::fchown(writable, -1, -1) == 0);
    p["fchownat"] = errnoOf(::fchownat(AT_FDCWD, key.c_str(), -1, -1, 0) == 0);
    p["setxattr"] = errnoOf(::setxattr(key.c_str(), "user.x", "1", 1, 0) == 0);
    p["lsetxattr"] = errnoOf(::lsetxattr(key.c_str(), "user.x", "1", 1, 0) == 0);
    p["fsetxattr"] = errnoOf(::fsetxattr(writable, "user.x", "1", 1, 0) == 0);
    p["removexattr"] = errnoOf(::removexattr(key.c_str(), "user.x") == 0);
    p["lremovexattr"] = errnoOf(::lremovexattr(key.c_str(), "user.x") == 0);
    p["fremovexattr"] = errnoOf(::fremovexattr(writable, "user.x") == 0);
    struct stat st {};
    p["mode still 0600"] = ::stat(key.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600 ? 0 : -1;
  }, &confined);
  for (int fd : {terminal, readOnly, writable}) ::close(fd);
  ASSERT_FALSE(confined.starts_with("error")) << confined;
  expectProbes(got, {
      {"socket AF_UNIX", EACCES},
      {"socket AF_UNIX, a high bit set", EACCES},  // the kernel reads the family's low 32 bits
      {"socket AF_INET", 0},
      {"socketpair AF_UNIX", 0},
      {"ioctl TIOCSTI", EPERM},
      {"ioctl TIOCSTI, a high bit set", EPERM},
      {"ioctl TIOCLINUX", EPERM},
      {"ioctl TCGETS", ENOTTY},  // passes the filter; /dev/null is no terminal
      {"chmod", EPERM},
      {"fchmodat", EPERM},
      {"fchmodat2", EPERM},
      {"fchmod 0644", EPERM},
      {"fchmod 0604", EPERM},
      {"fchmod 0666 through a read-only descriptor", EPERM},
      {"fchmod 0600", 0},  // what the agent's own writes do
      {"fchmod 0700", 0},
      {"chown", EPERM},
      {"lchown", EPERM},
      {"fchown", EPERM},
      {"fchownat", EPERM},
      {"setxattr", EPERM},
      {"lsetxattr", EPERM},
      {"fsetxattr", EPERM},
      {"removexattr", EPERM},
      {"lremovexattr", EPERM},
      {"fremovexattr", EPERM},
      {"mode still 0600", 0},
  });
}

// Reading is kept to what the agent reads: the system's folders, its own /proc entries, its
// state folder, its executable and its two devices, and a name still resolves through
// /etc/hosts. The customer's other files, keys first, are out of reach, and so is a device the
// agent does not use.
TEST(ConfineTest, LandlockKeepsReadsToWhatTheAgentReads) {
  SKIP_BELOW_LANDLOCK_ABI(1, "file rules");
  testing::TempDir root;
  const std::string home = root.Join("home"), state = root.Join("home/.config/kest-corvane");
  ASSERT_TRUE(fs::MakeDirs(home + "/.ssh", 0700).has_value());
  ASSERT_TRUE(fs::MakeDirs(state, 0755).has_value());
  ASSERT_TRUE(fs::WriteWhole(home + "/.ssh/id_ed25519", "private key").has_value());
  ASSERT_TRUE(fs::WriteWhole(home + "/.bashrc", "alias").has_value());
  ASSERT_TRUE(fs::WriteWhole(state + "/lang", "{}").has_value());

  std::string confined;
  const Probes got = inConfinedChild(state, [&](Probes& p) {
    auto readOf = [](const std::string& path) {
      auto read = fs::ReadFile(path);
      return read ? 0 : read.error().Errno();
    };
    auto listOf = [](const std::string& path) {
      std::error_code ec;
      std::filesystem::directory_iterator it(path, ec);
      return ec.value();
    };
    auto openOf = [](const char* path, int flags) {
      const int fd = ::open(path, flags | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return errnoOf(fd >= 0);
    };
    p["read ~/.ssh/id_ed25519"] = readOf(home + "/.ssh/id_ed25519");
    p["read ~/.bashrc"] = readOf(home + "/.bashrc");
    p["list ~"] = listOf(home);
    p["list /"] = listOf("/");
    p["read /etc/passwd"] = readOf("/etc/passwd");
    p["list /usr"] = listOf("/usr");
    p["read /proc/self/status"] = readOf("/proc/self/status");
    p["read the state folder"] = readOf(state + "/lang");
    p["read the executable"] = openOf("/proc/self/exe", O_RDONLY);
    p["read /dev/urandom"] = openOf("/dev/urandom", O_RDONLY);
    p["write /dev/null"] = openOf("/dev/null", O_WRONLY);
    p["open /dev/zero"] = openOf("/dev/zero", O_RDONLY);
    addrinfo* found = nullptr;
    const addrinfo hints{.ai_flags = 0, .ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
    const int looked = ::getaddrinfo("localhost", "80", &hints, &found);
    if (looked == 0) ::freeaddrinfo(found);
    p["name lookup of localhost"] = looked == 0 ? 0 : -1;
  }, &confined);
  ASSERT_FALSE(confined.starts_with("error")) << confined;
  expectProbes(got, {
      {"read ~/.ssh/id_ed25519", EACCES},
      {"read ~/.bashrc", EACCES},
      {"list ~", EACCES},
      {"list /", EACCES},
      {"read /etc/passwd", 0},
      {"list /usr", 0},
      {"read /proc/self/status", 0},
      {"read the state folder", 0},
      {"read the executable", 0},
      {"read /dev/urandom", 0},
      {"write /dev/null", 0},
      {"open /dev/zero", EACCES},
      // The C library asks nscd over a Unix socket first; refused that, it reads /etc/hosts.
      {"name lookup of localhost", 0},
  });
}

// Files the agent reads through links (resolv.conf into /run, a trust store named by
// SSL_CERT_FILE) stay readable where they lead, with the rest of that folder, since such a file is
// kept up to date by replacing it. A folder that holds the customer's home is never opened up:
// a file there is readable alone, a trust store naming the home itself gives nothing.
TEST(ConfineTest, LandlockReadsWhereTheFilesItReadsLead) {
  SKIP_BELOW_LANDLOCK_ABI(1, "file rules");
  testing::TempDir root;
  const std::string home = root.Join("home"), state = root.Join("home/.config/kest-corvane");
  const std::string store = root.Join("run/store"), links = root.Join("links");
  for (const std::string& dir : {state, store, links}) ASSERT_TRUE(fs::MakeDirs(dir, 0755).has_value());
  for (const std::string& file : {store + "/ca.pem", store + "/next.pem", links + "/other", home + "/ca.pem",
                                  home + "/secret"}) {
    ASSERT_TRUE(fs::WriteWhole(file, "x").has_value());
  }
  std::filesystem::create_symlink(store + "/ca.pem", links + "/ca.pem");

  const struct {
    const char* name;
    const char* variable;
    std::string value;
    std::vector<Want> want;
  } cases[] = {
      {"a link", "SSL_CERT_FILE", links + "/ca.pem",
       {{"the file", 0}, {"beside it", 0}, {"beside the link", EACCES}, {"home", EACCES}}},
      {"a file in the home", "SSL_CERT_FILE", home + "/ca.pem",
       {{"the file", 0}, {"beside it", EACCES}, {"home", EACCES}}},
      {"the home", "SSL_CERT_DIR", home, {{"the file", EACCES}, {"home", EACCES}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(::setenv(tc.variable, tc.value.c_str(), 1), 0);
    std::string confined;
    const Probes got = inConfinedChild(state, [&](Probes& p) {
      auto readOf = [](const std::string& path) {
        auto read = fs::ReadFile(path);
        return read ? 0 : read.error().Errno();
      };
      const bool inHome = tc.value.starts_with(home);
      p["the file"] = readOf(inHome ? home + "/ca.pem" : links + "/ca.pem");
      p["beside it"] = readOf(inHome ? home + "/secret" : store + "/next.pem");
      p["beside the link"] = readOf(links + "/other");
      p["home"] = readOf(home + "/secret");
    }, &confined);
    ::unsetenv(tc.variable);
    ASSERT_FALSE(confined.starts_with("error")) << confined;
    expectProbes(got, tc.want);
  }
}

// Device ioctls are handled: on the two devices the agent opens after start-up they still reach
// the driver.
TEST(ConfineTest, LandlockLeavesDeviceIoctlsOnTheAgentsDevices) {
  SKIP_BELOW_LANDLOCK_ABI(5, "device ioctl rules");
  testing::TempDir state;
  std::string confined;
  const Probes got = inConfinedChild(state.path(), [&](Probes& p) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    termios tio{};
    p["ioctl TCGETS on /dev/null"] = null < 0 ? errno : errnoOf(::ioctl(null, TCGETS, &tio) == 0);
    const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    int entropy = 0;
    p["ioctl RNDGETENTCNT on /dev/urandom"] =
        random < 0 ? errno : errnoOf(::ioctl(random, RNDGETENTCNT, &entropy) == 0);
    for (int fd : {null, random}) {
      if (fd >= 0) ::close(fd);
    }
  }, &confined);
  ASSERT_FALSE(confined.starts_with("error")) << confined;
  // The drivers' own answers, not Landlock's EACCES.
  expectProbes(got, {{"ioctl TCGETS on /dev/null", ENOTTY}, {"ioctl RNDGETENTCNT on /dev/urandom", 0}});
}

// No port can be bound after start, and TCP reaches only the ports named at start; UDP, which
// the LAN beacons and DNS use, is left alone.
TEST(ConfineTest, LandlockKeepsTCPToThePortsNamedAtStart) {
  SKIP_BELOW_LANDLOCK_ABI(4, "network rules");
  // Two listeners on loopback, bound before: one the portal's stand-in, one any other.
  auto listener = [](std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
  };
  std::uint16_t allowed = 0, other = 0;
  const int allowedFd = listener(&allowed), otherFd = listener(&other);
  ASSERT_TRUE(allowedFd >= 0 && otherFd >= 0);
  testing::TempDir state;
  std::string confined;
  const Probes got = inConfinedChild(Rules{.stateDir = state.path(), .connectPorts = {allowed}}, [&](Probes& p) {
    auto tcp = [](int type, bool bindIt, std::uint16_t port) {
      const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
      const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
      const int err = errnoOf(fd >= 0 && (bindIt ? ::bind(fd, sa, sizeof addr) : ::connect(fd, sa, sizeof addr)) == 0);
      if (fd >= 0) ::close(fd);
      return err;
    };
    p["connect to the allowed port"] = tcp(SOCK_STREAM, false, allowed);
    p["connect to another port"] = tcp(SOCK_STREAM, false, other);
    p["bind TCP"] = tcp(SOCK_STREAM, true, 0);
    p["bind UDP"] = tcp(SOCK_DGRAM, true, 0);
  }, &confined);
  ::close(allowedFd);
  ::close(otherFd);
  ASSERT_FALSE(confined.starts_with("error")) << confined;
  expectProbes(got, {
      {"connect to the allowed port", 0},
      {"connect to another port", EACCES},
      {"bind TCP", EACCES},
      {"bind UDP", 0},
  });
}

// Signals reach only processes the agent started after confining itself; the customer's other
// processes (here the test itself) are out of reach.
TEST(ConfineTest, LandlockScopesSignalsToTheAgentsOwnProcesses) {
  SKIP_BELOW_LANDLOCK_ABI(6, "signal scoping");
  testing::TempDir state;
  std::string confined;
  const Probes got = inConfinedChild(state.path(), [&](Probes& p) {
    p["kill the parent"] = errnoOf(::kill(::getppid(), 0) == 0);
    const pid_t own = ::fork();
    if (own == 0) {
      ::pause();
      ::_exit(0);
    }
    p["kill its own child"] = errnoOf(own > 0 && ::kill(own, SIGKILL) == 0);
    if (own > 0) ::waitpid(own, nullptr, 0);
  }, &confined);
  ASSERT_FALSE(confined.starts_with("error")) << confined;
  expectProbes(got, {{"kill the parent", EPERM}, {"kill its own child", 0}});
}

// A state folder that cannot be opened leaves the agent with nothing writable rather than with
// no Landlock at all.
TEST(ConfineTest, LandlockFailsClosedWithoutTheStateFolder) {
  SKIP_BELOW_LANDLOCK_ABI(1, "file rules");
  testing::TempDir root;
  const std::string missing = root.Join("missing");
  std::string confined;
  const Probes got = inConfinedChild(missing, [&](Probes& p) {
    p["write beside it"] = errnoOf(::mkdir(root.Join("made").c_str(), 0755) == 0);
    p["read /etc/passwd"] = fs::ReadFile("/etc/passwd") ? 0 : -1;
  }, &confined);
  EXPECT_EQ(confined, std::to_string(LandlockABI()) + " confine: landlock: open " + missing +
                          ": No such file or directory");
  expectProbes(got, {{"write beside it", EACCES}, {"read /etc/passwd", 0}});
}

// Beneath the state folder everything the agent does to its files still works: whole writes,
// the log's rotation, removal. Elsewhere nothing is created, opened for writing or read, while a
// file opened before stays writable.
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
    auto read = fs::ReadFile(outside + "/existing");
    p["outside: read"] = read ? 0 : read.error().Errno();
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
      {"outside: read", EACCES},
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
    auto confined = Confine({.stateDir = state.path()});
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

// The ports a portal call connects to: the portal's, the proxy's that libcurl would take for the
// portal's scheme, DNS, and the usual web ports a redirect leads to.
TEST(ConfineTest, PortsToConnectAreThePortalsTheProxysAndDNS) {
  const struct {
    const char* portal;
    std::map<std::string, std::string> env;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"https://portal.example", {}, {53, 80, 443, 8080, 8443}},
      {"https://portal.example:8443/base", {}, {53, 80, 443, 8080, 8443}},
      {"HTTPS://user:pw@portal.example:444", {}, {53, 80, 443, 444, 8080, 8443}},
      {"http://127.0.0.1:39001", {}, {53, 80, 443, 8080, 8443, 39001}},
      {"http://portal.example/", {}, {53, 80, 443, 8080, 8443}},
      {"https://[::1]:9443/", {}, {53, 80, 443, 8080, 8443, 9443}},
      {"https://[::1]/", {}, {53, 80, 443, 8080, 8443}},
      {"https://portal.example:99999", {}, {53, 80, 443, 8080, 8443}},  // not a port: nothing to allow for it
      {"ftp://portal.example:21", {}, {53, 80, 443, 8080, 8443}},       // never called
      {"https://portal.example", {{"https_proxy", "http://proxy.example:3128"}}, {53, 80, 443, 3128, 8080, 8443}},
      {"https://portal.example", {{"HTTPS_PROXY", "proxy.example:8080"}}, {53, 80, 443, 8080, 8443}},
      {"https://portal.example", {{"https_proxy", "proxy.example"}}, {53, 80, 443, 1080, 8080, 8443}},
      {"https://portal.example", {{"https_proxy", "https://proxy.example"}}, {53, 80, 443, 8080, 8443}},
      {"https://portal.example", {{"ALL_PROXY", "socks5h://u:p@proxy.example:1081"}}, {53, 80, 443, 1081, 8080, 8443}},
      // The scheme's own variable wins over all_proxy, as in libcurl.
      {"https://portal.example", {{"https_proxy", "p:3128"}, {"all_proxy", "p:9999"}}, {53, 80, 443, 3128, 8080, 8443}},
      // http_proxy serves http only, and only in lower case.
      {"https://portal.example", {{"http_proxy", "p:3128"}}, {53, 80, 443, 8080, 8443}},
      {"http://portal.example:8080", {{"http_proxy", "p:3128"}}, {53, 80, 443, 3128, 8080, 8443}},
      {"http://portal.example:8080", {{"HTTP_PROXY", "p:3128"}}, {53, 80, 443, 8080, 8443}},
      {"https://portal.example", {{"https_proxy", ""}, {"all_proxy", "p:53"}}, {53, 80, 443, 8080, 8443}},
  };
  for (const auto& tc : cases) {
    const config::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = tc.env.find(std::string(name));
      if (it == tc.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(PortsToConnect(tc.portal, env), tc.want) << tc.portal << " " << tc.env.size();
  }
}

}  // namespace
}  // namespace corvane::app
