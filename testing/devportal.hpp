// Test support: the development portal ("kest-devportal") as a child process on 127.0.0.1, so
// that the join client and the update check are tested against a real HTTP server.
//
// Not part of the agent; only test executables link it.
#pragma once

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
  // extra `args`, and waits (at most 10 s) for its "public-key:" and "listening:" lines.
  // Fails when the variable is unset, the program is missing, or it does not start in time.
  static Result<std::unique_ptr<DevPortal>> Start(const std::vector<std::string>& args = {});

  // Stops the process (SIGTERM) and waits for it.
  ~DevPortal();
  DevPortal(const DevPortal&) = delete;
  DevPortal& operator=(const DevPortal&) = delete;

  // "http://127.0.0.1:PORT" or "https://...", without a trailing "/".
  const std::string& url() const { return url_; }
  // The portal's signing key, standard Base64.
  const std::string& publicKey() const { return public_key_; }

  // POST /_dev/knobs with a JSON object naming the knobs to change.
  Result<void> SetKnobs(std::string_view knobs_json) const;
  // POST /_dev/reset: default knobs, recorded requests cleared.
  Result<void> Reset() const;
  // GET /_dev/requests: the API requests seen since the last reset, oldest first.
  Result<std::vector<json::Value>> Requests() const;

 private:
  DevPortal() = default;
  Result<void> post(std::string_view path, std::string_view body) const;

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread drain_;  // keeps reading the portal's output so that it never blocks on a write
  std::string url_;
  std::string public_key_;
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
