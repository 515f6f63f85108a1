#include "log/process_logger.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace corvane::log {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

using corvane::testing::TempDir;

// A pipe standing in for standard error, drained by a thread so that writers never block.
class CapturedConsole {
 public:
  CapturedConsole() {
    if (::pipe(fds_) != 0) std::abort();
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~CapturedConsole() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int fd() const { return fds_[1]; }
  // Ends the capture and returns everything written.
  std::string Finish() {
    ::close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(TimestampPrefixTest, LocalTime) {
  const struct {
    const char* tz;
    long long seconds;
    const char* want;
  } cases[] = {
      {"UTC", 0, "1970/01/01 00:00:00 "},
      {"UTC", 1790000000, "2026/09/21 14:13:20 "},
      {"IST-5:30", 1790000000, "2026/09/21 19:43:20 "},
  };
  for (const auto& tc : cases) {
    ScopedTZ tz(tc.tz);
    EXPECT_EQ(TimestampPrefix(tc.seconds), tc.want) << tc.tz << " " << tc.seconds;
  }
}

TEST(ProcessLoggerTest, FileThenConsoleSameLine) {
  TempDir dir;
  CapturedConsole console;
  auto logger = ProcessLogger::Open(dir.Join("corvane.log"), console.fd());
  ASSERT_TRUE(logger.has_value()) << logger.error().message();
  EXPECT_TRUE((*logger)->HasFile());
  (*logger)->Printf("main: first");
  (*logger)->Printf("ui: ends in a line feed already\n");
  (*logger)->Printf("");
  logger->reset();

  const std::string file = testing::ReadWhole(dir.Join("corvane.log"));
  EXPECT_EQ(file, console.Finish());
  const auto lines = testing::SplitLines(file);
  ASSERT_EQ(lines.size(), 3u) << file;
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kStamp) + "main: first"));
  EXPECT_THAT(lines[1], MatchesRegex(std::string(kStamp) + "ui: ends in a line feed already"));
  EXPECT_THAT(lines[2], MatchesRegex(std::string(kStamp)));
}

