// The limits on what LAN peers can make the agent write: message lines (with the lines about
// message connections that failed) and audit lines each have their own `SourceRateLimiter`, so
// that a flood of messages never takes the room of the audit. Per source address a burst of lines
// and bytes, then one line and a few hundred bytes a second; all sources together, per kind, a
// larger burst and then a few hundred bytes a second, the last part of it kept for quiet sources
// (the numbers are in base/limits.hpp, the arithmetic below uses today's). What is left out is counted in the log as
//   "lan: %d messages from %s not logged (rate limit)"
//   "lan: %d audit events from %s not logged (rate limit)"
//   "lan: %d messages from %d other sources not logged (rate limit)" (sources forgotten meanwhile)
// and what a source sent that was dropped before it was a whole line (`Dropped`), as
//   "lan: %d message connections from %s closed before a whole line (cap, budget or deadline)"
//   "lan: %d message connections from %d other sources closed before a whole line (...)"
// (the cap per source or in all, the LAN's share of the byte budget, the read's deadline).
// before the source's next line that is let through, and by a timer on the loop no later than a
// minute after the first line left out (later while the log has no room for it). The timer is
// armed only while a count is pending, so an idle agent has no extra wake-ups. Lines without a
// source, start-up's, the window's and the lifecycle's, are not this class's business.
//
// Why a line from before a flood stays on disk for hours: the log is rotated at 10 MiB and keeps
// one old file, so a line is gone only after at least 10 MiB more have been written after it.
// Every LAN line, count lines included, is charged to its kind's bucket of all sources, so in any
// hour the LAN adds at most, per kind, 256 KiB + 512 B/s x 3,600 s = 262,144 + 1,843,200 bytes,
// about 2.01 MiB; messages and audit together about 4.02 MiB. (The host service's accept_error
// line, which has no peer, comes once a minute at most: under 10 KiB an hour.) 10 MiB at that
// rate lasts 2.5 hours. A message line is at most about 1.1 KiB (its text is cut to 1,024 bytes), so a flood
// gets about 230 lines at once and then one every 2.2 seconds.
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
  // The same limits for each kind; each kind has its own buckets.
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

  // Whether the caller may write `line`, of `kind` from `remote` (an address with or without its
  // port); it is charged with its date and line end. Counts due are written first, so that they
  // stand before the line. Loop only.
  bool Allow(LogKind kind, std::string_view remote, std::string_view line);

  // Counts one connection of `kind` from `remote` that was closed before a whole line arrived;
  // the count is written by the timer, a minute after its first at most. Loop only.
  void Dropped(LogKind kind, std::string_view remote);

  // What the log adds to a message besides it: the date and time, a space, and the line end.
  static constexpr std::size_t kStampBytes = 21;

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
