#include "base/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace corvane::fs {
namespace {

TEST(FsTest, ReadsWholeFilesAndNamesTheFailingOperation) {
  testing::TempDir dir;
  const std::string path = dir.Join("f");
  const std::string big(100000, 'x');  // more than one read's worth
  ASSERT_TRUE(WriteWhole(path, big).has_value());
  // A failed read becomes "", which cannot equal the big string, so this one line checks both
  // success and content.
  EXPECT_EQ(ReadFile(path).value_or(""), big);

  auto missing = ReadFile("/nonexistent-corvane/f");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  // Only the prefix is compared here; the system's own text for the errno follows it.
  EXPECT_TRUE(missing.error().message().starts_with("open /nonexistent-corvane/f: "));
}

// The rows fix these rules: a ".." that would climb above "/" is dropped, but a relative path
// keeps the ".." it cannot cancel, so "a/../.." loses "a" with the first ".." and ends as "..".
// Names such as "..." and "a..b" are ordinary, a trailing slash goes except for the root itself,
// and an empty path becomes ".".
TEST(FsTest, CleanPath) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/app.css", "/app.css"},
      {"//app.css", "/app.css"},
      {"/app.css/", "/app.css"},
      {"/./app.css", "/app.css"},
      {"/x/../app.js", "/app.js"},
      {"/x/y/../../app.js", "/app.js"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/./b/.", "/a/b"},
      {"/api/", "/api"},
      {"/api/state/", "/api/state"},
      {"/...", "/..."},
      {"/a..b/c", "/a..b/c"},
      {"", "."},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(FsTest, WriteWholeSetsTheModeOrKeepsAnExistingOne) {
  testing::TempDir dir;
  // A failed stat yields 0, which matches neither expected mode, so a missing file fails the
  // comparison instead of passing unnoticed.
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  const std::string created = dir.Join("terms");
  // With keepExisting but no file there yet, there are no bits to keep and the file gets 0600.
  ASSERT_TRUE(WriteWhole(created, "{}", {.keepExisting = true}).has_value());
  EXPECT_EQ(mode(created), 0600u);

  const std::string path = dir.Join("lang");
  // The first content is 30 bytes and the second 3, so an overwrite in place without truncation
  // would leave a visible tail.
  ASSERT_TRUE(WriteWhole(path, "a much longer earlier content\n").has_value());
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(WriteWhole(path, "hi\n", {.keepExisting = true}).has_value());
  EXPECT_EQ(testing::ReadWhole(path), "hi\n");
  EXPECT_EQ(mode(path), 0640u);
  // The iterator also lists hidden names, so a leftover temporary file would raise the count above
  // the two expected, "terms" and "lang".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2)
      << "no temporary file is left behind";

  // WriteWhole does not create the parent folder, and its error names the path the caller gave,
  // not a temporary one.
  auto failed = WriteWhole(dir.Join("missing/lang"), "hi\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "write " + dir.Join("missing/lang") + ": No such file or directory");
}

TEST(FsTest, CreateWholeWritesOnlyWhereNothingStands) {
  testing::TempDir dir;
  const std::string path = dir.Join("machine_id");
  auto first = CreateWhole(path, "first");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(*first);
  auto second = CreateWhole(path, "second");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second) << "the name was taken";
  EXPECT_EQ(testing::ReadWhole(path), "first");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A dangling link counts as taken: nothing is written through it.
  const std::string link = dir.Join("link");
  std::filesystem::create_symlink(dir.Join("nowhere"), link);
  auto linked = CreateWhole(link, "x");
  ASSERT_TRUE(linked.has_value());
  EXPECT_FALSE(*linked);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("nowhere")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2)
      << "no temporary file is left behind";
  auto failed = CreateWhole(dir.Join("missing/id"), "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "write " + dir.Join("missing/id") + ": No such file or directory");
}

TEST(FsTest, ConcurrentWritersLeaveOneWholeContent) {
  testing::TempDir dir;
  std::string path = dir.Join("record");
  std::vector<std::string> contents;
  // Each content has its own letter and length, from 20001 bytes for 'a' to 27001 for 'h', so a
  // mixed or cut-off result equals none of them.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(20000 + i * 1000, char('a' + i)) + "\n");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop variable changes while the thread runs; the rest may be
    // references because the threads are joined before those objects go. A failing ASSERT here
    // returns from the lambda only, ending this writer and not the test.
    writers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(WriteWhole(path, contents[i]).has_value());
    });
  }
  for (auto& t : writers) t.join();
  std::string got = testing::ReadWhole(path);
  // Which writer comes last is left open; the content only has to be one of the eight, whole.
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(FsTest, WriteWholeGivesTheModeAskedForWhateverTheUmask) {
  testing::TempDir dir;
  const std::string path = dir.Join("kest-corvane");
  // The umask belongs to the whole process and would cut 0755 down to 0700 at creation. It is
  // restored before the first ASSERT, whose early return would otherwise leave it in force for
  // later tests.
  const mode_t old = ::umask(077);
  auto written = WriteWhole(path, "#!/bin/sh\n", {.mode = 0755});
  ::umask(old);
  ASSERT_TRUE(written.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The wider mask 07777 also shows that no set-user-ID, set-group-ID or sticky bit was added.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Without keepExisting a rewrite sets the bits again.
  ::chmod(path.c_str(), 0700);
  ASSERT_TRUE(WriteWhole(path, "x", {.mode = 0644}).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(FsTest, MakeDirsCreatesTheMissingChainAndRefusesAFileInTheWay) {
  testing::TempDir dir;
  const std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0755).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep, 0755).has_value()) << "an existing chain is fine";

  ASSERT_TRUE(WriteWhole(dir.Join("file"), "x").has_value());
  // The error names "file", the component that blocks the way, rather than the full path asked
  // for, and its errno is ENOTDIR rather than EEXIST.
  auto blocked = MakeDirs(dir.Join("file/sub"), 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Errno(), ENOTDIR);
  EXPECT_TRUE(blocked.error().message().starts_with("mkdir " + dir.Join("file") + ": "));
}

