// The per-source limit on the lines that LAN peers can make the agent write: message lines and
// audit lines each have their own bucket per source address (a burst of 20, then one a second),
// and what is left out is counted in the log as
//   "lan: %d messages from %s not logged (rate limit)"
//   "lan: %d audit events from %s not logged (rate limit)"
// before the source's next line that is let through, and by a timer on the loop no later than a
// minute after the first line left out. The timer is armed only while a count is pending, so an
// idle agent has no extra wake-ups. Lines without a source are not this class's business.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "lan/ratelimit.hpp"

namespace corvane::lan {

enum class LogKind { kMessage, kAudit };

struct LogLimitOptions {
  RateLimitOptions Rate;
  // The buckets' time and the reports' due times.
  const corvane::Clock* Clock = &SystemClock();
};

// "1.2.3.4:5678" without its port: "1.2.3.4". A text without a port stays as it is.
std::string SourceAddress(std::string_view remote);

class LogLimits : public std::enable_shared_from_this<LogLimits> {
  struct Private {};

 public:
  // `write` writes one whole line to the log; it is called on the loop.
  LogLimits(Private, LoopExecutor loop, std::function<void(const std::string&)> write, LogLimitOptions options);
  LogLimits(const LogLimits&) = delete;
  LogLimits& operator=(const LogLimits&) = delete;
  static std::shared_ptr<LogLimits> New(LoopExecutor loop, std::function<void(const std::string&)> write,
                                        LogLimitOptions options = {});

  // Whether the caller may write its line of `kind` from `remote` (an address with or without
  // its port). Counts due are written first, so that they stand before the line. Loop only.
  bool Allow(LogKind kind, std::string_view remote);

  // Cancels the timer; pending counts are not written. Any thread.
  void Stop();

 private:
  using SteadyClock = std::chrono::steady_clock;
  using Timer = boost::asio::basic_waitable_timer<SteadyClock, boost::asio::wait_traits<SteadyClock>, LoopExecutor>;

  void write(LogKind kind, const std::vector<SourceRateLimiter::Report>& reports);
  void arm();
  void onTimer();

  LoopExecutor loop_;
  const std::function<void(const std::string&)> write_;
  const LogLimitOptions opts_;
  // Loop thread only.
  SourceRateLimiter messages_;
  SourceRateLimiter audits_;
  Timer timer_;
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace corvane::lan
