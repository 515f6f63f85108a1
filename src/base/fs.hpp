// The agent's one way to touch the file system: lexical paths, the home folder, folders with a
// mode, whole-file reads, whole writes through a temporary file and a rename, and file identity.
// The configuration, the window and the installer all go through here, so that a file is written
// the same way wherever it is written. Every function is thread-safe; errors carry the system's
// errno and name the operation and the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "base/error.hpp"

namespace corvane::fs {

// The lexically shortest path equal to `p`: repeated slashes become one, "." elements go, ".."
// removes the element before it and cannot climb above the root, a trailing slash goes. A
// relative path keeps its leading "..". An empty path becomes ".". Symbolic links are not
// consulted.
std::string CleanPath(std::string_view p);

// The folder part of `p`, cleaned: everything before the last slash ("." when there is none).
std::string DirOf(std::string_view p);

// `home` (the HOME variable) when it is not empty; else the user's folder from the password
// database; else ".". Services and su sessions sometimes run without HOME.
std::string HomeDir(std::string_view home);

// Creates `path` and every missing folder above it with `mode` (less the umask). A folder that
// is already there is left as it is. Fails with "mkdir PATH: ..." for the first folder that
// could not be made, or when something that is not a folder stands in the way.
Result<void> MakeDirs(const std::string& path, mode_t mode);

// Whether a symbolic link in a file's place is followed.
enum class Links { kFollow, kRefuse };

// The most that a file read at start is read of: the agent's own files hold a few bytes, a
// configuration or a profile a few hundred.
inline constexpr std::size_t kSmallFileLimit = limits::kStartFileBytes;

// The whole content of the regular file at `path`, following symbolic links, whatever its size:
// opened as `OpenRegular` opens it, so a pipe or device is refused without blocking on it.
// Fails as `ReadRegularFile` does.
Result<std::string> ReadFile(const std::string& path);

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY with O_CREAT and O_APPEND, say; `mode` for a
// file it creates) only when it names a regular file: a symbolic link in its place is followed
// only with Links::kFollow, and a folder, pipe or device is refused without blocking on it (the
// open itself does not wait, and the file's type is checked on the open descriptor). Returns the
// descriptor, blocking and close-on-exec, which the caller owns. Fails with "open PATH: a
// symbolic link, not followed", "open PATH: not a regular file" or "open PATH: " and the
// system's reason (its errno kept; the two refusals carry none).
Result<int> OpenRegular(const std::string& path, int flags, mode_t mode = 0600, Links links = Links::kRefuse);

// The whole content of the regular file at `path`, opened as `OpenRegular` opens it, when it
// holds at most `limit` bytes; what is read stops there. Fails as `OpenRegular` does, with
// "read PATH: ..." when reading fails, or with "read PATH: more than LIMIT bytes" (no errno):
// a missing or unreadable file can be told from a refused one by `Error::Errno`.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit = kSmallFileLimit,
                                    Links links = Links::kRefuse);

// How `WriteWhole` sets the permission bits of what it writes.
struct WriteMode {
  mode_t mode = 0600;             // the new file's bits
  bool keepExisting = false;      // a file that was there keeps its own bits instead
};

// Writes `data` to `path` whole: a new file beside the target is written, flushed to disk and
// renamed over the target, so a reader, a concurrent writer or a crash sees either the old or
// one new content, never a mix, and a program running from the old file keeps running. Fails
// with "write PATH: " and the system's reason; no temporary file is left behind.
Result<void> WriteWhole(const std::string& path, std::string_view data, WriteMode mode = {});

// Writes `data` to `path` whole, as `WriteWhole` does, but only when nothing stands at `path`:
// the new file is linked in place, which the system refuses when the name is taken, so of
// several writers at once exactly one succeeds and every reader sees that one's whole content.
// True when this call created the file; false when something stood there already (left as it
// was). A temporary file that another process removes meanwhile is written again. Fails as
// `WriteWhole` does; no temporary file is left behind.
Result<bool> CreateWhole(const std::string& path, std::string_view data, WriteMode mode = {});

// Removes from the folder `dir` the temporary files that `WriteWhole` leaves behind when the
// process is killed between writing and renaming: regular files named "." + NAME + "." + 16
// lower-case hexadecimal digits + ".tmp". Anything else, including a symbolic link, a folder or
// a name that only looks alike, is left alone; links are never followed. Returns how many were
// removed. A missing folder is success with 0; fails with "open DIR: ..." when the folder
// cannot be read. A file that cannot be removed is left for the next start.
Result<int> RemoveLeftoverTemps(const std::string& dir);

// Writes all of `data` to `fd`, going on after partial writes and interruptions. Fails with the
// system's message (its errno kept) when a write fails.
Result<void> WriteAll(int fd, std::string_view data);

// A file's identity: the device and inode that every path to it shares.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

// The identity of the file `path` names, following symbolic links. Fails with "stat PATH: ...".
Result<FileID> Identify(const std::string& path);

// True when both paths name the same existing file, however they reach it (symbolic links,
// "..", hard links); false when either is missing.
bool SameFile(const std::string& a, const std::string& b);

// The path of the running executable with symbolic links resolved, as the kernel names it. When
// the file was replaced or removed since it started, the kernel's " (deleted)" mark is dropped,
// so the result is the path it was started from. When resolving fails the unresolved path is
// returned. Fails with "readlink /proc/self/exe: ..." when the path cannot be read at all.
Result<std::string> SelfPath();

// Removes `path` and, when it is a folder, everything in it. Symbolic links are removed, never
// followed. A missing `path` is success. Fails with "remove PATH: " and the system's reason
// (its errno kept); what could be removed before the failure is gone.
Result<void> RemoveAll(const std::string& path);

}  // namespace corvane::fs
