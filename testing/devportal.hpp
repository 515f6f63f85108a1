// Test support: the development portal ("kest-devportal") as a child process on 127.0.0.1, so
// that the join client and the update check are tested against a real HTTP server.
//
// Not part of the agent; only test executables link it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace corvane::portal {

class DevPortal {
 public:
  // Starts "$CORVANE_BINARY_DIR/kest-devportal" on 127.0.0.1 with a system-chosen port and the
  // extra `args` (a later "--listen" among them wins over the default), and waits (at most 10 s)
  // for its "public-key:" and "listening:" lines and for one "code:" line per "--code" or
  // "--issue-code" in `args`. Fails when the variable is unset, the program is missing, or it
  // does not start in time; a portal that ended first has been waited for, and the error names
  // its exit code ("exit code 2") or the signal that ended it.
  static Result<std::unique_ptr<DevPortal>> Start(const std::vector<std::string>& args = {});

  // Stops the process with SIGTERM, as `Stop` does, unless that has been done already.
  ~DevPortal();
  DevPortal(const DevPortal&) = delete;
  DevPortal& operator=(const DevPortal&) = delete;

  // Sends `sig` and waits for the process to end, at most 5 s (then it is killed). Returns its
  // exit code, or -1 when a signal ended it, it had to be killed, or it was stopped before.
  int Stop(int sig = SIGTERM);

  // "http://127.0.0.1:PORT" or "https://...", without a trailing "/".
  const std::string& url() const { return url_; }
  // The port of `url`.
  unsigned short port() const { return port_; }
  // The portal's signing key, standard Base64.
  const std::string& publicKey() const { return public_key_; }
  // The text after "code: " of each code line, in the order printed ("123456789 case: C-7").
  const std::vector<std::string>& codeLines() const { return code_lines_; }

  // POST /_dev/knobs with a JSON object naming the knobs to change.
  Result<void> SetKnobs(std::string_view knobs_json) const;
  // POST /_dev/reset: default knobs, recorded requests cleared.
  Result<void> Reset() const;
  // GET /_dev/requests: the API requests seen since the last reset, oldest first.
  Result<std::vector<json::Value>> Requests() const;

 private:
  DevPortal() = default;
  Result<void> post(std::string_view path, std::string_view body) const;

  pid_t pid_ = -1;  // -1 once the process has been waited for
  int out_fd_ = -1;
  std::thread drain_;  // keeps reading the portal's output so that it never blocks on a write
  std::string url_;
  unsigned short port_ = 0;
  std::string public_key_;
  std::vector<std::string> code_lines_;
};

// One development portal for all the tests of a suite: `Start` in SetUpTestSuite, `Stop` in
// TearDownTestSuite. A portal that did not start is kept as its error, so that each test of the
// suite reports why instead of crashing.
class SuitePortal {
 public:
  void Start(const std::vector<std::string>& args = {});
  void Stop() { portal_.reset(); }
  // The portal, reset to its defaults for the next test; or why there is none.
  Result<DevPortal*> Fresh() const;

 private:
  std::unique_ptr<DevPortal> portal_;
  std::string error_ = "the suite's portal was not started";
};

}  // namespace corvane::portal
