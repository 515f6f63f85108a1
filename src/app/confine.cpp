#include "app/confine.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "base/strings.hpp"

namespace corvane::app {
namespace {

// Landlock's later rights, scopes and network rules, which not every system's headers know yet.
constexpr std::uint64_t kFsTruncate = 1ULL << 14;     // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;     // ABI 5
constexpr std::uint64_t kNetBindTCP = 1ULL << 0;      // ABI 4
constexpr std::uint64_t kNetConnectTCP = 1ULL << 1;   // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6
constexpr int kRuleNetPort = 2;

// The kernel's struct landlock_ruleset_attr in its ABI 6 form; a kernel that knows fewer fields
// takes the longer struct as long as the fields it does not know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// The kernel's struct landlock_net_port_attr.
struct NetPortAttr {
  std::uint64_t allowed_access = 0;
  std::uint64_t port = 0;
};

// The rights a rule on a single file (not a folder) may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate | kFsIoctlDev;
constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecker = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool kLeakChecker = true;
#else
constexpr bool kLeakChecker = false;
#endif
#else
constexpr bool kLeakChecker = false;
#endif

// Calls that fail with EPERM once confined. The agent starts no program after start-up, reads
// no other process, and has no use for the kernel's administrative calls; io_uring is here
// because its operations would pass the filter unseen. It never changes who may read its files
// or what they are: its own writes set owner-only bits through fchmod, which has rules of its own.
constexpr const char* kRefused[] = {
    "execve", "execveat", "ptrace", "process_vm_readv", "process_vm_writev",
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr",
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    "bpf", "perf_event_open", "userfaultfd", "keyctl", "add_key", "request_key", "personality",
    "swapon", "swapoff", "reboot", "acct", "quotactl", "syslog", "unshare", "setns",
    "io_uring_setup", "open_by_handle_at", "iopl", "ioperm", "uselib", "vhangup",
    "chmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
    "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
    "setxattrat", "removexattrat",
};

// Calls newer than some releases of libseccomp know by name. From number 424 on, a call has the
// same number on every architecture.
constexpr struct {
  const char* name;
  int nr;
} kNewerCalls[] = {{"fchmodat2", 452}, {"setxattrat", 463}, {"removexattrat", 466}};

// The calls' numbers on this architecture, or __NR_SCMP_ERROR when it has none.
int syscallNumber(const char* name) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr != __NR_SCMP_ERROR) return nr;
  for (const auto& call : kNewerCalls) {
    if (std::string_view(call.name) == name) return call.nr;
  }
  return __NR_SCMP_ERROR;
}

Error sysError(std::string_view prefix, int err) { return Error::FromErrno(prefix, err); }

// The count of this process's threads, or 0 when /proc cannot tell.
std::size_t threadCount() {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// The filter's rules beside the plain refusals; a negative errno when one could not be added.
int addArgumentRules(scmp_filter_ctx ctx) {
  // A new namespace is what refusing unshare is for; clone can make one too. clone3 takes its
  // flags in memory the filter cannot read, so it is refused as unknown, and the C library
  // falls back to clone, whose flags the filter sees.
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  for (const unsigned long flag : {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWNET, CLONE_NEWPID, CLONE_NEWIPC,
                                   CLONE_NEWUTS, CLONE_NEWCGROUP}) {
    if (rc < 0) return rc;
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  if (rc < 0) return rc;
  // The kernel reads the family and an ioctl's request as 32-bit values: compared on all 64 bits,
  // a caller could set a high bit and pass.
  constexpr scmp_datum_t kLow32 = 0xffffffff;
  rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                        SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32, AF_UNIX));
  for (const scmp_datum_t request : {TIOCSTI, TIOCLINUX}) {
    if (rc < 0) return rc;
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                          SCMP_A1(SCMP_CMP_MASKED_EQ, kLow32, request));
  }
  // fchmod to any mode with a group or other bit; a rule per bit, since a filter rule can only
  // test a masked value for equality.
  for (scmp_datum_t bit = S_IXOTH; bit <= S_IRGRP; bit <<= 1) {
    if (rc < 0) return rc;
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fchmod), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit));
  }
  return rc;
}

Result<void> installFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return Fail("confine: system-call filter: cannot be prepared");
  auto fail = [ctx](const std::string& what, int rc) {
    seccomp_release(ctx);
    return Fail(sysError("confine: system-call filter: " + what, -rc));
  };
  for (const char* name : kRefused) {
    if (kLeakChecker && std::string_view(name) == "ptrace") continue;
    const int nr = syscallNumber(name);
    if (nr == __NR_SCMP_ERROR) continue;  // unknown to this architecture
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0); rc < 0) {
      return fail(std::string(name) + ": ", rc);
    }
  }
  if (int rc = addArgumentRules(ctx); rc < 0) return fail("", rc);
  // One thread runs now; were there more, each would get the filter too.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1); rc < 0) return fail("tsync: ", rc);
  const int rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc < 0) return Fail(sysError("confine: system-call filter: ", -rc));
  return {};
}