TEST(FsTest, DirOfAndHomeDir) {
  EXPECT_EQ(DirOf("/opt/kest-corvane/kest-corvane"), "/opt/kest-corvane");
  EXPECT_EQ(DirOf("/kest-corvane"), "/");
  EXPECT_EQ(DirOf("kest-corvane"), ".");
  // The part before the last slash is "a//b", which is then cleaned to "a/b"; a trailing slash
  // therefore removes no name.
  EXPECT_EQ(DirOf("a//b/"), "a/b");
  EXPECT_EQ(HomeDir("/home/asha"), "/home/asha");
  EXPECT_FALSE(HomeDir("").empty()) << "falls back to the password database";
}

TEST(FsTest, IdentityFollowsLinksAndTellsFilesApart) {
  testing::TempDir dir;
  const std::string a = dir.Join("a"), b = dir.Join("b"), link = dir.Join("link");
  ASSERT_TRUE(WriteWhole(a, "x").has_value());
  ASSERT_TRUE(WriteWhole(b, "x").has_value());
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  EXPECT_TRUE(SameFile(a, link));
  // The system has to walk through "sub" before it can take "..", so the lookup fails. Cleaning
  // the path as text first would turn it into "a" and wrongly report a match.
  EXPECT_TRUE(SameFile(a, dir.Join("sub/../a")) == false) << "a missing folder on the way";
  EXPECT_TRUE(SameFile(a, dir.path() + "/./a"));
  EXPECT_FALSE(SameFile(a, b)) << "same content, different files";
  // SameFile answers false when a path cannot be looked up; Identify below is the call that tells
  // why.
  EXPECT_FALSE(SameFile(a, dir.Join("missing")));
  auto missing = Identify(dir.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST(FsTest, SelfPathNamesTheRunningExecutable) {
  auto self = SelfPath();
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_TRUE(self->starts_with("/")) << *self;
  // This ties the test to the name of the executable it is built into; renaming that program
  // breaks it.
  EXPECT_TRUE(self->ends_with("/base_test")) << *self;
  EXPECT_TRUE(SameFile(*self, "/proc/self/exe"));
}

TEST(FsTest, RemoveAllTakesTheTreeButNotWhatItsLinksPointTo) {
  testing::TempDir dir;
  const std::string tree = dir.Join("tree"), outside = dir.Join("outside");
  ASSERT_TRUE(MakeDirs(tree + "/sub", 0755).has_value());
  ASSERT_TRUE(MakeDirs(outside, 0755).has_value());
  ASSERT_TRUE(WriteWhole(tree + "/sub/f", "x").has_value());
  ASSERT_TRUE(WriteWhole(outside + "/kept", "x").has_value());
  // The link sits inside the tree but leads to a folder outside it, so a removal that followed
  // links would delete "kept".
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/link").c_str()), 0);

  ASSERT_TRUE(RemoveAll(tree).has_value());
  // symlink_status looks at the entry itself, so even a dangling link left at this path would
  // count as still existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_EQ(testing::ReadWhole(outside + "/kept"), "x");
  EXPECT_TRUE(RemoveAll(tree).has_value()) << "nothing there is success";
}

// What stands at a path decides whether it is opened: only a regular file is, and a planted link
// is refused without its target being touched.
TEST(FsTest, OpenRegularTakesOnlyARegularFile) {
  testing::TempDir dir;
  const std::string target = dir.Join("target");
  ASSERT_TRUE(WriteWhole(target, "secret").has_value());
  ASSERT_EQ(::symlink(target.c_str(), dir.Join("link").c_str()), 0);
  // Opening this with O_CREAT and following the link would create "nowhere", which the last check
  // of the test looks for.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dir.Join("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MakeDirs(dir.Join("folder"), 0755).has_value());
  // The expected texts come from two places: the system's words where the open itself fails, and
  // the helper's own where the entry is a link or opens but is not a regular file. A folder shows
  // both: it can be opened for reading and is then refused, while opening it for writing fails
  // outright.
  const struct {
    const char* name;
    int flags;
    const char* error;  // "" when it opens
  } cases[] = {
      {"target", O_RDONLY, ""},
      {"target", O_WRONLY | O_APPEND, ""},
      {"fresh", O_WRONLY | O_CREAT | O_APPEND, ""},
      {"link", O_RDONLY, ": a symbolic link, not followed"},
      {"link", O_WRONLY | O_CREAT | O_APPEND, ": a symbolic link, not followed"},
      {"dangling", O_WRONLY | O_CREAT | O_APPEND, ": a symbolic link, not followed"},
      {"fifo", O_RDONLY, ": not a regular file"},
      {"fifo", O_WRONLY | O_APPEND, ": No such device or address"},  // no reader: never waits
      {"folder", O_RDONLY, ": not a regular file"},
      {"folder", O_WRONLY, ": Is a directory"},
      {"missing", O_RDONLY, ": No such file or directory"},
  };
  for (const auto& tc : cases) {
    const std::string path = dir.Join(tc.name);
    auto fd = OpenRegular(path, tc.flags);
    if (tc.error[0] == '\0') {
      ASSERT_TRUE(fd.has_value()) << tc.name << ": " << fd.error().message();
      // A plain read-only open of a FIFO waits for a writer, so the open must not block, yet the
      // descriptor handed back has to be in ordinary blocking mode.
      EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0) << tc.name;
      // Close-on-exec keeps the descriptor from passing to a program the process starts. The
      // caller owns the raw descriptor and closes it.
      EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << tc.name;
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd.has_value()) << tc.name;
      EXPECT_EQ(fd.error().message(), "open " + path + tc.error) << tc.name;
    }
  }
  EXPECT_EQ(testing::ReadWhole(target), "secret");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("nowhere"))) << "the dangling link was not followed";
}

