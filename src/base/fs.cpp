/*
 * Cleans paths, finds the home folder and the program's own file, and reads, writes and removes
 * files, with failures returned as Result values. Reads go through OpenRegular, which accepts only
 * regular files, and then a loop with a size limit. WriteWhole and CreateWhole share placeWhole,
 * which fills a temporary file beside the target and moves it into place once it is complete. A
 * run killed in between leaves that temporary behind; RemoveLeftoverTemps finds it by its name, so
 * tempName and isTempName must agree on the pattern. No state is kept between calls.
 */
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "base/codec.hpp"

namespace corvane::fs {

// Works on the text alone: no file is looked up, so a symbolic link before ".." is not resolved.
// "/a/b/../c" becomes "/a/c", "a/.." becomes "." and "../../x" stays as it is.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of `out` that ".." may not remove: the root, or the leading ".." of a relative path.
  std::size_t dotdot = out.size();
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      // Drops the last element with its slash: for "/a/b", `cut` goes from 3 to the slash at 2 and
      // leaves "/a". Directly under the root `cut` stops at 1, so the root's own slash stays.
      if (out.size() > dotdot) {
        std::size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        // With nothing left to drop, a relative path keeps the ".." and moves the floor past it,
        // so a later ".." cannot cancel it. A rooted path ignores it: "/.." is "/".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOf(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the part passed on, so "/x" gives "/" and not an empty text; CleanPath
  // removes it elsewhere, as in "a/b" to "a".
  return CleanPath(p.substr(0, slash + 1));
}

std::string HomeDir(std::string_view home) {
  if (!home.empty()) return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, hence the fallback. The strings in `pw`
  // point into `buf`, so the folder is copied into the returned string before `buf` goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return ".";
}

// Makes each leading part in turn: "/a/b" tries "/a", then "/a/b". An empty path succeeds and
// makes nothing. Folders made before a failure stay.
Result<void> MakeDirs(const std::string& path, mode_t mode) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string prefix = path.substr(0, j);
    i = j + 1;
    if (prefix.empty() || prefix == ".") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // A folder that already exists, or that another process made meanwhile, counts as success.
    // Anything else under that name is reported as ENOTDIR, which says more than "file exists".
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(Error::FromErrno("mkdir " + prefix + ": ", err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadRegularFile(path, std::numeric_limits<std::size_t>::max(), Links::kFollow);
}

Result<int> OpenRegular(const std::string& path, int flags, mode_t mode, Links links) {
  // Without O_NONBLOCK, opening a planted pipe would wait for a writer (or a reader) for ever.
  const int nofollow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), flags | nofollow | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && links == Links::kRefuse) return Fail("open " + path + ": a symbolic link, not followed");
    return Fail(Error::FromErrno("open " + path + ": ", err));
  }
  struct stat st {};
  // The check is made on the open descriptor, not the path, so it describes the very file that
  // will be used even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file");
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed only for the opening; callers get a descriptor in ordinary blocking
  // mode.
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, Links links) {
  auto fd = OpenRegular(path, O_RDONLY, 0, links);
  if (!fd) return Fail(fd.error());
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(*fd);
      return Fail(Error::FromErrno("read " + path + ": ", err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after every block, so a file that grows while it is read is stopped too, at most one
    // buffer past the limit. Exactly `limit` bytes still pass.
    if (data.size() > limit) {
      ::close(*fd);
      return Fail("read " + path + ": more than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(*fd);
  return data;
}

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempHexDigits = 16;  // 8 random bytes

// The one place that names WriteWhole's temporary files: "." + base + "." + hex + ".tmp".
std::string tempName(std::string_view base, std::string_view hex) {
  return "." + std::string(base) + "." + std::string(hex) + std::string(kTempSuffix);
}

bool isTempName(std::string_view name) {
  const std::size_t tail = 1 + kTempHexDigits + kTempSuffix.size();  // ".<hex>.tmp"
  // The shortest name that fits has a base of one character: 1 + 1 + 21 = 23 characters. This test
  // also keeps the subtractions below from wrapping round.
  if (name.size() < 1 + 1 + tail || name.front() != '.' || !name.ends_with(kTempSuffix)) return false;
  const std::string_view hex = name.substr(name.size() - tail + 1, kTempHexDigits);
  if (name[name.size() - tail] != '.') return false;
  return IsLowerHex(hex);
}

}  // namespace

Result<int> RemoveLeftoverTemps(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    // A folder that does not exist holds no leftovers, so this is a count of 0 and not a failure.
    if (errno == ENOENT) return 0;
    return Fail(Error::FromErrno("open " + dir + ": ", errno));
  }
  // From here the stream owns `dfd`, and closedir closes it; only when fdopendir fails must it be
  // closed by hand.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dfd);
    return Fail(Error::FromErrno("open " + dir + ": ", err));
  }
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!isTempName(e->d_name)) continue;
    struct stat st {};
    // Links and folders with a matching name are left alone. Entries that cannot be examined or
    // removed are skipped, not reported.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

namespace {

// Writes `data` to a new file beside `path` and puts it in place: renamed over what stands there,
// or, `exclusive`, linked in only when nothing does (false then, and nothing changed).
Result<bool> placeWhole(const std::string& path, std::string_view data, WriteMode mode, bool exclusive) {
  const std::string prefix = "write " + path + ": ";
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // 8 bytes give the 16 hex digits that isTempName expects; change this count and kTempHexDigits
  // together.
  auto random = RandomBytes(8);
  if (!random) return Fail(Error::Wrap(prefix, random.error()));
  // A hidden name of our own beside the target: rename is only atomic within one file system.
  const std::string tmp = (dir == "/" ? "" : dir) + "/" + tempName(base, HexLower(*random));

  // O_EXCL refuses a name already taken, so no existing file is overwritten. Mode 0600 keeps the
  // content private until fchmod sets the final bits.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno(prefix, errno));
  // `err` is passed by value, so errno is read before close and unlink can change it.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(prefix, err));
  };
  // The bits are set on the descriptor, not by the umask, so that the mode asked for is the
  // mode the file gets.
  mode_t bits = mode.mode & 07777;
  struct stat old {};
  if (mode.keepExisting && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    bits = old.st_mode & 07777;
  }
  if (::fchmod(fd, bits) != 0) return fail(errno);
  if (auto written = WriteAll(fd, data); !written) return fail(written.error().Errno());
  // The data must reach the disk before the name does; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(prefix, err));
  }
  if (exclusive) {
    // link() fails when the name is taken, and the file it puts there is whole already.
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    // Only a taken name is the `false` answer; other link errors are failures. The temporary name
    // is gone by now either way, and a successful link keeps the content under `path`.
    if (linked != 0 && err == EEXIST) return false;
    if (linked != 0) return Fail(Error::FromErrno(prefix, err));
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(prefix, err));
  }
  // Make the rename itself durable; a folder that cannot be opened only loses that guarantee.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