// Every right that changes what lies beneath a folder, as far as the kernel's ABI knows it.
std::uint64_t writeRights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                         LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

RulesetAttr handledBy(int abi) {
  RulesetAttr handled;
  handled.handled_access_fs = kRead | writeRights(abi) | (abi >= 5 ? kFsIoctlDev : 0);
  if (abi >= 4) handled.handled_access_net = kNetBindTCP | kNetConnectTCP;
  if (abi >= 6) handled.scoped = kScopeAbstractUnix | kScopeSignal;
  return handled;
}

// Folders read beneath as they stand: the system's programs, libraries and settings, the
// process's own /proc entries, and the processor count the C library reads.
constexpr const char* kReadable[] = {"/usr", "/lib", "/lib64", "/etc", "/proc/self",
                                     "/sys/devices/system/cpu"};

// Files under /etc that the agent reads and that systems often make links elsewhere: the
// resolver's, the dynamic loader's, the time zone and the trust store with its settings.
constexpr const char* kEtcFilesRead[] = {
    "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/host.conf", "/etc/gai.conf",
    "/etc/localtime", "/etc/ld.so.cache", "/etc/ssl/certs", "/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/cert.pem", "/etc/ssl/openssl.cnf", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/tls/openssl.cnf",
};

bool beneath(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Collects the Landlock rules and puts them in force.
class Ruleset {
 public:
  explicit Ruleset(int abi) : abi_(abi), handled_(handledBy(abi)) {}
  ~Ruleset() {
    if (fd_ >= 0) ::close(fd_);
  }
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;

  Result<void> Create() {
    fd_ = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &handled_, sizeof handled_, 0));
    if (fd_ < 0) return Fail(sysError("confine: landlock: ruleset: ", errno));
    return {};
  }

  // `rights` (less those the kernel does not handle) beneath the path open as `pfd`, or on it
  // alone when it is not a folder; closes `pfd`. Fails with "rule for PATH: ..." when the kernel
  // refuses the rule.
  Result<void> Allow(int pfd, const std::string& path, std::uint64_t rights) {
    struct stat st {};
    if (::fstat(pfd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights & handled_.handled_access_fs;
    rule.parent_fd = pfd;
    const long added = ::syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int err = errno;
    ::close(pfd);
    if (added != 0) return Fail(sysError("rule for " + path + ": ", err));
    return {};
  }

  Result<void> AllowConnect(std::uint16_t port) {
    if (abi_ < 4) return {};
    NetPortAttr rule{.allowed_access = kNetConnectTCP, .port = port};
    if (::syscall(SYS_landlock_add_rule, fd_, kRuleNetPort, &rule, 0) != 0) {
      return Fail(sysError("rule for TCP port " + std::to_string(port) + ": ", errno));
    }
    return {};
  }

  Result<void> RestrictSelf() {
    if (::syscall(SYS_landlock_restrict_self, fd_, 0) != 0) return Fail(sysError("", errno));
    return {};
  }

 private:
  const int abi_;
  const RulesetAttr handled_;
  int fd_ = -1;
};

// Where `link` leads, with every link on the way resolved; empty when it leads nowhere.
std::string resolved(const std::string& link) {
  char buf[PATH_MAX];
  return ::realpath(link.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// What to allow reading for a file the agent reads that may be a link: nothing when it ends
// beneath a folder readable anyway; a folder it leads to; the folder of a file it leads to, because
// a file such as resolv.conf is kept up to date by replacing it, and a rule holds only the file
// it was made on. A folder that holds the state folder holds the customer's home, which is never
// opened up this way: its file alone, or nothing.
std::string readableTarget(const std::string& path, const std::string& stateDir) {
  const std::string target = resolved(path);
  if (target.empty()) return {};
  for (const char* root : kReadable) {
    if (beneath(target, root)) return {};
  }
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) return beneath(stateDir, target) ? std::string() : target;
  const std::string folder = std::filesystem::path(target).parent_path().string();
  return beneath(stateDir, folder) ? target : folder;
}

// Puts the Landlock rules in force; returns why the state folder could not be opened, if it could not.
Result<std::optional<Error>> restrict(int abi, const Rules& rules) {
  Ruleset set(abi);
  if (auto created = set.Create(); !created) return Fail(created.error());
  auto allow = [&](const std::string& path, std::uint64_t rights) -> Result<void> {
    const int pfd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    // A path this computer lacks, or one this account may not open, is simply not readable.
    if (pfd < 0) return {};
    if (auto added = set.Allow(pfd, path, rights); !added) {
      return Fail(Error::Wrap("confine: landlock: ", added.error()));
    }
    return {};
  };

  // Without its state folder the agent can write nothing, but everything else still holds.
  std::optional<Error> unwritable;
  if (const int sfd = ::open(rules.stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); sfd < 0) {
    unwritable = sysError("confine: landlock: open " + rules.stateDir + ": ", errno);
  } else if (auto added = set.Allow(sfd, rules.stateDir, kRead | writeRights(abi)); !added) {
    return Fail(Error::Wrap("confine: landlock: ", added.error()));
  }
  for (const char* root : kReadable) {
    if (auto r = allow(root, kRead); !r) return Fail(r.error());
  }
  const struct {
    const char* path;
    std::uint64_t rights;
  } files[] = {
      // A sink lets nothing out; the agent and its libraries may ask both devices what they are.
      {"/dev/null", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate | kFsIoctlDev},
      {"/dev/urandom", LANDLOCK_ACCESS_FS_READ_FILE | kFsIoctlDev},
      // The running executable, wherever it lies: the kernel's link leads to its file.
      {"/proc/self/exe", LANDLOCK_ACCESS_FS_READ_FILE},
  };
  for (const auto& file : files) {
    if (auto r = allow(file.path, file.rights); !r) return Fail(r.error());
  }

  std::string stateDir = resolved(rules.stateDir);
  if (stateDir.empty()) stateDir = rules.stateDir;
  std::vector<std::string> readsThrough(std::begin(kEtcFilesRead), std::end(kEtcFilesRead));
  // Another trust store, as portal calls take it from the environment.
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') readsThrough.emplace_back(value);
  }
  for (const std::string& path : readsThrough) {
    const std::string target = readableTarget(path, stateDir);
    if (target.empty()) continue;
    if (auto r = allow(target, kRead); !r) return Fail(r.error());
  }

  for (const std::uint16_t port : rules.connectPorts) {
    if (auto r = set.AllowConnect(port); !r) return Fail(Error::Wrap("confine: landlock: ", r.error()));
  }
  if (auto r = set.RestrictSelf(); !r) return Fail(Error::Wrap("confine: landlock: ", r.error()));
  return unwritable;
}

// The port that `address` names after its host: nullopt when it names none, 0 when what stands
// there is not a port. Understands "[scheme://][user[:password]@]host[:port][/...]", the host
// possibly an IPv6 address in brackets.
std::optional<std::uint16_t> portIn(std::string_view address) {
  if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find_first_of("/?#"));
  if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  std::size_t colon;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return 0;
    if (close + 1 == address.size()) return std::nullopt;
    if (address[close + 1] != ':') return 0;
    colon = close + 1;
  } else {
    colon = address.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
  }
  const std::string_view digits = address.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const int port = std::stoi(std::string(digits));
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

