// The time services: the wall clock, a strftime-like formatter, an ISO-8601 parser, a
// broken-down calendar view, differences and sleeping. Timestamps are Float seconds since
// 1970-01-01 00:00:00 UTC; the calendar is proleptic Gregorian in UTC, without time zones
// or leap seconds.
//
// Tests: tests/unit/time_test.cpp (calendar, formatter, parser), tests/programs/time/,
// tests/time/format_oracle.py (the formatter against Python's datetime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vantorel {

class VM;

// The service handlers (see handlers.cpp).
Result<void> service_time_now(VM& vm);
Result<void> service_time_format(VM& vm);
Result<void> service_time_diff(VM& vm);
Result<void> service_time_sleep(VM& vm);
Result<void> service_time_parse(VM& vm);
Result<void> service_time_components(VM& vm);

struct UtcTime {
  std::int32_t year = 1970;  // wraps when the true year leaves the 32-bit range
  std::int32_t month = 1;    // 1-12
  std::int32_t day = 1;      // 1-31
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::int32_t second = 0;
  std::int32_t weekday = 4;  // 0 = Sunday
};

// Seconds since the epoch, to the millisecond.
double unix_now_secs();

// Whole seconds of a timestamp: truncated toward zero, saturating, NaN gives 0.
std::int64_t timestamp_whole_seconds(double ts);
// Milliseconds of a timestamp: the magnitude of its fraction, times 1000, truncated.
std::uint32_t timestamp_millis(double ts);

UtcTime timestamp_to_utc(std::int64_t secs);

std::string format_timestamp(std::string_view format, double ts);
void append_formatted_timestamp(std::string& out, std::string_view format, double ts);

// YYYY-MM-DD[T ]HH:MM[:SS[.fff]] or YYYY-MM-DD, with trailing Zs; nothing when the text
// does not have that shape.
std::optional<double> parse_iso8601(std::string_view text);

// The eleven comma-separated fields of `time.components`.
std::string timestamp_components(double ts);

}  // namespace vantorel