Result<void> WriteWhole(const std::string& path, std::string_view data, WriteMode mode) {
  auto placed = placeWhole(path, data, mode, false);
  if (!placed) return Fail(placed.error());
  return {};
}

Result<bool> CreateWhole(const std::string& path, std::string_view data, WriteMode mode) {
  // Another copy of the agent that starts meanwhile removes what looks like a killed run's
  // temporary file, ours among them; the link then finds it gone, and a fresh one is written.
  for (int round = 0;; ++round) {
    auto placed = placeWhole(path, data, mode, true);
    // `placed` tests for a value, so "already there" (false) returns at once as well. ENOENT is
    // tried four times in all; a missing folder gives the same error and comes back after the last
    // try.
    if (placed || placed.error().Errno() != ENOENT || round == 3) return placed;
  }
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // The prefix is empty because callers add their own; placeWhole takes just the errno from it.
    if (n < 0) return Fail(Error::FromErrno("", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<FileID> Identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path + ": ", errno));
  return FileID{st.st_dev, st.st_ino};
}

// Paths are compared by device and inode after following links, so a link and its target are the
// same file. If either cannot be examined, the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  auto ia = Identify(a);
  auto ib = Identify(b);
  return ia && ib && *ia == *ib;
}

Result<std::string> SelfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(Error::FromErrno("readlink /proc/self/exe: ", errno));
  // readlink cuts a long target without an error and adds no terminator, so a full buffer is
  // treated as a path that was cut.
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    return Fail(Error::FromErrno("readlink /proc/self/exe: ", ENAMETOOLONG));
  }
  std::string exe(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file's name has been removed or replaced, as in an
  // update. Without it the path names whatever stands there now.
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  // When the path cannot be resolved, the text from the link is returned as it is. realpath
  // allocates the result, hence the free.
  if (char* resolved = ::realpath(exe.c_str(), nullptr)) {
    exe = resolved;
    std::free(resolved);
  }
  return exe;
}

// Removes a file or a whole folder tree; a path that does not exist counts as success.
Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Error::FromErrno("remove " + path + ": ", ec.value()));
  return {};
}

}  // namespace corvane::fs