std::string schemeOf(std::string_view address) {
  const std::size_t end = address.find("://");
  return end == std::string_view::npos ? std::string() : ToLowerASCII(address.substr(0, end));
}

}  // namespace

int LandlockABI() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

std::vector<std::uint16_t> PortsToConnect(std::string_view portalURL, const config::EnvLookup& env) {
  std::vector<std::uint16_t> ports = {53};
  ports.insert(ports.end(), std::begin(kUsualWebPorts), std::end(kUsualWebPorts));
  const std::string scheme = schemeOf(portalURL);
  if (scheme == "http" || scheme == "https") {
    ports.push_back(portIn(portalURL).value_or(scheme == "https" ? 443 : 80));
  }
  // libcurl reads only the lower-case name for plain http, where a web server's CGI would let a
  // request set the upper-case one.
  std::vector<std::string_view> names;
  if (scheme == "http") names = {"http_proxy"};
  if (scheme == "https") names = {"https_proxy", "HTTPS_PROXY"};
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const std::string_view name : names) {
    const std::string proxy = env(name).value_or("");
    if (proxy.empty()) continue;
    ports.push_back(portIn(proxy).value_or(schemeOf(proxy) == "https" ? 443 : 1080));
    break;
  }
  std::erase(ports, 0);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

void CloseInheritedDescriptors() { (void)::close_range(STDERR_FILENO + 1, ~0U, 0); }

Result<Confinement> Confine(const Rules& rules) {
  if (const std::size_t threads = threadCount(); threads > 1) {
    return Fail("confine: " + std::to_string(threads) +
                " threads are running; confinement needs exactly one");
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(sysError("confine: no_new_privs: ", errno));
  }
  if (auto filtered = installFilter(); !filtered) return Fail(filtered.error());
  Confinement done;
  const int abi = LandlockABI();
  if (abi == 0) return done;
  auto restricted = restrict(abi, rules);
  if (!restricted) return Fail(restricted.error());
  done.landlockABI = abi;
  done.tcpConnectLimited = abi >= 4;
  done.stateDirUnwritable = *restricted;
  return done;
}

}  // namespace corvane::app
