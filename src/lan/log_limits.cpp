/*
 * Decides whether a line caused by a LAN peer may be logged, and writes counts of what was left
 * out. Allow and Dropped go through the limiter of their kind, write the reports it hands back,
 * and see that one timer is armed for the earliest count due. The limiters and flags have no lock,
 * so this runs on the loop, where Stop also dispatches its work.
 */
#include "lan/log_limits.hpp"

#include <boost/asio/dispatch.hpp>

namespace corvane::lan {

std::string SourceAddress(std::string_view remote) {
  const std::size_t colon = remote.rfind(':');
  // "[::1]:5" and "1.2.3.4:5" lose their port; a bare IPv6 address has no port to lose.
  if (colon == std::string_view::npos || (remote.find(':') != colon && remote.front() != '[')) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

LogLimits::LogLimits(Private, LoopExecutor loop, std::function<void(const std::string&)> write,
                     LogLimitOptions options)
    : loop_(loop),
      write_(std::move(write)),
      opts_(options),
      messages_(opts_.Rate),
      audits_(opts_.Rate),
      timer_(loop) {}

std::shared_ptr<LogLimits> LogLimits::New(LoopExecutor loop, std::function<void(const std::string&)> write,
                                          LogLimitOptions options) {
  return std::make_shared<LogLimits>(Private{}, loop, std::move(write), options);
}

bool LogLimits::Allow(LogKind kind, std::string_view remote, std::string_view line) {
  std::vector<SourceRateLimiter::Report> reports;
  SourceRateLimiter& limiter = kind == LogKind::kMessage ? messages_ : audits_;
  // A line of 100 bytes is charged as 121.
  const bool allowed =
      limiter.Admit(SourceAddress(remote), line.size() + kStampBytes, opts_.Clock->Steady(), reports);
  write(kind, reports);
  if (!allowed && !armed_) arm();
  return allowed;
}

void LogLimits::Dropped(LogKind kind, std::string_view remote) {
  std::vector<SourceRateLimiter::Report> reports;
  SourceRateLimiter& limiter = kind == LogKind::kMessage ? messages_ : audits_;
  limiter.Count(SourceAddress(remote), opts_.Clock->Steady(), reports);
  write(kind, reports);
  if (!armed_) arm();
}

void LogLimits::write(LogKind kind, const std::vector<SourceRateLimiter::Report>& reports) {
  const bool messages = kind == LogKind::kMessage;
  for (const auto& r : reports) {
    const std::string from = r.source.empty() ? std::to_string(r.sources) + " other sources" : r.source;
    if (r.tally == SourceRateLimiter::Tally::kDropped) {
      write_("lan: " + std::to_string(r.count) + (messages ? " message connections from " : " host service connections from ") +
             from + " closed before a whole line (cap, budget or deadline)");
    } else {
      write_("lan: " + std::to_string(r.count) + (messages ? " messages from " : " audit events from ") + from +
             " not logged (rate limit)");
    }
  }
}

void LogLimits::arm() {
  if (stopped_) return;
  std::optional<Clock::SteadyTime> next = messages_.NextDue();
  // With messages due in 40 s and audits in 10 s, the one timer waits 10 s.
  if (auto a = audits_.NextDue(); a && (!next || *a < *next)) next = a;
  if (!next) return;
  const auto wait = std::max(*next - opts_.Clock->Steady(), Clock::SteadyTime::duration::zero());
  armed_ = true;
  timer_.expires_after(std::chrono::duration_cast<SteadyClock::duration>(wait));
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // Cleared before onTimer, so that if a write throws and the arming there is skipped, the next
    // refused line can still arm the timer.
    self->armed_ = false;
    if (ec) return;
    // A log that cannot be written has nowhere to say so; the counts are simply lost.
    try {
      self->onTimer();
    } catch (...) {
    }
  });
}

void LogLimits::onTimer() {
  if (stopped_) return;
  const auto now = opts_.Clock->Steady();
  std::vector<SourceRateLimiter::Report> reports;
  messages_.Due(now, reports);
  write(LogKind::kMessage, reports);
  reports.clear();
  audits_.Due(now, reports);
  write(LogKind::kAudit, reports);
  arm();
}

void LogLimits::Stop() {
  boost::asio::dispatch(loop_, [self = shared_from_this()] {
    // Set before the cancel: a wait that has already completed can no longer be cancelled, and its
    // handler must find the flag to write nothing and not arm again.
    self->stopped_ = true;
    self->timer_.cancel();
  });
}

}  // namespace corvane::lan
