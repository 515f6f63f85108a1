// The loading of the HTTP library, in a process of its own that links no libcurl: a test
// executable that did (the development portal's launcher does) would find it loaded already.
#include "portal/http.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_answer_server.hpp"

namespace corvane::portal {
namespace {

// The first load fails for want of a descriptor; the log's text says so, not that a package is
// missing, and the next call, with descriptors to spare, loads the library and is answered.
TEST(LibraryLoadTest, FailedLoadIsTriedAgainAndNamesItsCause) {
  RawAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low{64, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
  auto starved = PostJSON(server.url(), "{}", "t", std::chrono::seconds(5));
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_FALSE(starved);
  EXPECT_TRUE(starved.error().HasKind(kSendFailed));
  EXPECT_NE(starved.error().message().find("run out of file descriptors"), std::string::npos)
      << starved.error().message();
  EXPECT_NE(starved.error().message().find("Too many open files"), std::string::npos)
      << starved.error().message();
  EXPECT_EQ(starved.error().message().find("install the package"), std::string::npos)
      << starved.error().message();

  auto fed = PostJSON(server.url(), "{}", "t", std::chrono::seconds(5));
  ASSERT_TRUE(fed) << fed.error().message();
  EXPECT_EQ(fed->status, 200);
}

}  // namespace
}  // namespace corvane::portal