TEST(ProcessLoggerTest, NewFileIsPrivateAndExistingFileIsAppended) {
  TempDir dir;
  const std::string path = dir.Join("corvane.log");
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::ofstream(path) << "earlier line\n";
  ::chmod(path.c_str(), 0640);  // an existing file keeps its own permission
  {
    auto logger = ProcessLogger::Open(path, null_fd);
    ASSERT_TRUE(logger.has_value());
    (*logger)->Printf("main: later");
  }
  EXPECT_THAT(testing::ReadWhole(path), MatchesRegex(std::string("earlier line\n") + kStamp + "main: later\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string fresh = dir.Join("fresh.log");
  {
    auto logger = ProcessLogger::Open(fresh, null_fd);
    ASSERT_TRUE(logger.has_value());
  }
  ::close(null_fd);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProcessLoggerTest, OpenFailureNamesPathAndReason) {
  TempDir dir;
  const std::string path = dir.Join("missing-folder/corvane.log");
  auto logger = ProcessLogger::Open(path);
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error().message(), "open " + path + ": No such file or directory");
  EXPECT_FALSE(fs::exists(path));
}

TEST(ProcessLoggerTest, ConsoleOnlyAndAfterClose) {
  TempDir dir;
  CapturedConsole console;
  auto only = ProcessLogger::Console(console.fd());
  EXPECT_FALSE(only->HasFile());
  only->Printf("main: console only");

  auto logger = ProcessLogger::Open(dir.Join("corvane.log"), console.fd());
  ASSERT_TRUE(logger.has_value());
  (*logger)->Printf("main: both");
  (*logger)->Close();
  (*logger)->Close();
  EXPECT_FALSE((*logger)->HasFile());
  (*logger)->Printf("main: after close");

  const auto file = testing::SplitLines(testing::ReadWhole(dir.Join("corvane.log")));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_THAT(file[0], MatchesRegex(std::string(kStamp) + "main: both"));
  const auto shown = testing::SplitLines(console.Finish());
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_THAT(shown[0], MatchesRegex(std::string(kStamp) + "main: console only"));
  EXPECT_THAT(shown[2], MatchesRegex(std::string(kStamp) + "main: after close"));
}

// Lines longer than a pipe's atomic write size, from several threads at once: each must arrive
// whole, in the file and on the console alike.
TEST(ProcessLoggerTest, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  CapturedConsole console;
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  {
    auto opened = ProcessLogger::Open(dir.Join("corvane.log"), console.fd());
    ASSERT_TRUE(opened.has_value());
    ProcessLogger& logger = **opened;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        const std::string filler(9000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger.Printf("t" + std::to_string(t) + " " + filler);
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string line_pattern = std::string(kStamp) + "t([0-9]) ";
  // 10.8 MB of lines: the file was rotated once on the way, between two whole lines.
  const std::string file =
      testing::ReadWhole(dir.Join("corvane.log.1")) + testing::ReadWhole(dir.Join("corvane.log"));
  for (const std::string& text : {file, console.Finish()}) {
    const auto lines = testing::SplitLines(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    int per_thread[kThreads] = {};
    for (const auto& line : lines) {
      ASSERT_THAT(line.substr(0, 23), MatchesRegex(line_pattern));
      const int t = line[21] - '0';
      ASSERT_EQ(line.substr(23), std::string(9000, static_cast<char>('a' + t)));
      ++per_thread[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
  }
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A small rotation size stands in for 10 MiB. Whatever the lengths of the lines, each file
// stays within the size, lines are never cut, and the two files hold the newest lines without
// a gap.
TEST(ProcessLoggerTest, RotatesBeforeALineThatWouldCrossTheSize) {
  TempDir dir;
  const std::string path = dir.Join("corvane.log");
  constexpr std::uint64_t kSize = 300;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto logger = ProcessLogger::Open(path, null_fd, kSize);
  ASSERT_TRUE(logger.has_value());
  std::mt19937 random(7);
  std::vector<std::string> written;
  for (int i = 0; i < 200; ++i) {
    // 20 bytes of time stamp, the number, a filler, the line feed: 26 to 279 bytes.
    const std::string message = std::to_string(1000 + i) + " " +
                                std::string(random() % 255, static_cast<char>('a' + i % 26));
    (*logger)->Printf(message);
    written.push_back(message);
    const std::string older = testing::ReadWhole(path + ".1"), current = testing::ReadWhole(path);
    ASSERT_LE(current.size(), kSize) << i;
    ASSERT_LE(older.size(), kSize) << i;
    std::vector<std::string> lines = testing::SplitLines(older + current);
    ASSERT_FALSE(lines.empty());
    ASSERT_LE(lines.size(), written.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      ASSERT_THAT(lines[k], MatchesRegex(std::string(kStamp) + ".*")) << i;
      ASSERT_EQ(lines[k].substr(20), written[written.size() - lines.size() + k]) << "line " << i;
    }
  }
  EXPECT_TRUE(fs::exists(path + ".1")) << "200 lines of about 150 bytes rotated";
  ::close(null_fd);
}

TEST(ProcessLoggerTest, RotationBoundaryIsExact) {
  const struct {
    std::uint64_t size;
    std::size_t lines_before;  // lines of 50 bytes written before the probe line of 50
    bool rotates;
  } cases[] = {
      {200, 3, false},  // 150 + 50 = 200: fits exactly
      {200, 4, true},   // 200 + 50 > 200
      {199, 3, true},
      {40, 0, false},   // an empty file takes any line, even one longer than the size
      {40, 1, true},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    const std::string path = dir.Join("corvane.log");
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto logger = ProcessLogger::Open(path, null_fd, tc.size);
    ASSERT_TRUE(logger.has_value());
    const std::string message(29, 'x');  // 20 + 29 + 1 = 50 bytes
    for (std::size_t i = 0; i < tc.lines_before; ++i) (*logger)->Printf(message);
    (*logger)->Printf(message);
    EXPECT_EQ(fs::exists(path + ".1"), tc.rotates) << tc.size << " after " << tc.lines_before;
    EXPECT_EQ(sizeOf(path), tc.rotates ? 50u : 50u * (tc.lines_before + 1)) << tc.size;
    if (tc.rotates) {
      EXPECT_EQ(sizeOf(path + ".1"), 50u * tc.lines_before) << tc.size;
    }
    ::close(null_fd);
  }
}

TEST(ProcessLoggerTest, AnOversizedLogFromEarlierIsRotatedAtTheFirstLine) {
  TempDir dir;
  const std::string path = dir.Join("corvane.log");
  std::ofstream(path) << std::string(5000, 'o') << "\n";
  std::ofstream(path + ".1") << "oldest\n";
  CapturedConsole console;
  auto logger = ProcessLogger::Open(path, console.fd(), 1000);
  ASSERT_TRUE(logger.has_value());
  (*logger)->Printf("main: fresh");
  logger->reset();
  EXPECT_EQ(sizeOf(path + ".1"), 5001u) << "the older file was replaced";
  EXPECT_THAT(testing::ReadWhole(path), MatchesRegex(std::string(kStamp) + "main: fresh\n"));
  EXPECT_EQ(console.Finish(), testing::ReadWhole(path));
}

// What stands at the log's path is not followed: a planted link makes Open fail (start-up then
// logs to standard error), and its target stays as it was.
TEST(ProcessLoggerTest, PlantedLinkOrPipeIsRefused) {
  TempDir dir;
  const std::string path = dir.Join("corvane.log"), target = dir.Join("victim");
  std::ofstream(target) << "precious\n";
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"link", [&] { fs::create_symlink(target, path); }, ": a symbolic link, not followed"},
      {"dangling link", [&] { fs::create_symlink(dir.Join("made"), path); },
       ": a symbolic link, not followed"},
      {"pipe without a reader", [&] { ::mkfifo(path.c_str(), 0600); }, ": No such device or address"},
  };
  for (const auto& tc : cases) {
    fs::remove(path);
    tc.plant();
    auto logger = ProcessLogger::Open(path);
    ASSERT_FALSE(logger.has_value()) << tc.what;
    EXPECT_EQ(logger.error().message(), "open " + path + tc.error) << tc.what;
  }
  EXPECT_EQ(testing::ReadWhole(target), "precious\n");
  EXPECT_FALSE(fs::exists(dir.Join("made")));
}

// A reopen after rotating that fails for a moment (no descriptor to spare) keeps the log in the
// older file and is tried again with the next line; the log is not given up for the run.
TEST(ProcessLoggerTest, ReopenThatFailsForAMomentIsTriedAgain) {
  TempDir dir;
  const std::string path = dir.Join("corvane.log");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto logger = ProcessLogger::Open(path, -1, 100);
    if (!logger) ::_exit(10);
    (*logger)->Printf(std::string(60, 'a'));
    // Every descriptor taken: the rename works, the new file cannot be opened.
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    (*logger)->Printf(std::string(60, 'b'));
    if (!(*logger)->HasFile()) ::_exit(11);
    for (int fd : taken) ::close(fd);
    (*logger)->Printf(std::string(60, 'c'));
    ::_exit((*logger)->HasFile() ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string older = testing::ReadWhole(path + ".1"), newer = testing::ReadWhole(path);
  EXPECT_NE(older.find(std::string(60, 'a')), std::string::npos);
  EXPECT_NE(older.find(std::string(60, 'b')), std::string::npos) << "kept in the older file";
  EXPECT_NE(newer.find(std::string(60, 'c')), std::string::npos) << "the next line reopened the path";
  EXPECT_EQ(newer.find(std::string(60, 'b')), std::string::npos);
}

// Rotation finds the path or the older file's place taken: nothing is followed or grown past
// the size, and the console says once that the log goes there alone from now on.
TEST(ProcessLoggerTest, RotationThatCannotBeDoneEndsTheFileNotTheLog) {
  const struct {
    const char* what;
    std::function<void(const std::string& path, const std::string& target)> plant;
    const char* says;
  } cases[] = {
      {"a link put in the log's place",
       [](const std::string& path, const std::string& target) {
         fs::remove(path);
         fs::create_symlink(target, path);
       },
       // Seen before the rotation: the file at the path is not the one the log writes.
       "main: the log file .*corvane.log was removed while the agent ran, and it cannot be made "
       "again \\(open .*corvane.log: a symbolic link, not followed\\); the log goes to standard "
       "error only"},
      {"a folder where the older file goes",
       [](const std::string& path, const std::string&) { fs::create_directory(path + ".1"); },
       "main: the log file .*corvane.log could not be rotated: .*; the log goes to standard "
       "error only"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    const std::string path = dir.Join("corvane.log"), target = dir.Join("victim");
    std::ofstream(target) << "precious\n";
    CapturedConsole console;
    auto logger = ProcessLogger::Open(path, console.fd(), 100);
    ASSERT_TRUE(logger.has_value());
    (*logger)->Printf(std::string(60, 'a'));
    tc.plant(path, target);
    (*logger)->Printf(std::string(60, 'b'));  // would cross the size
    EXPECT_FALSE((*logger)->HasFile()) << tc.what;
    (*logger)->Printf("main: later");
    logger->reset();
    EXPECT_EQ(testing::ReadWhole(target), "precious\n") << tc.what;
    EXPECT_LE(sizeOf(path), 100u) << tc.what;
    const auto shown = testing::SplitLines(console.Finish());
    ASSERT_EQ(shown.size(), 4u) << tc.what;
    EXPECT_THAT(shown[1], MatchesRegex(std::string(kStamp) + tc.says)) << tc.what;
    EXPECT_THAT(shown[2], MatchesRegex(std::string(kStamp) + "b{60}")) << tc.what;
    EXPECT_THAT(shown[3], MatchesRegex(std::string(kStamp) + "main: later")) << tc.what;
  }
}

// A console whose reader went away costs the log nothing: the file still gets every line.
// (Without SIGPIPE ignored, the first such write would end the process; start-up ignores it.)
TEST(ProcessLoggerTest, ConsoleWithoutReaderLeavesTheFileWhole) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    auto logger = ProcessLogger::Open(dir.Join("corvane.log"), fds[1]);
    ASSERT_TRUE(logger.has_value());
    for (int i = 0; i < 3; ++i) (*logger)->Printf("main: line " + std::to_string(i));
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  const auto lines = testing::SplitLines(testing::ReadWhole(dir.Join("corvane.log")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], MatchesRegex(std::string(kStamp) + "main: line 2"));
}

}  // namespace
// The file removed, or its folder moved away, while the agent runs: the log says so once and
// follows its path, to a new file there when one can be made, to standard error alone until then.
TEST(ProcessLoggerTest, AFileThatLeavesItsPathIsFollowed) {
  const struct {
    const char* what;
    std::function<void(const std::string& state, const std::string& moved)> take;
    const char* told;
  } cases[] = {
      {"removed", [](const std::string& state, const std::string&) { fs::remove(state + "/corvane.log"); },
       " was removed while the agent ran; it is written again at that path"},
      {"folder moved, another made",
       [](const std::string& state, const std::string& moved) {
         fs::rename(state, moved);
         fs::create_directory(state);
       },
       " no longer stands at its path (its folder was moved or replaced) while the agent ran; it is written again "
       "at that path"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    const std::string state = dir.Join("state"), moved = dir.Join("moved"), path = state + "/corvane.log";
    fs::create_directory(state);
    CapturedConsole console;
    auto logger = ProcessLogger::Open(path, console.fd());
    ASSERT_TRUE(logger.has_value()) << tc.what;
    (*logger)->Printf("main: before");
    tc.take(state, moved);
    (*logger)->Printf("main: after");
    (*logger)->Printf("main: later");
    logger->reset();
    const auto lines = testing::SplitLines(testing::ReadWhole(path));
    ASSERT_EQ(lines.size(), 3u) << tc.what << "\n" << testing::ReadWhole(path);
    EXPECT_EQ(lines[0].substr(20), "main: the log file " + path + tc.told) << tc.what;
    EXPECT_EQ(lines[1].substr(20), "main: after") << tc.what;
    EXPECT_EQ(lines[2].substr(20), "main: later") << tc.what;
    EXPECT_EQ(testing::SplitLines(console.Finish()).size(), 4u) << tc.what;
  }
}

TEST(ProcessLoggerTest, APathThatCannotBeOpenedAgainIsToldOnceAndTriedAgain) {
  TempDir dir;
  const std::string state = dir.Join("state"), path = state + "/corvane.log";
  fs::create_directory(state);
  CapturedConsole console;
  auto logger = ProcessLogger::Open(path, console.fd());
  ASSERT_TRUE(logger.has_value());
  (*logger)->Printf("main: before");
  fs::rename(state, dir.Join("moved"));
  for (int i = 0; i < 5; ++i) (*logger)->Printf("main: while gone");
  EXPECT_FALSE((*logger)->HasFile());
  fs::create_directory(state);
  // The path is tried again once a second at most, with a line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(*logger)->HasFile() && std::chrono::steady_clock::now() < deadline) {
    (*logger)->Printf("main: waiting");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE((*logger)->HasFile());
  (*logger)->Printf("main: back");
  logger->reset();
  const std::string said = console.Finish();
  const std::string gone = "main: the log file " + path +
                           " no longer stands at its path (its folder was moved or replaced) while the agent ran, and it "
                           "cannot be made again (open " + path + ": No such file or directory); the log goes to "
                           "standard error only";
  std::size_t told = 0;
  for (const auto& l : testing::SplitLines(said)) told += l.substr(20) == gone;
  EXPECT_EQ(told, 1u) << said;
  const auto lines = testing::SplitLines(testing::ReadWhole(path));
  ASSERT_EQ(lines.size(), 3u) << testing::ReadWhole(path);
  EXPECT_EQ(lines[0].substr(20), "main: the log file " + path + " is written again");
  EXPECT_EQ(lines[1].substr(20), "main: waiting");
  EXPECT_EQ(lines[2].substr(20), "main: back");
}

// A file that cannot take a line whole (here a file size limit stands for a full disk): the part
// that went in is taken out again, and the next line that fits follows one line with the count.
TEST(ProcessLoggerTest, LinesTheFileCannotTakeAreLeftOutWholeAndCounted) {
  TempDir dir;
  const std::string path = dir.Join("corvane.log");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto logger = ProcessLogger::Open(path, -1);
    if (!logger) ::_exit(10);
    (*logger)->Printf("main: first");
    struct stat st {};
    ::stat(path.c_str(), &st);
    rlimit lim{static_cast<rlim_t>(st.st_size + 30), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(11);
    for (int i = 0; i < 3; ++i) (*logger)->Printf("main: while full " + std::string(40, 'x'));
    lim.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (*logger)->Printf("main: room again");
    (*logger)->Printf("main: and more");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string file = testing::ReadWhole(path);
  const auto lines = testing::SplitLines(file);
  ASSERT_EQ(lines.size(), 4u) << file;
  EXPECT_THAT(lines[0], MatchesRegex(std::string(kStamp) + "main: first"));
  EXPECT_THAT(lines[1], MatchesRegex(std::string(kStamp) + "main: 3 lines were left out of the log file \\(File too large\\)"));
  EXPECT_THAT(lines[2], MatchesRegex(std::string(kStamp) + "main: room again"));
  EXPECT_THAT(lines[3], MatchesRegex(std::string(kStamp) + "main: and more"));
}

}  // namespace corvane::log
