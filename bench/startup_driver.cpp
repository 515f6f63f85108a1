// Times the agent's start to its waiting state and its stop, without a shell in the way:
//
//   unshare -n sh -c 'ip link set lo up; exec startup_driver build/kest-corvane 300'
//
// Each run starts `kest-corvane --headless` (standard error to /dev/null), polls every 20 µs
// until the agent blocks SIGINT and SIGTERM for its stop context (from then on SIGTERM is a stop
// request), sends SIGTERM and waits for exit code 0. The agent's start-up goes on to the wait
// for the stop regardless of when the signal arrives, so "start to exit" covers spawning, loading,
// the whole start-up to the waiting state, the shutdown and the exit. Prints the median, 10th
// and 90th percentiles in microseconds of: start to stoppable, SIGTERM to exit, start to exit.
// HOME is taken from the environment; use one kept between runs for ordinary starts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string readProc(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

bool stoppable(pid_t pid) {
  if (readProc(pid, "comm") != "kest-corvane\n") return false;
  const std::string status = readProc(pid, "status");
  const std::size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  return (mask & want) == want;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-20s median %6.0f us   p10 %6.0f us   p90 %6.0f us\n", what, v[v.size() / 2],
              v[v.size() / 10], v[v.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: startup_driver path/to/kest-corvane runs\n");
    return 2;
  }
  const int runs = std::atoi(argv[2]);
  std::vector<double> to_stoppable, to_exit_after_stop, total;
  for (int r = 0; r < runs; ++r) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char headless[] = "--headless";
    char* args[] = {argv[1], headless, nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[1], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      std::fprintf(stderr, "startup_driver: cannot start %s: %s\n", argv[1], std::strerror(err));
      return 1;
    }
    bool ready = false;
    for (int i = 0; i < 250000 && !(ready = stoppable(pid)); ++i) ::usleep(20);  // ~5 s at most
    const auto t1 = Clock::now();
    ::kill(pid, ready ? SIGTERM : SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto t2 = Clock::now();
    if (!ready || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "startup_driver: run %d did not stop cleanly\n", r);
      return 1;
    }
    to_stoppable.push_back(micros(t1 - t0));
    to_exit_after_stop.push_back(micros(t2 - t1));
    total.push_back(micros(t2 - t0));
  }
  report("start to stoppable", to_stoppable);
  report("SIGTERM to exit", to_exit_after_stop);
  report("start to exit", total);
  return 0;
}
