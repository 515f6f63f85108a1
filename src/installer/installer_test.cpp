/*
 * Runs the installer's public functions against a home folder of the test's own and compares the
 * files, permission bits and log lines they leave with text written out here. The fixture points
 * HOME at that folder, and its path helpers build the expected places from the same string, so the
 * two have to change together. Install and Uninstall are called for the per-user folder only; the
 * machine-wide one is merely compared as text, so no test needs rights on "/opt". HOME belongs to
 * the whole process, so these tests must not share a process with other threads that depend on it.
 */
#include "installer/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "testing/recording_logger.hpp"
#include "testing/support.hpp"

namespace corvane::installer {
namespace {

namespace stdfs = std::filesystem;

// The mask drops the file type bits and keeps permissions with set-id and sticky bits. A file that
// cannot be examined gives 0, which no expected mode here equals.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Read before and after an install, this tells a replaced file from one rewritten in place: the
// old file still exists while its successor is written beside it, so the two cannot share a
// number.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Hidden names are listed too, so a leftover temporary file would show. The order is unspecified,
// which is harmless while callers expect a single name; a missing folder throws.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// Each test installs into a home folder of its own; the running test program stands in for the
// agent's executable.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied before useHome runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    useHome(home_.path());
  }
  void TearDown() override {
    // An unset HOME is put back as unset, not as empty, since DefaultInstallDir then turns to the
    // password database.
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // The installer reads HOME while the helpers below read home_dir_; setting only one would make
  // the tests look in the wrong place. The folder need not exist yet, as Install creates what it
  // needs.
  void useHome(const std::string& dir) {
    home_dir_ = dir;
    ::setenv("HOME", dir.c_str(), 1);
  }
  // Spelt out instead of asking DefaultInstallDir, so that a changed location shows as a mismatch.
  std::string installDir() const { return home_dir_ + "/.local/share/kest-corvane"; }
  std::string target() const { return installDir() + "/kest-corvane"; }
  std::string menuPath() const { return home_dir_ + "/.local/share/applications/kest-corvane.desktop"; }
  std::string autostartPath() const { return home_dir_ + "/.config/autostart/kest-corvane.desktop"; }
  // On Linux this link leads to the running program's file, the same bytes that Install is
  // expected to copy.
  static std::string self() { return testing::ReadWhole("/proc/self/exe"); }

  testing::TempDir home_;
  std::string home_dir_;  // the HOME of the test, home_ unless the test picks a folder in it
  log::RecordingLogger logger_;
  // Empty when HOME was not set before the test.
  std::optional<std::string> old_home_;
};

TEST_F(InstallerTest, InstallCopiesTheRunningExecutableAndWritesBothEntries) {
  auto installed = Install(logger_, false, true);
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(*installed, target());

  EXPECT_EQ(testing::ReadWhole(target()), self());
  EXPECT_EQ(modeOf(target()), 0755u);
  EXPECT_EQ(namesIn(installDir()), std::vector<std::string>{"kest-corvane"}) << "no temporary file left";

  // The bare target() in the expected text holds as long as the temporary folder's path has no
  // character that execArg would quote.
  EXPECT_EQ(testing::ReadWhole(menuPath()),
            "[Desktop Entry]\nType=Application\nName=KEST Corvane Remote\nExec=" + target() +
                "\nTerminal=false\nCategories=Utility;\n");
  EXPECT_EQ(testing::ReadWhole(autostartPath()),
            "[Desktop Entry]\nType=Application\nName=KEST Corvane Remote\nExec=" + target() +
                " --run --headless\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(modeOf(menuPath()), 0644u);
  EXPECT_EQ(modeOf(autostartPath()), 0644u);

  // The whole list is compared, which also fixes the order: the copy first, then the menu entry,
  // then the autostart entry.
  EXPECT_EQ(logger_.lines(), (std::vector<std::string>{
                                 "installer: installed KEST Corvane Remote to " + target(),
                                 "installer: created application shortcut",
                                 "installer: enabled start-with-system (unattended access)",
                             }));
}

TEST_F(InstallerTest, InstallingAgainReplacesTheCopyAndBothEntries) {
  ASSERT_TRUE(stdfs::create_directories(installDir()));
  // Differs from the new copy in both content and mode, so keeping either from the old file would
  // fail the checks below.
  ASSERT_TRUE(fs::WriteWhole(target(), "#!/bin/sh\necho old\n", {.mode = 0700}).has_value());
  ASSERT_TRUE(Install(logger_, false, true).has_value());
  ASSERT_TRUE(fs::WriteWhole(menuPath(), "stale").has_value());
  ASSERT_TRUE(fs::WriteWhole(autostartPath(), "stale").has_value());
  // Taken after the first install, when the target already holds the right bytes. The second
  // install must still write a new file, since the running test program is neither at that path
  // nor the same file.
  const ino_t first = inodeOf(target());

  ASSERT_TRUE(Install(logger_, false, true).has_value());
  EXPECT_EQ(testing::ReadWhole(target()), self());
  EXPECT_EQ(modeOf(target()), 0755u);
  EXPECT_NE(inodeOf(target()), first) << "a new file renamed over the old one, never rewritten in place";
  EXPECT_EQ(testing::ReadWhole(menuPath()), menuEntry(target()));
  EXPECT_EQ(testing::ReadWhole(autostartPath()), autostartEntry(target()));
  EXPECT_EQ(modeOf(menuPath()), 0644u);
}

TEST_F(InstallerTest, WithoutAutostartOnlyTheMenuEntryIsWritten) {
  ASSERT_TRUE(Install(logger_, false, false).has_value());
  EXPECT_TRUE(stdfs::exists(menuPath()));
  EXPECT_FALSE(stdfs::exists(autostartPath()));
  // The failure messages contain "autostart" and the success message "start-with-system", so these
  // two checks together show that the entry was not even tried.
  EXPECT_FALSE(logger_.Has("autostart")) << logger_.lines().back();
  EXPECT_FALSE(logger_.Has("start-with-system"));
}

TEST_F(InstallerTest, FailuresOfTheInstallItself) {
  // A file where the install folder goes.
  ASSERT_TRUE(stdfs::create_directories(home_.Join(".local/share")));
  ASSERT_TRUE(fs::WriteWhole(installDir(), "x").has_value());
  auto blocked = Install(logger_, false, true);
  ASSERT_FALSE(blocked.has_value());
  // A plain mkdir on an existing file reports that it exists; the expected reason shows that the
  // installer looks at what stands there and refuses anything but a folder.
  EXPECT_EQ(blocked.error().message(),
            "create install dir: mkdir " + installDir() + ": Not a directory");

  // A folder where the executable goes: the copy fails at its last step and leaves nothing.
  ASSERT_TRUE(stdfs::remove(installDir()));
  // The inner folder makes the obstacle non-empty, and its survival below shows that the failed
  // install did not clear the way by deleting.
  ASSERT_TRUE(stdfs::create_directories(target() + "/keep"));
  auto copy = Install(logger_, false, true);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().message(), "copy binary: write " + target() + ": Is a directory");
  EXPECT_TRUE(stdfs::is_directory(target() + "/keep"));
  EXPECT_EQ(namesIn(installDir()), std::vector<std::string>{"kest-corvane"});

  EXPECT_TRUE(logger_.lines().empty()) << "a failed install writes no entries and logs nothing";
  EXPECT_FALSE(stdfs::exists(menuPath()));
}

// An entry that cannot be written is logged; the install still counts as done.
TEST_F(InstallerTest, EntryFailuresAreLoggedAndTheInstallStands) {
  // A file in place of a folder makes the folder's creation fail; a folder in place of an entry
  // makes the final rename fail. The first pair of cases hits the menu entry, the second the
  // autostart entry.
  const struct {
    const char* name;
    std::string blocker;  // a file (or a folder, when it ends in "/") put in the entry's way
    std::string line;
  } cases[] = {
      {"applications folder", ".local/share/applications",
       "installer: could not create applications dir: mkdir " +
           home_.Join(".local/share/applications") + ": Not a directory"},
      {"menu entry", ".local/share/applications/kest-corvane.desktop/",
       "installer: could not create shortcut: write " + home_.Join(".local/share/applications/kest-corvane.desktop") +
           ": Is a directory"},
      {"autostart folder", ".config/autostart",
       "installer: could not create autostart dir: mkdir " + home_.Join(".config/autostart") +
           ": Not a directory"},
      {"autostart entry", ".config/autostart/kest-corvane.desktop/",
       "installer: could not enable autostart: write " + home_.Join(".config/autostart/kest-corvane.desktop") +
           ": Is a directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each round leaves an installation behind, and the entries live in two trees, so both are
    // cleared before the next obstacle is planted.
    stdfs::remove_all(home_.Join(".local"));
    stdfs::remove_all(home_.Join(".config"));
    const std::string blocker = home_.Join(tc.blocker);
    if (tc.blocker.ends_with("/")) {
      // The blocker already ends in "/", so this makes a folder named "inside" within it.
      ASSERT_TRUE(stdfs::create_directories(blocker + "inside"));
    } else {
      ASSERT_TRUE(stdfs::create_directories(fs::DirOf(blocker)));
      ASSERT_TRUE(fs::WriteWhole(blocker, "x").has_value());
    }
    log::RecordingLogger logger;
    auto installed = Install(logger, false, true);
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    EXPECT_EQ(logger.CountOf(tc.line), 1u) << ::testing::PrintToString(logger.lines());
    // With the applications folder blocked, for example, the lines are the installed message, the
    // failure, and the enabled autostart.
    EXPECT_EQ(logger.lines().size(), 3u) << "the other entry is still written";
  }
}

TEST_F(InstallerTest, UninstallRemovesTheCopyAndBothEntries) {
  ASSERT_TRUE(Install(logger_, false, true).has_value());
  // Install did not write this file; it shows that the folder goes with everything in it.
  ASSERT_TRUE(fs::WriteWhole(installDir() + "/profile", "service\n").has_value());

  log::RecordingLogger logger;
  ASSERT_TRUE(Uninstall(logger, false).has_value());
  EXPECT_FALSE(stdfs::exists(installDir()));
  EXPECT_FALSE(stdfs::exists(autostartPath()));
  EXPECT_FALSE(stdfs::exists(menuPath())) << "it would offer an item that can no longer start";
  EXPECT_EQ(logger.lines(), std::vector<std::string>{"installer: uninstalled KEST Corvane Remote"});

  log::RecordingLogger again;
  ASSERT_TRUE(Uninstall(again, false).has_value()) << "nothing installed is success";
  EXPECT_EQ(again.lines(), std::vector<std::string>{"installer: uninstalled KEST Corvane Remote"});
}

// The menu entry goes only when it starts the copy being removed; an entry that starts another
// copy, such as the machine-wide one, still works and stays. The home folder holds a space, so
// the entry's path is quoted.
TEST_F(InstallerTest, UninstallRemovesOnlyAMenuEntryThatStartsTheRemovedCopy) {
  useHome(home_.Join("Asha Rao"));
  const std::string copy = execArg(target());
  // Without the quotes, the "path unquoted" case would be the same as a properly installed entry
  // and its expectation would be wrong.
  ASSERT_EQ(copy.front(), '"');
  // The Exec key counts only in the "[Desktop Entry]" group, with blanks around key and value and
  // a carriage return ignored. Its first argument must match whole: the path with "-old" added
  // shares everything up to the closing quote and still stays. Unquoted, the path would split at
  // the space and name a program ending in "/Asha".
  const struct {
    const char* name;
    std::string entry;
    bool removed;
  } cases[] = {
      {"as installed", menuEntry(target()), true},
      {"with arguments", "[Desktop Entry]\nName=x\nExec=" + copy + " --run\n", true},
      {"edited by hand", "# mine\n[Desktop Entry]\nIcon=help\n Exec = " + copy + "\r\n", true},
      {"another copy", menuEntry("/opt/kest-corvane/kest-corvane"), false},
      {"a longer path", "[Desktop Entry]\nExec=" + execArg(target() + "-old") + "\n", false},
      {"the path unquoted", "[Desktop Entry]\nExec=" + target() + "\n", false},
      {"only in an action", "[Desktop Entry]\nExec=/usr/bin/true\n[Desktop Action run]\nExec=" + copy + "\n",
       false},
      {"no Exec key", "[Desktop Entry]\nName=" + copy + "\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The previous round removed the copy, so it is installed afresh; the entry written here is
    // then replaced by the one under test.
    ASSERT_TRUE(Install(logger_, false, false).has_value());
    ASSERT_TRUE(fs::WriteWhole(menuPath(), tc.entry).has_value());
    log::RecordingLogger logger;
    ASSERT_TRUE(Uninstall(logger, false).has_value());
    EXPECT_FALSE(stdfs::exists(installDir()));
    EXPECT_EQ(!stdfs::exists(menuPath()), tc.removed);
    EXPECT_EQ(logger.lines(), std::vector<std::string>{"installer: uninstalled KEST Corvane Remote"});
  }
}

TEST_F(InstallerTest, DefaultInstallDir) {
  EXPECT_EQ(DefaultInstallDir(true), "/opt/kest-corvane");
  EXPECT_EQ(DefaultInstallDir(false), installDir());
  ::setenv("HOME", "/home/asha/", 1);
  // The trailing slash of HOME must not be doubled. HOME is set directly here, so the path helpers
  // no longer agree with it for the rest of this test.
  EXPECT_EQ(DefaultInstallDir(false), "/home/asha/.local/share/kest-corvane");
}

TEST_F(InstallerTest, LoadProfile) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // no file when empty
    std::string want;
  } cases[] = {
      {"no file", std::nullopt, "full"},
      {"service", "service", "service"},
      {"service and a line end", "service\n", "service"},
      {"surrounding white space", " \t service \r\n", "service"},
      {"letter case counts", "Service", "full"},
      {"another word", "service-only", "full"},
      {"empty", "", "full"},
      {"full", "full\n", "full"},
  };
  for (const auto& tc : cases) {
    testing::TempDir dir;
    // An absent file and an empty one are separate cases: only the missing optional skips the
    // write.
    if (tc.content) {
      ASSERT_TRUE(fs::WriteWhole(dir.Join("profile"), *tc.content).has_value());
    }
    const Profile got = LoadProfile(dir.path());
    EXPECT_EQ(got, tc.want) << tc.name;
    EXPECT_EQ(IsServiceOnly(got), tc.want == "service") << tc.name;
  }
  testing::TempDir dir;
  // A folder can be opened but is not a regular file, so the profile falls back to "full".
  ASSERT_TRUE(stdfs::create_directories(dir.Join("profile")));
  EXPECT_EQ(LoadProfile(dir.path()), "full") << "unreadable";
  EXPECT_FALSE(IsServiceOnly("Service"));
  EXPECT_FALSE(IsServiceOnly(""));
}

// The profile may be a link to a regular file; anything else in its place gives "full" at once
// and one log line, a missing file (a dangling link) none.
TEST_F(InstallerTest, LoadProfileRefusesHostileFilesAtOnce) {
  for (const testing::Hostile h : testing::kHostileFiles) {
    testing::TempDir dir;
    ASSERT_TRUE(testing::PlantHostile(dir.Join("profile"), h)) << testing::HostileName(h);
    log::RecordingLogger logger;
    EXPECT_EQ(LoadProfile(dir.path(), &logger), "full") << testing::HostileName(h);
    // A dangling link reads as no file at all, the normal state of a machine without a profile,
    // and so is not worth a log line.
    const std::size_t want = h == testing::Hostile::kDanglingLink ? 0 : 1;
    ASSERT_EQ(logger.lines().size(), want) << testing::HostileName(h);
    if (want == 1) {
      EXPECT_TRUE(logger.lines()[0].starts_with("installer: the profile file " + dir.Join("profile") + " was not used ("))
          << logger.lines()[0];
    }
  }
  testing::TempDir dir;
  ASSERT_TRUE(fs::WriteWhole(dir.Join("placed"), "service\n").has_value());
  ASSERT_EQ(::symlink(dir.Join("placed").c_str(), dir.Join("profile").c_str()), 0);
  EXPECT_EQ(LoadProfile(dir.path()), "service") << "a link placed by whoever installs is followed";
}

TEST_F(InstallerTest, SamePathComparesCleanAbsolutePathsOnly) {
  const std::string cwd = stdfs::current_path();
  const std::string link = home_.Join("link");
  // The link sits inside the folder it points to, so the last case compares two names of one place
  // and still expects false.
  ASSERT_EQ(::symlink(home_.path().c_str(), link.c_str()), 0);
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"/opt/kest-corvane/kest-corvane", "/opt/kest-corvane/kest-corvane", true},
      {"/opt//kest-corvane/./kest-corvane", "/opt/kest-corvane/kest-corvane/", true},
      {"/opt/x/../kest-corvane/kest-corvane", "/opt/kest-corvane/kest-corvane", true},
      {"kest-corvane", cwd + "/kest-corvane", true},
      {"/opt/kest-corvane/kest-corvane", "/opt/kest-corvane/Kest-corvane", false},
      {link + "/kest-corvane", home_.Join("kest-corvane"), false},  // links are not followed
  };
  for (const auto& tc : cases) EXPECT_EQ(samePath(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
}

// A path that the Exec key would split or expand breaks the entry at log-in; such a path is
// quoted as the Desktop Entry format says, and a plain one is written as it is.
TEST_F(InstallerTest, ExecArgQuotesPathsTheDesktopWouldSplitOrExpand) {
  // Two layers of escaping add up. For "a$HOME" the quoting gives "\$" and the string value
  // doubles that backslash, so the entry holds two backslashes before the dollar sign; a single
  // backslash in the path becomes four. An apostrophe or a semicolon calls for quotes but is not
  // escaped, and a percent sign is doubled without needing quotes.
  const struct {
    std::string path, want;
  } cases[] = {
      {"/home/asha/.local/share/kest-corvane/kest-corvane",
       "/home/asha/.local/share/kest-corvane/kest-corvane"},
      {"/home/Asha Rao/kest-corvane", "\"/home/Asha Rao/kest-corvane\""},
      {"/home/o'neil/kest-corvane", "\"/home/o'neil/kest-corvane\""},
      {"/home/a$HOME/kest-corvane", "\"/home/a\\\\$HOME/kest-corvane\""},
      {"/home/a\"b/kest-corvane", "\"/home/a\\\\\"b/kest-corvane\""},
      {"/home/a`id`/kest-corvane", "\"/home/a\\\\`id\\\\`/kest-corvane\""},
      {"/home/a\\b/kest-corvane", "\"/home/a\\\\\\\\b/kest-corvane\""},
      {"/home/100%/kest-corvane", "/home/100%%/kest-corvane"},
      {"/home/100% sure/kest-corvane", "\"/home/100%% sure/kest-corvane\""},
      {"/home/a;b&c|d/kest-corvane", "\"/home/a;b&c|d/kest-corvane\""},
      {"/home/a\tb/kest-corvane", "\"/home/a\\tb/kest-corvane\""},
      {"/home/a\nb/kest-corvane", "\"/home/a\\nb/kest-corvane\""},
      {"/home/x=y,z+1@2/kest-corvane", "/home/x=y,z+1@2/kest-corvane"},
  };
  for (const auto& tc : cases) EXPECT_EQ(execArg(tc.path), tc.want) << tc.path;
  // The arguments stay outside the quotes; inside them, they would be part of the program's name.
  EXPECT_EQ(autostartEntry("/home/Asha Rao/kest-corvane"),
            "[Desktop Entry]\nType=Application\nName=KEST Corvane Remote\n"
            "Exec=\"/home/Asha Rao/kest-corvane\" --run --headless\nX-GNOME-Autostart-enabled=true\n");
}

}  // namespace
}  // namespace corvane::installer
