#include "log/process_logger.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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
  for (const std::string& text : {testing::ReadWhole(dir.Join("corvane.log")), console.Finish()}) {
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

}  // namespace
}  // namespace corvane::log