TEST(FsTest, ReadRegularFileHasALimit) {
  testing::TempDir dir;
  const std::string path = dir.Join("id");
  ASSERT_TRUE(WriteWhole(path, std::string(64, 'a')).has_value());
  // The limit is inclusive: 64 bytes pass a limit of 64, while a limit of 63 gives an error and
  // not a shortened content.
  EXPECT_EQ(ReadRegularFile(path, 64).value_or(""), std::string(64, 'a'));
  auto over = ReadRegularFile(path, 63);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "read " + path + ": more than 63 bytes");
  ASSERT_EQ(::symlink(path.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_FALSE(ReadRegularFile(dir.Join("link"), 64).has_value());
}

// Whatever stands in a file's place, reading it returns at once; only a regular file is read,
// and a link is followed only when asked. Every refusal but the missing file's carries no errno,
// which is how a reader tells "not there" from "not used".
TEST(FsTest, HostileFilesAreRefusedAtOnce) {
  for (const Links links : {Links::kFollow, Links::kRefuse}) {
    for (const testing::Hostile h : testing::kHostileFiles) {
      testing::TempDir dir;
      const std::string path = dir.Join("file");
      ASSERT_TRUE(testing::PlantHostile(path, h)) << testing::HostileName(h);
      auto got = ReadRegularFile(path, kSmallFileLimit, links);
      ASSERT_FALSE(got.has_value()) << testing::HostileName(h);
      // Only a followed dangling link ends in ENOENT; when links are refused, the same link is
      // turned down as a link, without an errno.
      const bool missing = h == testing::Hostile::kDanglingLink && links == Links::kFollow;
      EXPECT_EQ(got.error().Errno() != 0, missing) << testing::HostileName(h) << ": " << got.error().message();
      if (h == testing::Hostile::kFifo || h == testing::Hostile::kFolder) {
        EXPECT_EQ(got.error().message(), "open " + path + ": not a regular file");
      }
      // ReadFile takes no limit, so the oversized file is not something it has to refuse.
      if (h != testing::Hostile::kOversized) {
        EXPECT_FALSE(ReadFile(path).has_value()) << testing::HostileName(h);
      }
    }
  }
  testing::TempDir dir;
  ASSERT_TRUE(WriteWhole(dir.Join("target"), "{}").has_value());
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("link").c_str()), 0);
  EXPECT_EQ(ReadRegularFile(dir.Join("link"), kSmallFileLimit, Links::kFollow).value_or("?"), "{}");
  // Called with the path alone, the function refuses links, so following one has to be asked for.
  EXPECT_EQ(ReadRegularFile(dir.Join("link")).error().message(),
            "open " + dir.Join("link") + ": a symbolic link, not followed");
}

