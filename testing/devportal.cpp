/*
 * Runs a portal program as a child process and talks to it over HTTP for tests. Startup spawns the
 * program with its stdout on a pipe, reads that pipe until the needed lines have arrived, and then
 * hands it to a thread that discards the rest. After that, control goes through admin requests:
 * POSTs change or reset state, and a GET fetches the recorded requests. The process id and the
 * pipe's read end belong to the portal object, whose destruction stops the child, joins the thread
 * and closes the pipe, in that order.
 */
#include "testing/devportal.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "portal/http.hpp"

extern char** environ;

namespace corvane::portal {
namespace {

// Bounds the whole of startup, not each read from the pipe.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kAdminTimeout = std::chrono::seconds(5);

// How many "code:" lines the portal prints for `args`: one per code it accepts.
std::size_t codeFlags(const std::vector<std::string>& args) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Skipping the value keeps it from being counted as a flag: {"--code", "1", "--code=2",
    // "--issue-code"} gives 3.
    if (args[i] == "--code") {
      ++n;
      ++i;  // its value
    } else if (args[i].starts_with("--code=") || args[i] == "--issue-code") {
      ++n;
    }
  }
  return n;
}

// How a waited-for process ended, as the start error names it.
std::string howItEnded(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Waits at most `limit` for `pid` to end. Its wait status, or nothing while it still runs.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // A match also reaps the child, so the caller must forget the pid afterwards. The check comes
    // before the deadline test, so even a zero limit looks once.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl treats any other count as a write error and aborts the transfer.
  return size * count;
}

// A plain GET without any of the join client's rules; for the admin API only.
Result<std::string> get(const std::string& url) {
  // The static runs the global setup once per process, and a failure is remembered for later calls
  // too.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return Fail("curl_global_init failed");
  CURL* h = curl_easy_init();
  if (h == nullptr) return Fail("curl_easy_init failed");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Freed before the results are examined, so that neither error return leaks the handle.
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return Fail("GET " + url + ": " + curl_easy_strerror(rc));
  if (status != 200) return Fail("GET " + url + ": HTTP " + std::to_string(status) + ": " + body);
  return body;
}

}  // namespace

Result<std::unique_ptr<DevPortal>> DevPortal::Start(const std::vector<std::string>& args) {
  const char* dir = std::getenv("CORVANE_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') {
    return Fail("CORVANE_BINARY_DIR is not set; run the test through ctest");
  }
  std::string program = std::string(dir) + "/kest-devportal";
  if (access(program.c_str(), X_OK) != 0) {
    return Fail(program + " is missing; build the target kest-devportal first");
  }

  std::vector<std::string> argv_text = {program, "--listen", "127.0.0.1:0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_text, so it must be complete before this loop and
  // stay unchanged until the spawn.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copy that dup2 puts on its
  // stdout does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe: ", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, reading would never reach the end of the pipe, even after
  // the child ended.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns its error number, so rc is used here and not errno.
    return Fail(Error::FromErrno("spawn " + program + ": ", rc));
  }

  // From here on the object owns the child and the pipe, so every early return below stops the one
  // and closes the other.
  std::unique_ptr<DevPortal> portal(new DevPortal());
  portal->pid_ = pid;
  portal->out_fd_ = fds[0];

  const std::size_t codes = codeFlags(args);
  std::string pending;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (portal->url_.empty() || portal->public_key_.empty() || portal->code_lines_.size() < codes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{portal->out_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return Fail(program + " did not report its address in time");
    }
    char buf[4096];
    ssize_t n = read(portal->out_fd_, buf, sizeof buf);
    if (n <= 0) {
      // Its output has ended, so it is ending too; its exit code says why.
      std::optional<int> status = waitFor(pid, kStopTimeout);
      if (!status) return Fail(program + " closed its output before reporting its address");
      // Already reaped: without this the destructor would signal a pid that the system may have
      // reused.
      portal->pid_ = -1;
      return Fail(program + " ended before reporting its address (" + howItEnded(*status) + ")");
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // A read can end in the middle of a line. "public-key: AB\nlisten" sets the key to "AB" and
    // leaves "listen" for the next read to complete. The view into pending is valid only until the
    // erase.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      if (line.starts_with("public-key: ")) portal->public_key_ = line.substr(12);
      if (line.starts_with("listening: ")) portal->url_ = line.substr(11);
      if (line.starts_with("code: ")) portal->code_lines_.emplace_back(line.substr(6));
    }
  }
  const std::string_view port = std::string_view(portal->url_).substr(portal->url_.rfind(':') + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portal->port_);
  if (ec != std::errc() || end != port.data() + port.size()) {
    return Fail(program + " reported an address without a port: " + portal->url_);
  }
  // Started only after the loop above is done, so that two readers never compete for the portal's
  // lines.
  int fd = portal->out_fd_;
  portal->drain_ = std::thread([fd] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  return portal;
}

DevPortal::~DevPortal() {
  // The order matters: the thread's read returns once the pipe ends, and the descriptor may be
  // closed only when the thread no longer uses it.
  Stop(SIGTERM);
  if (drain_.joinable()) drain_.join();  // the pipe reaches its end once the process is gone
  if (out_fd_ >= 0) close(out_fd_);
}

int DevPortal::Stop(int sig) {
  // Also protects kill, for which 0 and -1 mean a group of processes rather than one.
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  std::optional<int> status = waitFor(pid_, kStopTimeout);
  if (!status) {
    kill(pid_, SIGKILL);
    // Blocks without a limit, since SIGKILL cannot be caught or ignored, and reaps the child.
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

Result<void> DevPortal::post(std::string_view path, std::string_view body) const {
  std::string url = url_ + std::string(path);
  Result<HttpAnswer> answer = PostJSON(url, body, "devportal-test", kAdminTimeout);
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    return Fail(url + ": HTTP " + std::to_string(answer->status) + ": " + answer->body);
  }
  return {};
}

Result<void> DevPortal::SetKnobs(std::string_view knobs_json) const {
  return post("/_dev/knobs", knobs_json);
}

Result<void> DevPortal::Reset() const { return post("/_dev/reset", "{}"); }

Result<std::vector<json::Value>> DevPortal::Requests() const {
  Result<std::string> body = get(url_ + "/_dev/requests");
  if (!body) return Fail(body.error());
  Result<json::Value> list = json::Parse(*body);
  if (!list) return Fail(list.error());
  if (!list->isArray()) return Fail("/_dev/requests did not answer with an array");
  return list->items();
}

void SuitePortal::Start(const std::vector<std::string>& args) {
  Result<std::unique_ptr<DevPortal>> started = DevPortal::Start(args);
  if (started) {
    portal_ = std::move(*started);
  } else {
    // Kept as text so that each later call of Fresh can report it.
    error_ = started.error().message();
  }
}

Result<DevPortal*> SuitePortal::Fresh() const {
  if (!portal_) return Fail(error_);
  // Resetting on every call keeps one test's knobs and recorded requests from reaching the next.
  // The returned pointer stays owned by the suite and is invalid after its Stop.
  if (Result<void> reset = portal_->Reset(); !reset) return Fail(reset.error());
  return portal_.get();
}

}  // namespace corvane::portal
