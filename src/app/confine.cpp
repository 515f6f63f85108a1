#include "app/confine.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <system_error>

namespace corvane::app {
namespace {

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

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
// because its operations would pass the filter unseen.
constexpr const char* kRefused[] = {
    "execve", "execveat", "ptrace", "process_vm_readv", "process_vm_writev",
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr",
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    "bpf", "perf_event_open", "userfaultfd", "keyctl", "add_key", "request_key", "personality",
    "swapon", "swapoff", "reboot", "acct", "quotactl", "syslog", "unshare", "setns",
    "io_uring_setup", "open_by_handle_at", "iopl", "ioperm", "uselib", "vhangup",
};

Error sysError(std::string_view prefix, int err) { return Error::FromErrno(prefix, err); }

// The count of this process's threads, or 0 when /proc cannot tell.
std::size_t threadCount() {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

Result<void> installFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return Fail("confine: system-call filter: cannot be prepared");
  for (const char* name : kRefused) {
    if (kLeakChecker && std::string_view(name) == "ptrace") continue;
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // unknown to this architecture
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0); rc < 0) {
      seccomp_release(ctx);
      return Fail(sysError("confine: system-call filter: " + std::string(name) + ": ", -rc));
    }
  }
  // A new namespace is what refusing unshare is for; clone can make one too. clone3 takes its
  // flags in memory the filter cannot read, so it is refused as unknown, and the C library
  // falls back to clone, whose flags the filter sees.
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  for (const unsigned long flag : {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWNET, CLONE_NEWPID, CLONE_NEWIPC,
                                   CLONE_NEWUTS, CLONE_NEWCGROUP}) {
    if (rc < 0) break;
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  if (rc < 0) {
    seccomp_release(ctx);
    return Fail(sysError("confine: system-call filter: clone: ", -rc));
  }
  rc = seccomp_load(ctx);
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
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

Result<void> restrictWrites(int abi, const std::string& dir) {
  const std::uint64_t rights = writeRights(abi);
  landlock_ruleset_attr ruleset{};
  ruleset.handled_access_fs = rights;
  const int rfd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  if (rfd < 0) return Fail(sysError("confine: landlock: ruleset: ", errno));
  const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    const int err = errno;
    ::close(rfd);
    return Fail(sysError("confine: landlock: open " + dir + ": ", err));
  }
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights;
  beneath.parent_fd = dfd;
  const long added = ::syscall(SYS_landlock_add_rule, rfd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
  const int addErr = errno;
  ::close(dfd);
  if (added != 0) {
    ::close(rfd);
    return Fail(sysError("confine: landlock: rule for " + dir + ": ", addErr));
  }
  const long restricted = ::syscall(SYS_landlock_restrict_self, rfd, 0);
  const int err = errno;
  ::close(rfd);
  if (restricted != 0) return Fail(sysError("confine: landlock: ", err));
  return {};
}

}  // namespace

int LandlockABI() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

Result<Confinement> Confine(const std::string& writableDir) {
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
  if (auto restricted = restrictWrites(abi, writableDir); !restricted) return Fail(restricted.error());
  done.landlockABI = abi;
  return done;
}

}  // namespace corvane::app