// A process killed between writing its temporary file and renaming it leaves the file behind;
// here the kill is the file-size limit striking in the middle of WriteWhole's own write.
std::string leaveTempBehind(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Writing past 4096 bytes raises SIGXFSZ, whose default action kills the child and may dump
    // core; the zero core limit prevents that extra file. The limits are set in the child only, so
    // the test process keeps its own.
    rlimit lim{4096, 4096}, noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)WriteWhole(path, std::string(1 << 20, 'x'));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If the write returned instead, the child would reach _exit(0) and this check would fail. _exit
  // also keeps the child from running on into the remaining tests.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  for (const auto& e : std::filesystem::directory_iterator(DirOf(path))) {
    const std::string name = e.path().filename().string();
    // For "terms_accepted" the search is for a name starting with ".terms_accepted."; the empty
    // result below means none was found.
    if (name.starts_with("." + std::filesystem::path(path).filename().string() + ".")) return name;
  }
  return "";
}

TEST(FsTest, RemoveLeftoverTempsTakesOnlyWhatWriteWholeLeft) {
  testing::TempDir dir;
  const std::string left = leaveTempBehind(dir.Join("terms_accepted"));
  ASSERT_FALSE(left.empty()) << "the killed write left no temporary file";
  const std::string outside = dir.Join("outside");
  ASSERT_TRUE(MakeDirs(outside, 0755).has_value());
  ASSERT_TRUE(WriteWhole(outside + "/kept", "x").has_value());

  // A name qualifies as a dot, a non-empty name that may itself contain dots, another dot, exactly
  // 16 lower-case hexadecimal digits and ".tmp". The false rows each break one part of that.
  const struct {
    const char* name;
    bool removed;
  } files[] = {
      {".lang.0123456789abcdef.tmp", true},
      {".corvane.log.fedcba9876543210.tmp", true},
      {"lang.0123456789abcdef.tmp", false},      // not hidden
      {"..0123456789abcdef.tmp", false},         // no name before the digits
      {".lang.0123456789ABCDEF.tmp", false},     // upper-case digits
      {".lang.0123456789abcde.tmp", false},      // 15 digits
      {".lang.0123456789abcdef0.tmp", false},    // 17 digits
      {".lang.0123456789abcdeg.tmp", false},     // not hexadecimal
      {".lang.0123456789abcdef.tmp~", false},
      {".lang.0123456789abcdef.temp", false},
      {"lang", false},
      {"corvane.log", false},
  };
  for (const auto& f : files) ASSERT_TRUE(WriteWhole(dir.Join(f.name), "x").has_value()) << f.name;
  // Lookalikes that are not regular files: a link (to a folder and its file) and a folder.
  const std::string link = ".kept.0123456789abcdef.tmp", folder = ".held.0123456789abcdef.tmp";
  // The names of this link and the folder below fit the pattern completely, so only their file
  // type can spare them.
  ASSERT_EQ(::symlink((outside + "/kept").c_str(), dir.Join(link).c_str()), 0);
  ASSERT_TRUE(MakeDirs(dir.Join(folder), 0755).has_value());

  auto removed = RemoveLeftoverTemps(dir.path());
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Three are the temporary file of the killed write and the two rows marked true.
  EXPECT_EQ(*removed, 3);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(left))) << left;
  for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(dir.Join(f.name)), !f.removed) << f.name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join(link)));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join(folder)));
  EXPECT_EQ(testing::ReadWhole(outside + "/kept"), "x");

  // A missing folder counts as nothing to remove; the -1 stands for an error, so it cannot be
  // mistaken for the expected 0.
  EXPECT_EQ(RemoveLeftoverTemps(dir.Join("missing")).value_or(-1), 0);
  // "lang" survived the sweep above as a regular file, so it can serve here as a path that exists
  // but is no folder.
  auto notDir = RemoveLeftoverTemps(dir.Join("lang"));
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message(), "open " + dir.Join("lang") + ": Not a directory");
}

}  // namespace
}  // namespace corvane::fs
