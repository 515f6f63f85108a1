// Points in time as the agent reads and writes them: RFC 3339 texts and the system clock.
//
// A Time is whole seconds since the Unix epoch plus nanoseconds, so every year 0000..9999 of
// RFC 3339 fits; differences saturate instead of overflowing. Thread-safe, pure except Now.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane {

struct Time {
  std::int64_t sec = 0;   // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;  // 0..999999999
  friend auto operator<=>(const Time&, const Time&) = default;
};

// The system's wall clock, in UTC.
Time Now();

// a - b in nanoseconds, saturated to the range of int64.
std::int64_t DiffNanos(Time a, Time b);

// Adds (or, when negative, subtracts) nanoseconds.
Time AddNanos(Time t, std::int64_t ns);

// Parses an RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional fraction of any length
// (digits past nanoseconds are dropped), then "Z" or +hh:mm / -hh:mm. Fields are range-checked.
// The error names the text that failed.
Result<Time> ParseRFC3339(std::string_view text);

// "2026-09-27T10:15:30Z": UTC, whole seconds.
std::string FormatRFC3339(Time t);

// "2026-09-27T10:15:30.123456789Z": UTC with the fraction, trailing zeros removed.
std::string FormatRFC3339Nano(Time t);

}  // namespace corvane
