// Helpers of the window's tests: a raw HTTP/1.1 client over loopback sockets, a logger that
// keeps its lines, a temporary folder, and a started server around a small page.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "testing/support.hpp"
#include "testing/recording_logger.hpp"
#include "ui/server.hpp"
#include "ui/state.hpp"

namespace corvane::ui::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (names without regard to case); empty when it is missing.
  std::string header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// One TCP connection to `address` (an IPv4 address in dotted form). Reads wait at most
// `timeout` each.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  const std::string& address = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends the bytes whole; false when the connection is broken.
  bool Send(std::string_view bytes);
  // Reads one answer; `head` when it answers a HEAD request (no body follows). Nothing when
  // the connection ends or the time runs out first.
  std::optional<HttpResponse> Read(bool head = false);
  // True when the server closes the connection within `within` (end of file or reset).
  bool WaitClosed(std::chrono::milliseconds within);

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
};

// A request as a test writes it; `host` empty means the server's own "127.0.0.1:PORT".
struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::map<std::string, std::string> headers;
  std::optional<std::string> host;
};

// Runs `body` in a forked child whose real, effective and saved uid are `uid` (its groups stay
// the caller's), and returns the child's exit code: `body`'s result, or -1 when the child could
// not be started, could not change its uid, or did not end by itself within `within`. The
// account need not exist. Needs root.
int RunAs(uid_t uid, const std::function<int()>& body,
          std::chrono::milliseconds within = std::chrono::seconds(20));

// What a client saw of the server on one connection, for a child process to report as its
// exit code: kAnswered when a byte of answer came back, kClosedUnanswered when the server closed
// (or reset) the connection without a byte, kNoConnection when it could not connect or send,
// kStillOpen when the server neither answered nor closed within the client's time.
enum ConnectionFate { kClosedUnanswered = 0, kAnswered = 1, kNoConnection = 2, kStillOpen = 3 };

// Connects to 127.0.0.1:port, sends `bytes` and reads until the server closes, for at most
// `within`.
ConnectionFate SendAndWatch(int port, std::string_view bytes,
                            std::chrono::milliseconds within = std::chrono::seconds(10));

// Sends the request on a new connection and reads the answer.
std::optional<HttpResponse> Do(int port, const Call& call);

// The request's bytes as the client would send them.
std::string Format(int port, const Call& call);

using RecordingLogger = log::RecordingLogger;

using TempDir = corvane::testing::TempDir;

using corvane::testing::ReadWhole;
void WriteWhole(const std::string& path, std::string_view data);

// The page of the tests: the token in its inline script, and a nonce attribute.
inline constexpr std::string_view kTestPage =
    "<!doctype html><html><head><link rel=stylesheet href=app.css></head><body>"
    "<script nonce=\"%%NONCE%%\">window.KEST_TOKEN = \"%%TOKEN%%\";</script>"
    "<script src=app.js></script></body></html>";

// The catalogue of the tests: the texts of a used launch address and of an outdated address in
// three languages, one of them written right to left, as its "lang.dir" says.
inline constexpr std::string_view kTestCatalogue =
    "{\"en\":{\"launch.used\":\"Opened once & no more.\",\"launch.title\":\"Used <once>\","
    "\"address.outdated\":\"Only the agent opens this window.\"},"
    "\"hi\":{\"launch.used\":\"hi: opened once\",\"address.outdated\":\"hi: only the agent\"},"
    "\"ur\":{\"lang.dir\":\"rtl\",\"launch.used\":\"ur: opened once\",\"address.outdated\":\"ur: only the agent\"}}\n";

// The compiled-in files the tests see instead of the build's web/ folder.
std::optional<std::string_view> TestFiles(std::string_view name);

// Options around a started runtime, a fresh state and a recording logger. The runtime is
// declared first, so that it outlives the server as it does in the agent.
struct Harness {
  Harness();
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<State> state;
  std::shared_ptr<RecordingLogger> logger;
  Options opts;
  std::shared_ptr<Server> server;

  // Creates the server from `opts` and the test page, and starts it; fails the test otherwise.
  void Start(std::string_view page = kTestPage);
  int port() const { return server->Port(); }
  std::string token() const { return server->Token(); }
  std::optional<HttpResponse> Get(const std::string& target);
  // A request to "/api/ROUTE" with the window token.
  std::optional<HttpResponse> Api(const std::string& method, const std::string& route,
                                  const std::string& body = "");
};

}  // namespace corvane::ui::testing
